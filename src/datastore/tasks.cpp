// Task rows ("scheduled", "interval"), their deletion in a bot and group
// scope, and the run history ("task-executions").
#include <mutex>

#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {
// Order counts in DeleteTaskItemForScope: the search stops at the first hit, so an id present in
// both lists means the "scheduled" row.
constexpr const char* kTaskCollections[] = {"scheduled", "interval"};
constexpr const char* kExecutions = "task-executions";
// One text answers a blank argument, an unknown id and a task of another scope alike, so a caller
// cannot tell them apart.
constexpr const char* kNoSuchTask = "当前账号和群没有该任务";
}  // namespace

// Works on a copy of the committed state, so a failed id draw or commit leaves the store as it
// was. Adds no log entry.
base::Status Store::RecordTaskExecution(const json& values) {
  DATASTORE_ENTRY();
  auto copy = cloneMap(values);
  if (!copy) return base::Fail(copy.error());
  WriterLock lock(this);
  auto id = newIDLocked();
  if (!id) return base::Fail(id.error());
  State next = committedLocked();
  auto& rows = next.items[kExecutions];
  rows.push_back(internal::newRow(std::move(*id), kExecutions, share(std::move(*copy)), now()));
  // New rows go to the back, so the oldest are at the front: with a limit of 500, the 501st row
  // pushes out one.
  if (rows.size() > kMaxTaskExecutions) {
    rows.erase_front(rows.size() - kMaxTaskExecutions);
  }
  return commitLocked(std::move(next));
}

// Answers the number of rows removed over both lists. match runs under the writer lock.
base::Result<int> Store::DeleteTaskItems(const ItemMatcher& match) {
  DATASTORE_ENTRY();
  if (!match) return base::Fail("match 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  const State& current = committedLocked();
  std::vector<std::pair<const char*, Rows>> kept_lists;
  int removed = 0;
  for (const char* name : kTaskCollections) {
    auto it = current.items.find(name);
    if (it == current.items.end()) continue;
    Rows kept = internal::keepUnmatched(it->second, match, &removed);
    if (kept.size() != it->second.size()) kept_lists.emplace_back(name, std::move(kept));
  }
  // Nothing matched: no state is copied, nothing is committed and the revision stays.
  if (removed == 0) return 0;
  State next = current;
  for (auto& [name, kept] : kept_lists) next.items[name] = std::move(kept);
  // One entry covers both lists, filed under "scheduled" even when only "interval" rows went.
  appendLogLocked(next, "清理定时任务", "scheduled", share(json{{"count", removed}}));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return removed;
}

base::Status Store::DeleteTaskItemForScope(std::string_view id_in, std::string_view self_in,
                                           std::string_view group_in) {
  DATASTORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  // Checked before the scope, so even a task bound to no bot or group needs both named.
  if (id.empty() || self_id.empty() || group_id.empty()) {
    return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  }
  WriterLock lock(this);
  const char* collection = nullptr;
  std::optional<size_t> index;
  for (const char* name : kTaskCollections) {
    index = internal::rowIndex(internal::rowsOf(committedLocked(), name), id);
    if (index) {
      collection = name;
      break;
    }
  }
  if (collection == nullptr) return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  const json& values = internal::rowsOf(committedLocked(), collection)[*index].Values();
  // Another bot's or group's task is reported as missing.
  if (internal::rowScope(values, self_id, group_id) != internal::RowScope::kInScope) {
    return base::Fail(kNoSuchTask, base::ErrorKind::NotFound);
  }

  // The index is still valid because the lock has been held since the search.
  return eraseRowLocked(collection, *index, "删除定时任务",
                        share(json{{"id", id}, {"self_id", self_id}, {"group_id", group_id}}));
}

}  // namespace datastore
