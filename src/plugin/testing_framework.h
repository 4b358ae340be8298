// A scripted framework for the manager's unit tests: answers actions from a
// table, records every call and lets a test wait for calls. Header-only, for
// *_test.cpp files. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "sdk/client.h"

namespace plugin::testing {

class ScriptedFramework final : public Framework {
 public:
  using AnswerFn = std::function<base::Result<nlohmann::json>(const base::ContextPtr&, const nlohmann::json& params)>;

  struct Call {
    std::string action;
    nlohmann::json params;
    bool had_deadline = false;
  };

  // Answers action with data (ok).
  void Answer(const std::string& action, nlohmann::json data) {
    std::lock_guard lk(mu_);
    answers_[action] = [data](const base::ContextPtr&, const nlohmann::json&) -> base::Result<nlohmann::json> {
      return data;
    };
  }
  // The framework refuses action with message.
  void Refuse(const std::string& action, const std::string& message) {
    std::lock_guard lk(mu_);
    answers_[action] = [action, message](const base::ContextPtr&, const nlohmann::json&)
        -> base::Result<nlohmann::json> { return base::Fail(sdk::ActionError::Make(action, message)); };
  }
  void Script(const std::string& action, std::function<base::Result<nlohmann::json>(const base::ContextPtr&,
                                                                                    const nlohmann::json&)> fn) {
    std::lock_guard lk(mu_);
    answers_[action] = std::move(fn);
  }

  base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, std::string_view action,
                                    const nlohmann::json& params) override {
    std::function<base::Result<nlohmann::json>(const base::ContextPtr&, const nlohmann::json&)> fn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({std::string(action), params, ctx && ctx->Deadline().has_value()});
      auto it = answers_.find(std::string(action));
      if (it != answers_.end()) fn = it->second;
      cv_.notify_all();
    }
    if (fn) return fn(ctx, params);
    return nlohmann::json(nullptr);
  }

  bool Connected() const override {
    connectedChecks.fetch_add(1);
    return connected;
  }
  void SetEndpoint(std::string url, std::string token) override {
    std::lock_guard lk(mu_);
    endpoints_.emplace_back(std::move(url), std::move(token));
  }
  void ClearEndpoint() override {
    std::lock_guard lk(mu_);
    ++cleared_;
  }
  nlohmann::json OverviewMetrics() override {
    std::lock_guard lk(mu_);
    return overview;
  }
  void CountDroppedEvent() override { droppedEvents.fetch_add(1); }

  std::vector<struct Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t CallCount(const std::string& action) const {
    std::lock_guard lk(mu_);
    return countLocked(action);
  }
  // Waits (bounded) until action was called at least n times. The default
  // bound only matters when a test fails.
  bool WaitCalls(const std::string& action, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(action) >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const {
    std::lock_guard lk(mu_);
    return endpoints_;
  }
  int Cleared() const {
    std::lock_guard lk(mu_);
    return cleared_;
  }

  std::atomic<bool> connected{false};
  // How often Connected was asked: the scheduler's loop asks once per tick
  // it takes, so a test can wait for a tick to reach the loop.
  mutable std::atomic<int> connectedChecks{0};
  std::atomic<int> droppedEvents{0};  // CountDroppedEvent calls
  nlohmann::json overview = nlohmann::json::object();  // set before use

 private:
  size_t countLocked(const std::string& action) const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.action == action ? 1 : 0;
    return n;
  }
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, std::function<base::Result<nlohmann::json>(const base::ContextPtr&, const nlohmann::json&)>>
      answers_;
  std::vector<struct Call> calls_;
  std::vector<std::pair<std::string, std::string>> endpoints_;
  int cleared_ = 0;
};

// Closes the manager and waits for its background threads: a thread left
// running would end the manager (and write its data file) after the test,
// while the process cleans up or a later test opens the same file.
inline bool CloseAndWait(Manager& m) {
  m.Close();
  return m.WaitBackgroundTasks(std::chrono::seconds(30));
}

// Waits until no job of the manager's pools is queued or running (one-off
// work such as a due recall included).
inline bool TasksIdle(Manager& m) {
  return base::testing::Eventually(
      [&] { return m.WebStatus()["overview"]["stability"].value("task_running", int64_t{-1}) == 0; });
}

}  // namespace plugin::testing
