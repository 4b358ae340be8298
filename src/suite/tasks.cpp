// Task rows ("scheduled", "interval"), their deletion in a bot and group
// scope, and the run history ("task-executions").
#include <mutex>

#include "suite/store_internal.h"
#include "suite/values.h"

namespace suite {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {
// The order matters to DeleteTaskItemForScope, which searches "scheduled" before "interval" and
// stops at the first row with the id.
constexpr const char* kTaskCollections[] = {"scheduled", "interval"};
constexpr const char* kExecutions = "task-executions";
// Blank input, an unknown id and a task outside the scope all get this answer, so a caller cannot
// learn from it that the id exists elsewhere.
constexpr const char* kNoSuchTask = "当前账号和群没有该任务";
}  // namespace

// Appends one run to the history and saves it. The values are cloned before mu_ is taken, so a
// failed clone returns with nothing touched and the copying does not hold up other callers.
base::Status Store::RecordTaskExecution(const json& values) {
  SUITE_STORE_ENTRY();
  auto copy = cloneMap(values);
  if (!copy) return base::Fail(copy.error());
  std::unique_lock lock(mu_);
  auto id = newIDLocked();
  if (!id) return base::Fail(id.error());
  // The undo must know the collection before the row is added; otherwise a failed save would leave
  // a run in memory that was never stored.
  StoreUndo undo(state_);
  undo.Collection(kExecutions);
  const base::SystemTime moment = now();
  suite::Item row;
  row.id = std::move(*id);
  row.module = kExecutions;
  row.values = share(std::move(*copy));
  row.created_at = moment;
  row.updated_at = moment;
  auto& rows = state_.items[kExecutions];
  rows.push_back(std::move(row));
  // Rows are appended at the end, so the oldest are at the front. One row over the limit drops
  // exactly the first one.
  if (rows.size() > kMaxTaskExecutions) {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - kMaxTaskExecutions));
  }
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

// Removes the matching rows from both task collections as one change with one log entry, and
// returns how many went. The matcher is called while mu_ is held.
base::Result<int> Store::DeleteTaskItems(const ItemMatcher& match) {
  SUITE_STORE_ENTRY();
  if (!match) return base::Fail("match 不能为空", base::ErrorKind::InvalidArgument);
  std::unique_lock lock(mu_);
  // The shortened lists are built first and stored later, so a call that matches nothing returns 0
  // without an undo, a log entry or a save.
  std::vector<std::pair<const char*, std::vector<suite::Item>>> kept_lists;
  int removed = 0;
  for (const char* name : kTaskCollections) {
    auto it = state_.items.find(name);
    if (it == state_.items.end()) continue;
    std::vector<suite::Item> kept = internal::keepUnmatched(it->second, match, &removed);
    if (kept.size() != it->second.size()) kept_lists.emplace_back(name, std::move(kept));
  }
  if (removed == 0) return 0;
  StoreUndo undo(state_);
  undo.Logs();
  for (auto& [name, kept] : kept_lists) {
    undo.Collection(name);
    state_.items[name] = std::move(kept);
  }
  appendLogLocked("清理定时任务", "scheduled", share(json{{"count", removed}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return removed;
}

base::Status Store::DeleteTaskItemForScope(std::string_view id_in, std::string_view self_in,
                                           std::string_view group_in) {
  SUITE_STORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  // Blank arguments are refused before locking, so an empty id, bot or group is not compared with
  // any row.
  if (id.empty() || self_id.empty() || group_id.empty()) {
    return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  }
  std::unique_lock lock(mu_);
  const char* collection = nullptr;
  size_t index = 0;
  for (const char* name : kTaskCollections) {
    auto it = state_.items.find(name);
    if (it == state_.items.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (it->second[i].id == id) {
        collection = name;
        index = i;
        break;
      }
    }
    if (collection != nullptr) break;
  }
  if (collection == nullptr) return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  auto& rows = state_.items[collection];
  // This reference points into the row, so it must not be used after EraseRow below.
  const json& values = rows[index].Values();
  // Another bot's or group's task is reported as missing.
  if (internal::rowScope(values, self_id, group_id) != internal::RowScope::kInScope) {
    return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  }

  StoreUndo undo(state_);
  undo.Logs();
  const std::string name = collection;
  // EraseRow both removes the row and remembers it for Restore. The index is still valid because
  // mu_ has been held since the search.
  undo.EraseRow(name, index);
  appendLogLocked("删除定时任务", name,
                  share(json{{"id", id}, {"self_id", self_id}, {"group_id", group_id}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

}  // namespace suite
