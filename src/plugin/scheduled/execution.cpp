// The execution of one stored task: its targets, the per-target action with
// its tries, and the tally the scheduler records.
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/sync.h"
#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/scheduled/tasks.h"
#include "plugin/services/group_record.h"
#include "plugin/services/retry.h"
#include "plugin/services/send_path.h"
#include "sdk/client.h"

namespace plugin::scheduled {
namespace {

// Compares trimmed values but stores the first spelling as it came.
void addDistinct(std::vector<std::string>& list, const std::string& v) {
  for (const auto& e : list) {
    if (base::TrimSpace(e) == base::TrimSpace(v)) return;
  }
  list.push_back(v);
}

// Asked twice for each target: when the list is built and again just before the action, since a
// group can be switched off in between.
bool targetAdmitted(Manager& m, const std::string& bot, const std::string& group) {
  return m.config().GroupEnabled(group) && services::suiteGroupEnabled(m, bot, group);
}

// Under kAlways any error may be tried again. Otherwise only an error that carries NotSentError
// qualifies, because repeating another one could post the message twice.
bool retryable(const base::Error& err, RetryPolicy policy) {
  if (policy == RetryPolicy::kAlways) return true;
  // A send the framework may have seen is never sent again.
  return err.As<sdk::NotSentError>() != nullptr;
}

}  // namespace

// Turns an exception into an ordinary failure, so the tries and the tally handle both alike. Such
// a failure carries no NotSentError, so under kUnsentOnly it is not tried again: the message may
// have gone out before the throw.
base::Status invokeTaskAction(const std::function<base::Status()>& action) {
  try {
    return action();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("任务执行异常：{}", e.what()));
  } catch (...) {
    return base::Fail("任务执行异常：未知异常");
  }
}

std::pair<int, base::Status> retryTaskAction(Manager& m, const std::function<base::Status()>& action,
                                             RetryPolicy policy) {
  return services::retryWithPauses(
      m, [&] { return invokeTaskAction(action); }, [policy](const base::Error& e) { return retryable(e, policy); });
}

// Runs the action once per admitted group of the task's bot and tallies the outcome. A bot that is
// not enabled, or a task left with no admitted group, gives Failed 1 with one error and runs no
// action.
TaskExecutionResult executeTaskTargets(Manager& m, const nlohmann::json& values, std::string_view label,
                                       const TargetAction& action, RetryPolicy policy) {
  TaskExecutionResult result;
  const std::string bot = str(values, "self_id");
  if (!m.config().BotEnabled(bot)) {
    result.Failed = 1;
    result.Errors.push_back("当前租户无权使用任务中指定的机器人账号");
    return result;
  }
  std::vector<TaskTarget> targets;
  if (values.is_object()) {
    if (auto it = values.find("groups"); it != values.end()) {
      for (const std::string& g : stringsAny(*it)) {
        std::string group(base::TrimSpace(g));
        if (targetAdmitted(m, bot, group)) targets.push_back({bot, group});
      }
    }
  }
  // Counts targets, whereas Attempts counts tries: one group that needs three tries gives
  // Attempted 1 and Attempts 3.
  result.Attempted = static_cast<int64_t>(targets.size());
  if (targets.empty()) {
    if (result.Failed == 0) {
      result.Failed = 1;
      result.Errors.push_back("没有符合条件的目标群");
    }
    return result;
  }

  std::mutex mu;  // guards result below
  auto runTarget = [&](const TaskTarget& target) {
    // A group switched off since the list was built is taken back out of Attempted and counts as
    // neither success nor failure.
    if (!targetAdmitted(m, target.bot, target.group)) {
      std::lock_guard lk(mu);
      --result.Attempted;
      return;
    }
    {
      // The lock covers only the bookkeeping and is released before the action, so workers can
      // send and retry side by side.
      std::lock_guard lk(mu);
      addDistinct(result.SelfIDs, target.bot);
      addDistinct(result.Groups, target.group);
      bool seen = false;
      for (const auto& t : result.Targets) {
        seen = seen || (base::TrimSpace(t.bot) == base::TrimSpace(target.bot) &&
                        base::TrimSpace(t.group) == base::TrimSpace(target.group));
      }
      if (!seen) result.Targets.push_back(target);
    }
    auto [tries, err] = retryTaskAction(
        m,
        [&] {
          // Made inside the tried function, so each try has the full timeout rather than the rest
          // of the previous one's.
          auto [ctx, cancel] = base::WithTimeout(m.runtimeContext(), kTaskActionTimeout);
          base::ScopeExit end_ctx(cancel);
          base::Status st = action(ctx, target.bot, target.group);
          return st;
        },
        policy);
    std::lock_guard lk(mu);
    result.Attempts += tries;
    // Despite its name, err is a Status that is true on success.
    if (err) {
      ++result.Succeeded;
      return;
    }
    ++result.Failed;
    // Failed counts each failure, but the texts stop at kMaxTaskErrors, so Errors can be shorter
    // than Failed.
    if (result.Errors.size() < kMaxTaskErrors) {
      result.Errors.push_back(fmt::format("QQ {} 群 {}：{}", target.bot, target.group, err.error().message()));
    }
    m.logger().Warn(std::string(label) + "失败", {{"self_id", target.bot},
                                                  {"group_id", target.group},
                                                  {"attempts", static_cast<long>(tries)},
                                                  {"error", err.error()}});
  };

  const base::Nanos pause = taskTargetDelay(values);
  // A pause between targets only makes sense in sequence, so any pause rules out the pool; a
  // single target needs neither.
  if (pause > base::Nanos::zero() || targets.size() == 1) {
    for (size_t i = 0; i < targets.size(); ++i) {
      // No wait before the first target. When the wait returns false the rest are not run, yet
      // they stay in Attempted, which can then exceed Succeeded plus Failed.
      if (i > 0 && !services::waitRuntimeDelay(m, m.runtimeContext(), pause)) break;
      runTarget(targets[i]);
    }
    return result;
  }
  // Up to four workers share the targets in order.
  std::mutex next_mu;  // guards next
  size_t next = 0;
  const size_t workers = std::min(targets.size(), kTaskTargetWorkers);
  {
    // The threads use result, targets and next by reference. Leaving this block joins them, so the
    // result is complete before it is returned.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&, label = std::string(label)] {
        for (;;) {
          size_t i;
          {
            // Only the index is taken under the lock; the target runs outside it, so each index
            // goes to exactly one worker.
            std::lock_guard lk(next_mu);
            if (next >= targets.size()) return;
            i = next++;
          }
          m.runGuarded(label, [&] { runTarget(targets[i]); });
        }
      });
    }
  }
  return result;
}

