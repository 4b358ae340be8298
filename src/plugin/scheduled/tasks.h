// Stored timed tasks ("scheduled": daily clock times, "interval": every so
// many seconds): the small task readers shared by the task commands and the
// scheduler, the execution of one task (a message into its group or the
// whole-group mute switched on or off) with its retry rule, and the
// scheduler's scans and jobs, which make every daily slot run at most once,
// also across restarts, through the run-status objects in the data store.
//
// Thread safety: every function may be called from any thread. The
// scheduler's scans run on the one task "任务调度器"; the jobs run on the
// manager's pool workers, never two with the same key at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/services/retry.h"
#include "suite/daily_clock.h"

namespace plugin::scheduled {

inline constexpr std::string_view kScheduledCollection = "scheduled";
inline constexpr std::string_view kIntervalCollection = "interval";
inline constexpr std::chrono::seconds kTickInterval{15};
inline constexpr int64_t kMinIntervalSeconds = 15;
inline constexpr std::chrono::seconds kTaskActionTimeout{12};
inline constexpr size_t kMaxTaskErrors = 20;
inline constexpr size_t kTaskTargetWorkers = 4;
inline constexpr int64_t kMaxTaskDelaySeconds = 3600;
inline constexpr std::string_view kMuteAllMarker = "[全体禁言]";
inline constexpr std::string_view kUnmuteAllMarker = "[全体解禁]";

// ---- task values ----

// The daily clock, shared with the console (suite/daily_clock.h).
using suite::DailyClock;
using suite::normalizeDailyClock;
using suite::parseDailyClock;

// The whole-number part of a stored number (num, cut toward zero); nullopt
// for a value that is not numeric, not finite or outside ±(2^53−1), so no
// such value ever reaches a cast.
std::optional<int64_t> wholeNumber(const nlohmann::json& values, std::string_view key);

struct TaskKind {
  bool mute_all = false;  // a whole-group mute task
  bool on = false;        // it switches the mute on
};
// task_type "mute_all"/"unmute_all" first, else the trimmed content marker.
TaskKind scheduledTaskAction(const nlohmann::json& values);
// "开启全体禁言", "解除全体禁言", else the trimmed content.
std::string scheduledTaskDisplay(const nlohmann::json& values);

struct TaskScope {
  std::string bot;
  std::string group;
  bool ok = false;  // a bot, exactly one non-blank group, not quarantined
};
TaskScope scheduledTaskExecutionScope(const nlohmann::json& values);
// The stored task is still the one that was queued, and still switched on.
bool scheduledTaskSnapshotMatches(const nlohmann::json& snapshot, const nlohmann::json& current);
// The pause between consecutive targets: delay_seconds cut, at most 3600 s.
base::Nanos taskTargetDelay(const nlohmann::json& values);

// ---- execution ----

struct TaskTarget {
  std::string bot;
  std::string group;
};

// The outcome of one execution, always starting from all zeros.
struct TaskExecutionResult {
  int64_t Attempted = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Attempts = 0;
  std::vector<std::string> Errors;
  std::vector<std::string> SelfIDs;
  std::vector<std::string> Groups;
  std::vector<TaskTarget> Targets;

  bool Success() const { return Succeeded > 0 && Failed == 0; }
  // Errors joined with "；".
  std::string ErrorSummary() const;
  // "success", "failed" (nothing succeeded) or "partial".
  std::string Status() const;
};

// What may be tried again after a failed call.
enum class RetryPolicy {
  kAlways,       // idempotent actions (the whole-group mute)
  kUnsentOnly,   // sends: only a call the framework never saw
};

// One call of an action on one target.
using TargetAction =
    std::function<base::Status(const base::ContextPtr& ctx, const std::string& bot, const std::string& group)>;

// The action's error; an exception becomes "任务执行异常：<what>".
base::Status invokeTaskAction(const std::function<base::Status()>& action);
// retryWithPauses of the action (an exception becomes its error) while the
// policy retries the failure.
std::pair<int, base::Status> retryTaskAction(Manager& m, const std::function<base::Status()>& action,
                                             RetryPolicy policy);
TaskExecutionResult executeTaskTargets(Manager& m, const nlohmann::json& values, std::string_view label,
                                       const TargetAction& action, RetryPolicy policy);
// Runs one stored task; every failure ends up in the result.
TaskExecutionResult runScheduledTask(Manager& m, const nlohmann::json& values);

// ---- scheduler ----

// Texts of the tick time in the local zone: "2006-01-02 15:04", "15:04" and
// RFC 3339 to the second.
std::string minuteText(base::SystemTime t);
std::string clockText(base::SystemTime t);
std::string instantText(base::SystemTime t);

// The scans of one tick: they decide what is due and offer it to the pool.
void runScheduled(Manager& m, base::SystemTime t);
void runInterval(Manager& m, base::SystemTime t);

// The stored row when it still matches the queued snapshot.
std::optional<nlohmann::json> currentQueuedTaskValues(Manager& m, std::string_view collection,
                                                      std::string_view id, const nlohmann::json& snapshot);
// Appends one "task-executions" row; a failure is only logged.
void recordTaskExecution(Manager& m, std::string_view task_id, std::string_view kind, std::string_view name,
                         const nlohmann::json& values, const TaskExecutionResult& result, base::SystemTime t);
// Sends a task's content, as stored, to its targets.
TaskExecutionResult broadcast(Manager& m, const nlohmann::json& values);
// A snapshot of the online-bot set, in no particular order.
std::vector<std::string> frameworkBotIDs(Manager& m);

}  // namespace plugin::scheduled
