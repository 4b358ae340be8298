// The task readers shared by the task commands and the scheduler.
#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/scheduled/tasks.h"

namespace plugin::scheduled {

// Text without a number is read by num as 0, so "abc" gives 0 and not nullopt, while "NaN" and
// 1e300 give nullopt.
std::optional<int64_t> wholeNumber(const nlohmann::json& values, std::string_view key) {
  return base::WholeFromDouble(num(values, key));
}

// The type wins over the content, so unmute_all with the mute marker still unmutes. A marker has
// to be the whole content; text that merely contains it stays a message.
TaskKind scheduledTaskAction(const nlohmann::json& values) {
  const std::string type = str(values, "task_type");
  if (type == "mute_all") return {true, true};
  if (type == "unmute_all") return {true, false};
  const std::string content = str(values, "content");
  if (content == kMuteAllMarker) return {true, true};
  if (content == kUnmuteAllMarker) return {true, false};
  return {};
}

std::string scheduledTaskDisplay(const nlohmann::json& values) {
  TaskKind kind = scheduledTaskAction(values);
  if (kind.mute_all) return kind.on ? "开启全体禁言" : "解除全体禁言";
  return str(values, "content");
}

TaskScope scheduledTaskExecutionScope(const nlohmann::json& values) {
  TaskScope scope;
  scope.bot = str(values, "self_id");
  std::vector<std::string> groups;
  if (values.is_object()) {
    if (auto it = values.find("groups"); it != values.end()) groups = stringsAny(*it);
  }
  // With no group or several, scope.group stays empty, and that alone makes ok false below.
  if (groups.size() == 1) scope.group = std::string(base::TrimSpace(groups[0]));
  scope.ok = !scope.bot.empty() && !scope.group.empty() && str(values, "scope_status") != "quarantined";
  return scope;
}

// Two rows without a valid scope never match, even when equal. Only the current row's enabled flag
// counts, and the name is not compared, so renaming a task does not drop its queued run.
bool scheduledTaskSnapshotMatches(const nlohmann::json& snapshot, const nlohmann::json& current) {
  TaskScope a = scheduledTaskExecutionScope(snapshot);
  TaskScope b = scheduledTaskExecutionScope(current);
  if (!a.ok || !b.ok || a.bot != b.bot || a.group != b.group) return false;
  if (!enabled(current)) return false;
  if (str(snapshot, "task_type") != str(current, "task_type")) return false;
  if (str(snapshot, "schedule") != str(current, "schedule")) return false;
  // Values that are not numbers at all compare as 0, like a missing one.
  for (std::string_view key : {"interval_seconds", "delay_seconds"}) {
    // Fractions are cut first, so delays of 1.2 and 1.9 are equal, and 1.2 and 2 are not.
    if (wholeNumber(snapshot, key).value_or(0) != wholeNumber(current, key).value_or(0)) return false;
  }
  return str(snapshot, "content") == str(current, "content");
}

base::Nanos taskTargetDelay(const nlohmann::json& values) {
  // An unusable number becomes 0 before the cap is applied, so 1e300 means no pause, whereas 5000
  // is cut to 3600.
  int64_t secs = wholeNumber(values, "delay_seconds").value_or(0);
  if (secs <= 0) return base::Nanos::zero();
  if (secs > kMaxTaskDelaySeconds) secs = kMaxTaskDelaySeconds;
  return std::chrono::seconds(secs);
}

std::string TaskExecutionResult::ErrorSummary() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += "；";
    out += Errors[i];
  }
  return out;
}

std::string TaskExecutionResult::Status() const {
  // Success needs at least one success, so an untouched result falls through to "failed". One
  // success and one failure reach "partial".
  if (Success()) return "success";
  if (Succeeded <= 0) return "failed";
  return "partial";
}

}  // namespace plugin::scheduled
