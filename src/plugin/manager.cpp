#include "plugin/manager.h"

#include "base/guarded.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "suite/store.h"

namespace plugin {

base::Result<std::shared_ptr<Manager>> Manager::NewManager(std::shared_ptr<sdk::Client> client,
                                                          base::LoggerPtr logger, config::Config cfg) {
  std::shared_ptr<Manager> m(new Manager());
  m->client_ = std::move(client);
  m->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  m->cfg_ = std::move(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m->runtime_ctx_ = std::move(ctx);
  m->cancel_runtime_ = std::move(cancel);
  return m;
}

void Manager::AttachSuiteStore(std::shared_ptr<suite::Store> store) {
  std::lock_guard lk(mu_);
  store_ = std::move(store);
}

std::shared_ptr<suite::Store> Manager::Store() const {
  std::lock_guard lk(mu_);
  return store_;
}

base::Status Manager::Connected(const base::ContextPtr& conn_ctx) {
  MarkServiceStatus("正常", "");
  if (client_) {
    auto bots = client_->Bots(conn_ctx);
    if (!bots) logger_->Warn("框架已连接，但首次同步机器人失败；将自动重试", {{"error", bots.error()}});
  }
  return base::Ok();
}

void Manager::HandleEvent(sdk::Event event) {
  base::RunGuarded(
      "群事件处理",
      [&] {
        logger_->Debug("收到事件", {{"post_type", event.PostType},
                                    {"self_id", event.SelfID},
                                    {"group_id", event.GroupID},
                                    {"message_id", event.MessageID}});
      },
      logger_.get());
}

void Manager::MarkServiceStatus(std::string_view status, std::string_view detail) {
  auto store = Store();
  if (!store) return;
  auto row = store->CurrentService();
  if (!row) return;
  (void)store->UpdateServiceStatus(row->id, status, detail);
}

void Manager::Close() {
  if (cancel_runtime_) cancel_runtime_();
}

}  // namespace plugin
