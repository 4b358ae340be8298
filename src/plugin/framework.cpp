/*
 * Adapts the shared sdk::Client to the Framework interface that the manager works with. The two
 * calling methods first pass their context through WithCallDeadline and release it once the client
 * has returned, so they do not wait without a limit. The connection, endpoint and metrics methods
 * go straight to the client. The adapter shares ownership of client and logger and keeps no other
 * state.
 */
#include "plugin/framework.h"

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "sdk/client.h"

namespace plugin {

namespace {

class ClientAdapter final : public Framework {
 public:
  ClientAdapter(std::shared_ptr<sdk::Client> client, base::LoggerPtr log)
      : client_(std::move(client)), log_(std::move(log)) {}

  base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, std::string_view action,
                                    const nlohmann::json& params) override {
    auto [call_ctx, cancel] = WithCallDeadline(ctx);
    base::ScopeExit end_ctx(cancel);
    auto result = client_->Call(call_ctx, action, params);
    return result;
  }
  base::Result<std::vector<sdk::Member>> CallMembers(const base::ContextPtr& ctx,
                                                     const nlohmann::json& params) override {
    auto [call_ctx, cancel] = WithCallDeadline(ctx);
    base::ScopeExit end_ctx(cancel);
    auto result = client_->CallMembers(call_ctx, params);
    return result;
  }
  bool Connected() const override { return client_->Connected(); }
  void SetEndpoint(std::string url, std::string token) override {
    client_->SetEndpoint(std::move(url), std::move(token));
  }
  void ClearEndpoint() override { client_->ClearEndpoint(); }
  nlohmann::json OverviewMetrics() override { return client_->OverviewMetrics(); }
  void CountDroppedEvent() override { client_->CountDroppedEvent(); }

 protected:
  // Gives the typed actions of the base class the logger to write to; null when the adapter was
  // made without one.
  base::Logger* actionsLogger() const override { return log_.get(); }

 private:
  std::shared_ptr<sdk::Client> client_;
  base::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<Framework> ClientFramework(std::shared_ptr<sdk::Client> client, base::LoggerPtr log) {
  // A null client gives a null framework, so the adapter's methods can use client_ unchecked.
  if (!client) return nullptr;
  return std::make_shared<ClientAdapter>(std::move(client), std::move(log));
}

std::pair<base::ContextPtr, base::CancelFunc> WithCallDeadline(const base::ContextPtr& ctx) {
  // A deadline already set is kept, even one later than 30 s.
  if (ctx && ctx->Deadline()) return {ctx, {}};
  return base::WithTimeout(ctx ? ctx : base::Background(), kDefaultFrameworkCallTimeout);
}

}  // namespace plugin
