// The manager's side of the console for the unit tests: status, framework
// accounts and groups, the service switch and the inactive-member action, each
// answering what the test set and recording what it was asked. FakeStatus
// alone is a runtime without the optional parts.
// Header-only, for *_test.cpp files.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webadmin/capabilities.h"

namespace webadmin::testing {

// Safe to call from several threads; a test sets its fields before the
// console runs, or under mu.
class FakeStatus : public StatusProvider {
 public:
  nlohmann::json WebStatus() override {
    std::lock_guard lk(mu);
    if (fail) throw std::runtime_error("boom");
    return status;
  }

  std::mutex mu;  // guards every field, a subclass's too
  nlohmann::json status = nlohmann::json::object();
  bool fail = false;  // WebStatus throws
};

class FakeRuntime : public FakeStatus,
                    public AccountController,
                    public ServiceConnector,
                    public InactiveMemberController {
 public:
  base::Result<std::vector<nlohmann::json>> FrameworkAccounts(const base::ContextPtr& ctx) override {
    std::unique_lock lk(mu);
    ++list_calls;
    if (!wait(lk, ctx)) return base::Fail("context deadline exceeded");
    if (!list_error.empty()) return base::Fail(list_error);
    return accounts;
  }
  base::Result<std::vector<nlohmann::json>> FrameworkGroups(const base::ContextPtr& ctx,
                                                            const std::string& bot) override {
    std::unique_lock lk(mu);
    if (!wait(lk, ctx)) return base::Fail("context deadline exceeded");
    auto it = groups.find(bot);
    return it == groups.end() ? std::vector<nlohmann::json>{} : it->second;
  }
  base::Result<nlohmann::json> OfflineFrameworkAccount(const base::ContextPtr& ctx, const std::string& bot) override {
    return act(ctx, "offline", bot);
  }
  base::Result<nlohmann::json> ReloginFrameworkAccount(const base::ContextPtr& ctx, const std::string& bot) override {
    return act(ctx, "relogin", bot);
  }
  base::Status ActivateService(const std::string& url, const std::string& token) override {
    std::lock_guard lk(mu);
    if (!activate_error.empty()) return base::Fail(activate_error);
    activated_url = url;
    activated_token = token;
    return base::Ok();
  }
  base::Status PauseService() override {
    std::lock_guard lk(mu);
    ++pause_calls;
    if (!pause_error.empty()) return base::Fail(pause_error);
    ++pauses;
    return base::Ok();
  }
  base::Result<nlohmann::json> ExecuteInactiveMemberAction(const base::ContextPtr& ctx, const std::string& bot,
                                                           const std::string& group, const std::string& action,
                                                           int64_t days, int64_t limit, bool confirmed) override {
    std::unique_lock lk(mu);
    if (!wait(lk, ctx)) return base::Fail("context deadline exceeded");
    lastAction = nlohmann::json{{"bot", bot},   {"group", group}, {"action", action},
                                {"days", days}, {"limit", limit}, {"confirmed", confirmed}};
    return nlohmann::json{{"done", true}};
  }

  // What the console is answered, besides status.
  std::vector<nlohmann::json> accounts;
  std::map<std::string, std::vector<nlohmann::json>> groups;  // by bot; none for others
  std::string list_error, action_error, activate_error, pause_error;
  // What the console asked.
  std::vector<std::string> actions;  // "offline:<bot>", "relogin:<bot>"
  std::string activated_url, activated_token;
  int pauses = 0;       // successful pauses
  int pause_calls = 0;  // every pause asked for, refused ones included
  int list_calls = 0;
  nlohmann::json lastAction;  // the last inactive-member action

  // A framework that takes calls and does not answer: while hung, every
  // framework call waits until Answer() or until its context ends.
  void Hang() {
    std::lock_guard lk(mu);
    hung = true;
  }
  void Answer() {
    std::lock_guard lk(mu);
    hung = false;
    cv.notify_all();
  }
  // Waits until n calls wait on the hung framework; false after 30 s.
  bool WaitHeld(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return held == n; });
  }
  int held = 0;  // calls waiting now
  int most_held = 0;
  // The deadline of each call's context, in order (none: nothing).
  std::vector<std::optional<base::SteadyTime>> deadlines;

 private:
  bool wait(std::unique_lock<std::mutex>& lk, const base::ContextPtr& ctx) {
    deadlines.push_back(ctx ? ctx->Deadline() : std::nullopt);
    if (!hung) return true;
    most_held = std::max(most_held, ++held);
    cv.notify_all();
    // The context has no hook into this condition variable: look at it often.
    while (hung && !(ctx && ctx->Done())) cv.wait_for(lk, std::chrono::milliseconds(5));
    --held;
    cv.notify_all();
    return !hung || !(ctx && ctx->Done());
  }

  bool hung = false;
  std::condition_variable cv;

  base::Result<nlohmann::json> act(const base::ContextPtr& ctx, const std::string& action, const std::string& bot) {
    std::unique_lock lk(mu);
    if (!wait(lk, ctx)) return base::Fail("context deadline exceeded");
    actions.push_back(action + ":" + bot);
    if (!action_error.empty()) return base::Fail(action_error);
    return nlohmann::json{{"ok", true}};
  }
};

}  // namespace webadmin::testing