// Runs a stored task for exactly one bot and one group. A task whose scope cannot be settled is
// failed with a text naming what is missing, and nothing is sent.
TaskExecutionResult runScheduledTask(Manager& m, const nlohmann::json& values) {
  TaskScope scope = scheduledTaskExecutionScope(values);
  if (!scope.ok) {
    std::vector<std::string> missing;
    if (str(values, "self_id").empty()) missing.emplace_back("机器人账号");
    if (scope.group.empty()) missing.emplace_back("唯一目标群");
    // Used when bot and group are both present but the scope was still refused, so the message has
    // at least one part.
    if (missing.empty()) missing.emplace_back("可执行的账号和群范围");
    std::string parts = missing[0];
    for (size_t i = 1; i < missing.size(); ++i) parts += "和" + missing[i];
    TaskExecutionResult result;
    result.Failed = 1;
    result.Errors.push_back("旧任务未指定" + parts + "；已安全隔离，请清理后在目标群重新创建");
    return result;
  }
  // Works on a copy, so the stored values stay as they are. Writing the settled bot and group into
  // it limits executeTaskTargets to that one target, whatever the stored lists hold.
  nlohmann::json task = values;
  task["self_id"] = scope.bot;
  task["groups"] = nlohmann::json::array({scope.group});
  TaskKind kind = scheduledTaskAction(task);
  if (kind.mute_all) {
    const bool on = kind.on;
    return executeTaskTargets(
        m, task, "定时全体禁言",
        [&m, on](const base::ContextPtr& ctx, const std::string& bot, const std::string& group) {
          // Setting the mute to a fixed on or off ends in the same state when repeated, which is
          // why kAlways fits here and not for messages.
          return m.sdk().SetGroupMuteAll(ctx, bot, group, on);
        },
        RetryPolicy::kAlways);
  }
  return broadcast(m, task);
}

// The content read through str serves for the empty check; when the stored value is a string, the
// text sent is taken from it directly.
TaskExecutionResult broadcast(Manager& m, const nlohmann::json& values) {
  const std::string text = str(values, "content");
  if (text.empty()) {
    TaskExecutionResult result;
    result.Failed = 1;
    result.Errors.push_back("发送内容为空");
    return result;
  }
  // The content goes out as stored, untrimmed.
  std::string raw = text;
  if (auto it = values.find("content"); it != values.end() && it->is_string()) raw = it->get<std::string>();
  return executeTaskTargets(
      m, values, "群发任务",
      [&m, raw](const base::ContextPtr& ctx, const std::string& bot, const std::string& group) {
        return services::sendGroupText(m, ctx, bot, group, raw);
      },
      RetryPolicy::kUnsentOnly);
}

std::vector<std::string> frameworkBotIDs(Manager& m) { return m.onlineBots(); }

}  // namespace plugin::scheduled
