// The scheduler's daily-clock and interval scans, their pool jobs and the
// task-execution records. A scan only decides what is due; the job re-reads
// the row, writes "running" before it executes anything (no execution when
// that write fails), runs the task and writes the outcome.
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/scheduled/tasks.h"
#include "plugin/services/rules_state.h"

namespace plugin::scheduled {
namespace {

std::tm localTime(base::SystemTime t) { return base::LocalTime(t); }

// Builds the status shared by all stages of a run, such as {"attempted_slot": "2027-01-16 08:16",
// "last_status": "running", "last_error": ""}. The success key is not included; runTaskJob adds it
// when the run succeeds.
nlohmann::json runStatus(std::string_view slot_key, const std::string& slot, std::string_view status,
                         const std::string& error) {
  return {{std::string(slot_key), slot}, {"last_status", std::string(status)}, {"last_error", error}};
}

// A text value as stored (untrimmed), any other value as str reads it.
std::string storedText(const nlohmann::json& values, std::string_view key) {
  if (values.is_object()) {
    if (auto it = values.find(key); it != values.end() && it->is_string()) return it->get<std::string>();
  }
  return str(values, key);
}

// Followed by the row ID. The scan writes and lastIntervalAttempt reads under this prefix; if they
// differed, a restarted program would not find the last attempts.
constexpr std::string_view kIntervalStatusPrefix = "task-run/interval/";

// The tick of an interval task's last attempt: its last_attempt, else its
// last. Read from the store once, then kept as the jobs write it.
std::optional<base::SystemTime> lastIntervalAttempt(Manager& m, const std::string& id) {
  services::RulesState& st = m.rulesState();
  {
    std::lock_guard lk(st.intervalMu);
    if (auto it = st.intervalAttempts.find(id); it != st.intervalAttempts.end()) return it->second;
  }
  // Read without the lock, so a slow store does not block jobs that record their start. The store
  // must exist; runInterval checks that before calling.
  nlohmann::json status = m.suiteStore()->Settings(std::string(kIntervalStatusPrefix) + id);
  base::Result<base::SystemTime> parsed = base::ParseRFC3339(str(status, "last_attempt"));
  if (!parsed) parsed = base::ParseRFC3339(str(status, "last"));
  // Stays empty for a task that never ran, and that is cached as well, so the store is not asked
  // again at each tick.
  std::optional<base::SystemTime> last;
  if (parsed) last = *parsed;
  std::lock_guard lk(st.intervalMu);
  // A start written meanwhile wins.
  return st.intervalAttempts.emplace(id, last).first->second;
}

void rememberIntervalAttempt(Manager& m, const std::string& id, base::SystemTime t) {
  services::RulesState& st = m.rulesState();
  std::lock_guard lk(st.intervalMu);
  // Replaces the cached value, where lastIntervalAttempt only fills a gap. Cut to whole seconds
  // like instantText, so the cached time equals the one parsed from the store after a restart.
  st.intervalAttempts[id] = std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// What differs between the two kinds of job.
struct JobKind {
  std::string_view collection;
  std::string_view kind;
  std::string_view slot_key;     // attempted_slot / last_attempt
  std::string_view success_key;  // date_minute / last
  std::string_view cancelled_log;
  std::string_view start_failed_log;
};

constexpr JobKind kScheduledJob{kScheduledCollection, "scheduled", "attempted_slot", "date_minute",
                                "定时任务排队期间已删除、停用或修改，已取消执行", "记录定时任务开始状态失败"};
constexpr JobKind kIntervalJob{kIntervalCollection, "interval", "last_attempt", "last",
                               "循环任务排队期间已删除、停用或修改，已取消执行", "记录循环任务开始状态失败"};

// Body of a pool job. The snapshot is the row as the scan saw it, and t is the time of the scan's
// tick, not of the run, so waiting in the queue does not shift the recorded times.
void runTaskJob(Manager& m, const JobKind& k, const std::string& id, const nlohmann::json& snapshot,
                const std::string& status_key, const std::string& slot, base::SystemTime t) {
  const auto& store = m.suiteStore();
  // First check, before any status is written: a job cancelled here leaves its slot unmarked, so
  // an edited row that is still due can be offered again by a later tick.
  auto current = currentQueuedTaskValues(m, k.collection, id, snapshot);
  if (!current || !store) {
    m.logger().Info(std::string(k.cancelled_log), {{"task_id", id}});
    return;
  }
  // This write claims the slot. If the program stops in the middle of the run, a restart within
  // the same minute finds attempted_slot and does not send twice.
  if (auto st = store->UpdateRuntimeSettings(status_key, runStatus(k.slot_key, slot, "running", "")); !st) {
    m.logger().Warn(std::string(k.start_failed_log), {{"task_id", id}, {"error", st.error()}});
    return;
  }
  // Only after the start is stored: when that write fails the old attempt time stands and the task
  // remains due.
  if (k.collection == kIntervalCollection) rememberIntervalAttempt(m, id, t);
  // Second check, for an edit made while the start was being written. The slot is already claimed,
  // so the status has to be closed as "cancelled" and must not stay at "running".
  current = currentQueuedTaskValues(m, k.collection, id, snapshot);
  if (!current) {
    if (auto st = store->UpdateRuntimeSettings(
            status_key, runStatus(k.slot_key, slot, "cancelled", "任务在执行前已删除、停用或修改"));
        !st) {
      m.logger().Warn("记录任务运行状态失败", {{"task_id", id}, {"error", st.error()}});
    }
    return;
  }
  TaskExecutionResult result = runScheduledTask(m, *current);
  nlohmann::json end = runStatus(k.slot_key, slot, result.Status(), result.ErrorSummary());
  // A failed run keeps only the attempt key, which is enough to stop a repeat in the same slot.
  if (result.Status() == "success") end[std::string(k.success_key)] = slot;
  // A failure here is only logged; the task has already run, so its execution record is still
  // written below.
  if (auto st = store->UpdateRuntimeSettings(status_key, end); !st) {
    m.logger().Warn("记录任务运行状态失败", {{"task_id", id}, {"error", st.error()}});
  }
  recordTaskExecution(m, id, k.kind, storedText(*current, "name"), *current, result, t);
}

// The schedule is split at "," and ";" (runs of them give no empty piece);
// pieces that do not read as a clock time are ignored.
bool clockDue(std::string_view schedule, int hour, int minute) {
  size_t start = 0;
  // For "8:16;" the last round starts at the end of the text, finds an empty piece and skips it;
  // start then passes the size and the loop ends.
  while (start <= schedule.size()) {
    size_t end = schedule.find_first_of(",;", start);
    if (end == std::string_view::npos) end = schedule.size();
    if (end > start) {
      DailyClock c = parseDailyClock(schedule.substr(start, end - start));
      if (c.valid() && c.hour == hour && c.minute == minute) return true;
    }
    start = end + 1;
  }
  return false;
}

// The row's schedule as str reads it, without a copy for the usual text.
std::string_view scheduleOf(const nlohmann::json& values, std::string& buffer) {
  // The returned view points into values or into buffer, so it is valid only while the row lives
  // and until buffer is filled again for another row.
  if (values.is_object()) {
    if (auto it = values.find("schedule"); it != values.end() && it->is_string()) {
      return base::TrimSpace(it->get_ref<const std::string&>());
    }
  }
  buffer = str(values, "schedule");
  return buffer;
}

}  // namespace

std::string minuteText(base::SystemTime t) {
  std::tm tm = localTime(t);
  // tm counts years from 1900 and months from 0, so 127 and 0 print as 2027-01. The text is stored
  // and compared as the slot, so a changed format would no longer match slots already saved.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string clockText(base::SystemTime t) {
  std::tm tm = localTime(t);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

std::string instantText(base::SystemTime t) {
  // Fractions are dropped: 09:00:15.400 is written as 09:00:15.
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Only rows whose clock time equals the tick's own minute are due, so a minute without a tick is
// lost and not caught up: ticks at 07:59 and 08:20 never run an 08:16 task.
void runScheduled(Manager& m, base::SystemTime t) {
  const auto& store = m.suiteStore();
  if (!store) return;
  // Taken once, so all rows are judged by the same minute even if the scan itself is slow.
  const std::tm tm = localTime(t);
  std::string minute;  // computed at the first due row
  std::string buffer;
  for (const datastore::Item& row : store->Items(kScheduledCollection)) {
    const nlohmann::json& values = row.Values();
    if (!enabled(values)) continue;
    const std::string_view schedule = scheduleOf(values, buffer);
    if (schedule.empty() || !clockDue(schedule, tm.tm_hour, tm.tm_min)) continue;
    if (minute.empty()) minute = minuteText(t);
    const std::string status_key = "task-run/scheduled/" + row.id;
    nlohmann::json status = store->Settings(status_key);
    // Either key holding this minute means the slot was already started, whatever its outcome.
    if (str(status, "date_minute") == minute || str(status, "attempted_slot") == minute) continue;
    // The job outlives this loop, so it captures copies and the row's values handle; the manager
    // is held by plain pointer and must outlive its jobs. The result of queueing is ignored
    // because a refused job has written no status, and a later tick of the minute can offer it
    // again.
    Manager* mp = &m;
    (void)m.queueRuntimeTask("scheduled/" + row.id + "/" + minute, "定时任务 " + str(values, "name"),
                             [mp, id = row.id, snapshot = row.values, status_key, minute, t] {
                               runTaskJob(*mp, kScheduledJob, id, *snapshot, status_key, minute, t);
                             });
  }
}

void runInterval(Manager& m, base::SystemTime t) {
  const auto& store = m.suiteStore();
  if (!store) return;
  std::string instant;  // computed at the first due row
  for (const datastore::Item& row : store->Items(kIntervalCollection)) {
    const nlohmann::json& values = row.Values();
    if (!enabled(values)) continue;
    // A missing or unreadable interval becomes 0 and falls under the minimum, so the row never
    // runs.
    const int64_t n = wholeNumber(values, "interval_seconds").value_or(0);
    if (n < kMinIntervalSeconds) continue;
    std::optional<base::SystemTime> last = lastIntervalAttempt(m, row.id);
    // With n = 15 and a last attempt at 09:00:15, a tick at 09:00:29 is skipped and one at
    // 09:00:30 is due. A tick earlier than the last attempt gives a negative difference and is
    // skipped too; a task without an attempt is due at once.
    if (last && t - *last < std::chrono::seconds(n)) continue;
    const std::string status_key = std::string(kIntervalStatusPrefix) + row.id;
    if (instant.empty()) instant = instantText(t);
    // The queue key has no time in it, unlike the scheduled one, so every tick offers the same key
    // for a row.
    Manager* mp = &m;
    (void)m.queueRuntimeTask("interval/" + row.id, "循环任务 " + str(values, "name"),
                             [mp, id = row.id, snapshot = row.values, status_key, instant, t] {
                               runTaskJob(*mp, kIntervalJob, id, *snapshot, status_key, instant, t);
                             });
  }
}

// Gives the row's present values only if they still match the snapshot. Nullopt covers a missing
// store, another collection, a deleted row and a changed one alike; the caller treats them all as
// cancelled.
std::optional<nlohmann::json> currentQueuedTaskValues(Manager& m, std::string_view collection,
                                                      std::string_view id, const nlohmann::json& snapshot) {
  const auto& store = m.suiteStore();
  if (!store || (collection != kScheduledCollection && collection != kIntervalCollection)) return std::nullopt;
  auto row = store->Item(collection, id);
  if (!row) return std::nullopt;
  const nlohmann::json& current = row->Values();
  if (!scheduledTaskSnapshotMatches(snapshot, current)) return std::nullopt;
  // Returned as a copy, so an edit during the run does not change the task being executed.
  return current;
}

void recordTaskExecution(Manager& m, std::string_view task_id, std::string_view kind, std::string_view name,
                         const nlohmann::json& values, const TaskExecutionResult& result, base::SystemTime t) {
  const auto& store = m.suiteStore();
  if (!store) return;
  std::string self_id = str(values, "self_id");
  // A row without a bot of its own is recorded with the bots the run used, joined as "1,2".
  if (self_id.empty()) {
    for (size_t i = 0; i < result.SelfIDs.size(); ++i) self_id += (i > 0 ? "," : "") + result.SelfIDs[i];
  }
  std::vector<std::string> groups;
  if (values.is_object()) {
    if (auto it = values.find("groups"); it != values.end()) groups = stringsAny(*it);
  }
  // The groups set in the row take precedence; those from the result fill in only when the row
  // names none.
  if (groups.empty()) groups = result.Groups;
  nlohmann::json targets = nlohmann::json::array();
  for (const TaskTarget& target : result.Targets)
    targets.push_back({{"self_id", target.bot}, {"group_id", target.group}});
  nlohmann::json record = {
      {"task_id", std::string(task_id)},
      {"task_kind", std::string(kind)},
      {"task_name", base::TrimSpace(name).empty() ? std::string(task_id) : std::string(name)},
      {"self_id", self_id},
      {"groups", groups},
      {"targets", std::move(targets)},
      {"status", result.Status()},
      {"attempted", result.Attempted},
      {"succeeded", result.Succeeded},
      {"failed", result.Failed},
      {"attempts", result.Attempts},
      {"last_error", result.ErrorSummary()},
      {"executed_at", instantText(t)},
  };
  // Failure to store the record is logged only and does not alter the run's outcome.
  if (auto st = store->RecordTaskExecution(record); !st) {
    m.logger().Warn("记录任务执行结果失败", {{"task_id", std::string(task_id)}, {"error", st.error()}});
  }
}

}  // namespace plugin::scheduled
