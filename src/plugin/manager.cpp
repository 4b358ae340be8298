// The manager's own state: the online bots and the clock. What builds and
// starts the families is the wiring (dispatch/wiring.cpp).
#include "plugin/manager.h"

#include "plugin/framework.h"
#include "sdk/lists.h"

namespace plugin {

void Manager::SetSecrets(std::shared_ptr<secretstore::Store> secrets) { secrets_ = std::move(secrets); }

base::ContextPtr Manager::runtimeContext() const { return runtimeCtx_ ? runtimeCtx_ : base::Background(); }

base::SystemTime Manager::now() const { return clock_->Now(); }

bool Manager::botOnline(std::string_view self_id) const {
  std::shared_lock lk(mu_);
  return bots_.count(std::string(self_id)) > 0;
}

std::vector<std::string> Manager::onlineBots() const {
  std::shared_lock lk(mu_);
  return {bots_.begin(), bots_.end()};
}

size_t Manager::onlineBotCount() const {
  std::shared_lock lk(mu_);
  return bots_.size();
}

void Manager::addOnlineBot(const std::string& self_id) {
  {
    std::shared_lock lk(mu_);
    if (bots_.count(self_id) > 0) return;
  }
  std::unique_lock lk(mu_);
  bots_.insert(self_id);
}

}  // namespace plugin
