// Settings documents, collections and the audit log: the general operations
// every subsystem reads and writes its data through.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>

#include "suite/store_internal.h"
#include "suite/values.h"

namespace suite {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

// Reads and changes settings documents, collections of rows and the operation log. Reads take mu_
// shared and copy out what they need; Settings and Items do their deep copy or sorting after
// releasing it. Writes take mu_ exclusively, register the old state with StoreUndo, change memory
// and save, and a failed save restores what was registered. Value maps are replaced, not edited in
// place, so rows handed out earlier keep theirs. UpsertItem applies extra rules to "points-store"
// and "menu-management", and Items gives the latter its own order.
constexpr std::string_view kMenus = "menu-management";
constexpr std::string_view kGoods = "points-store";

// Deep copy of caller values as a shared value.
base::Result<JsonPtr> sharedCopy(const json& values) {
  auto copy = cloneMap(values);
  if (!copy) return base::Fail(copy.error());
  return share(std::move(*copy));
}

// The goods rules of "points-store": carried fields on edits, the next free
// display number on creation, and cards as a list of texts with its count.
void applyGoodsRules(json& values, const std::vector<Item>* rows, const Item* stored) {
  if (stored != nullptr) {
    // Only keys the edit leaves out are carried over: an edit that sends just a name keeps its
    // cards, while one that sends cards replaces them.
    for (const char* key : {"display_id", "cards", "card_count", "groups", "self_id", "enabled"}) {
      if (!values.contains(key)) values[key] = storeField(stored->Values(), key);
    }
  } else if (!values.contains("display_id")) {
    // Holds the positive numbers in use. With 1, 2 and 4 taken the search below stops at 3, so
    // gaps are filled again; with no rows it gives 1. Invalid, zero and negative numbers reserve
    // nothing.
    std::set<int64_t> used;
    if (rows != nullptr) {
      for (const auto& row : *rows) {
        StoreInteger n = storeInteger(storeField(row.Values(), "display_id"));
        if (n.valid && n.value > 0) used.insert(n.value);
      }
    }
    int64_t next = 1;
    while (used.count(next) != 0) ++next;
    values["display_id"] = next;
  }
  std::vector<std::string> cards = storeStrings(storeField(values, "cards"));
  // Derived on creation and on edits alike, so a card_count sent by the caller is overwritten. It
  // must be read before cards is moved from on the next line.
  values["card_count"] = static_cast<int64_t>(cards.size());
  values["cards"] = std::move(cards);
}

// The `customized` rule when no defaults are known: a new response is the
// operator's text, otherwise the stored flag stays.
void fallbackCustomizedRule(const json& stored, json& next) {
  if (next.contains("response")) {
    next["customized"] = true;
  } else if (stored.contains("customized")) {
    // The stored flag replaces one the caller sent. With neither a new response nor a stored flag,
    // next stays as it came.
    next["customized"] = stored.at("customized");
  }
}

json countDetail(const char* key, int64_t n) { return json{{key, n}}; }

}  // namespace

namespace internal {

// The owner is tested before the groups, so a row with another self_id gives kOtherBot even if its
// group matches. An empty owner fits any self_id and an empty list fits any group. List entries
// are trimmed but group_id is not: " 20 " in the list matches "20".
RowScope rowScope(const json& values, std::string_view self_id, std::string_view group_id) {
  const std::string owner = storeString(storeField(values, "self_id"));
  if (!owner.empty() && owner != self_id) return RowScope::kOtherBot;
  const std::vector<std::string> groups = storeStrings(storeField(values, "groups"));
  if (groups.empty()) return RowScope::kInScope;
  for (const auto& g : groups) {
    if (trimmed(g) == group_id) return RowScope::kInScope;
  }
  return RowScope::kOtherGroup;
}

// Builds a new list and leaves rows alone, so a matcher that throws leaves the collection whole.
// The count is added to *removed, which the caller must therefore start at 0.
std::vector<Item> keepUnmatched(const std::vector<Item>& rows, const ItemMatcher& match, int* removed) {
  std::vector<Item> kept;
  kept.reserve(rows.size());
  for (const auto& row : rows) {
    bool goes;
    {
      CallbackScope scope;
      goes = match(row);
    }
    if (goes) {
      ++*removed;
    } else {
      kept.push_back(row);
    }
  }
  return kept;
}

}  // namespace internal

// ---- settings ----

json Store::Settings(std::string_view key) const {
  SUITE_STORE_ENTRY();
  // Holding the shared pointer keeps the document alive after the lock is released, even if a
  // writer replaces the entry meanwhile.
  JsonPtr doc;
  {
    std::shared_lock lock(mu_);
    auto it = state_.settings.find(std::string(key));
    if (it != state_.settings.end()) doc = it->second;
  }
  // The document is immutable: the deep copy needs no lock.
  if (!doc) return json::object();
  auto copy = cloneMap(*doc);
  // A document that cannot be cloned reads as an empty object, the same as a missing key.
  return copy ? std::move(*copy) : json::object();
}

base::Status Store::UpdateSettings(std::string_view module, const json& values) {
  SUITE_STORE_ENTRY();
  const std::string key = trimmed(module);
  if (key.empty()) return base::Fail("module 不能为空", base::ErrorKind::InvalidArgument);
  // Copied and checked before the lock is taken, so bad values fail without touching the state and
  // a large copy does not hold up other threads.
  auto doc = sharedCopy(values);
  if (!doc) return base::Fail(doc.error());
  // Counts top-level fields for the log; null is accepted as an empty document and counts 0.
  const int64_t fields = values.is_object() ? static_cast<int64_t>(values.size()) : 0;
  std::unique_lock lock(mu_);
  StoreUndo undo(state_);
  undo.Setting(key);
  undo.Logs();
  // Replaces the whole document without merging: a field missing from values is gone afterwards.
  state_.settings[key] = std::move(*doc);
  appendLogLocked("更新配置", key, share(countDetail("fields", fields)));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

// Stores a document the way UpdateSettings does but adds no log entry, so only the setting is
// registered for undo.
base::Status Store::UpdateRuntimeSettings(std::string_view key_in, const json& values) {
  SUITE_STORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty()) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  auto doc = sharedCopy(values);
  if (!doc) return base::Fail(doc.error());
  std::unique_lock lock(mu_);
  StoreUndo undo(state_);
  undo.Setting(key);
  state_.settings[key] = std::move(*doc);
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

base::Result<int> Store::DeleteSettings(std::string_view prefix_in) {
  SUITE_STORE_ENTRY();
  const std::string prefix = trimmed(prefix_in);
  if (prefix.empty()) return base::Fail("prefix 不能为空", base::ErrorKind::InvalidArgument);
  std::unique_lock lock(mu_);
  StoreUndo undo(state_);
  int count = 0;
  // Keys are ordered, so those sharing a prefix lie together. For "bot" the walk starts at the
  // first key not below it, takes "bot" and "bot:1", and stops at "box".
  for (auto it = state_.settings.lower_bound(prefix);
       it != state_.settings.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    // Registered before the erase, while the key can still be read through the iterator; erase
    // then yields the next one.
    undo.Setting(it->first);
    it = state_.settings.erase(it);
    ++count;
  }
  // No match is a success that neither logs nor writes the file.
  if (count == 0) return 0;
  undo.Logs();
  appendLogLocked("批量删除配置", "settings", share(json{{"prefix", prefix}, {"count", count}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return count;
}

base::Result<int> Store::DeleteSettingsExact(std::string_view key_in) {
  SUITE_STORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty()) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  std::unique_lock lock(mu_);
  // An absent key gives 0 rather than an error, again without a save.
  if (state_.settings.count(key) == 0) return 0;
  StoreUndo undo(state_);
  undo.Setting(key);
  undo.Logs();
  state_.settings.erase(key);
  appendLogLocked("删除配置", key, nullptr);
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return 1;
}

base::Result<bool> Store::ClaimLegacyRuntimeSettings(std::string_view legacy_in, std::string_view scoped_in) {
  SUITE_STORE_ENTRY();
  const std::string legacy = trimmed(legacy_in);
  const std::string scoped = trimmed(scoped_in);
  if (legacy.empty() || scoped.empty() || legacy == scoped) {
    return base::Fail("旧配置键和账号配置键无效", base::ErrorKind::InvalidArgument);
  }
  // Look-up and move happen under one exclusive lock: of two callers claiming the same legacy key,
  // the second finds it gone and gets false once the first has succeeded.
  std::unique_lock lock(mu_);
  auto it = state_.settings.find(legacy);
  if (it == state_.settings.end()) return false;
  StoreUndo undo(state_);
  undo.Setting(legacy);
  undo.Setting(scoped);
  undo.Logs();
  // Documents are immutable, so the moved document can be shared as it is.
  state_.settings.emplace(scoped, it->second);
  // emplace does not overwrite, so a document already under scoped wins and the legacy one is
  // dropped either way. Both keys are registered above so that a failed save brings back either
  // case.
  state_.settings.erase(legacy);
  appendLogLocked("迁移旧运行配置", "settings", share(json{{"legacy_key", legacy}, {"scoped_key", scoped}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return true;
}

// ---- collections ----

std::vector<Item> Store::Items(std::string_view collection) const {
  SUITE_STORE_ENTRY();
  // Spelled suite::Item because inside Store the plain name means the member function.
  std::vector<suite::Item> rows;
  {
    std::shared_lock lock(mu_);
    auto it = state_.items.find(std::string(collection));
    if (it == state_.items.end()) return rows;
    // Copies the rows but only the pointers to their values, so the time under the lock does not
    // grow with the size of the JSON.
    rows = it->second;
  }
  // Sorting works on the private copy, outside the lock.
  if (collection == kMenus) {
    struct Key {
      bool has_sort;
      int64_t sort;
    };
    // Sort numbers are read once per row here instead of at every comparison.
    std::vector<Key> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      StoreInteger n = storeInteger(storeField(rows[i].Values(), "sort"));
      keys[i] = {n.valid, n.value};
    }
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      // Rows with a valid sort number come first, in ascending order; the rest follow. Sort values
      // 2, none, 1 give 1, 2, none. Ties go oldest first, then by stored order.
      if (keys[a].has_sort != keys[b].has_sort) return keys[a].has_sort;
      if (keys[a].has_sort && keys[a].sort != keys[b].sort) return keys[a].sort < keys[b].sort;
      return rows[a].created_at < rows[b].created_at;
    });
    std::vector<suite::Item> sorted;
    sorted.reserve(rows.size());
    // Rows are moved only now: the comparator above still reads their created_at while sorting.
    for (size_t i : order) sorted.push_back(std::move(rows[i]));
    return sorted;
  }
  // Rows are appended in time order, so the usual case is a list in
  // ascending order: newest first is then the groups of equal times in
  // reverse, each group keeping its stored order.
  const bool ascending = std::is_sorted(rows.begin(), rows.end(), [](const suite::Item& a, const suite::Item& b) {
    return a.created_at < b.created_at;
  });
  std::vector<suite::Item> sorted;
  sorted.reserve(rows.size());
  if (ascending) {
    size_t end = rows.size();
    while (end > 0) {
      // begin to end spans one group of equal times. Rows A, B, C, D with times 1, 2, 2, 3 come
      // out as D, B, C, A.
      size_t begin = end - 1;
      while (begin > 0 && rows[begin - 1].created_at == rows[end - 1].created_at) --begin;
      for (size_t i = begin; i < end; ++i) sorted.push_back(std::move(rows[i]));
      end = begin;
    }
    return sorted;
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // For rows out of time order, a stable descending sort gives the same result: newest first,
  // equal times in stored order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].created_at > rows[b].created_at; });
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

std::optional<Item> Store::Item(std::string_view collection, std::string_view id) const {
  SUITE_STORE_ENTRY();
  std::shared_lock lock(mu_);
  auto it = state_.items.find(std::string(collection));
  if (it == state_.items.end()) return std::nullopt;
  for (const auto& row : it->second) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

base::Result<Item> Store::UpsertItem(std::string_view collection, std::string_view id_in, const json& values) {
  SUITE_STORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty()) return base::Fail("module 不能为空", base::ErrorKind::InvalidArgument);
  const std::string id(id_in);
  auto copied = cloneMap(values);
  if (!copied) return base::Fail(copied.error());
  json next = std::move(*copied);
  const base::SystemTime moment = now();

  std::unique_lock lock(mu_);
  auto coll = state_.items.find(name);
  // Null when the collection does not exist yet; creation copes with that, while an edit then ends
  // as not found.
  std::vector<suite::Item>* rows = coll == state_.items.end() ? nullptr : &coll->second;
  StoreUndo undo(state_);
  undo.Logs();

  // An empty id means create. A given id only edits, so an unknown one fails instead of making a
  // row.
  if (id.empty()) {
    if (name == kGoods) applyGoodsRules(next, rows, nullptr);
    // Made before the state is touched, so a failure here needs no restore.
    auto new_id = newIDLocked();
    if (!new_id) return base::Fail(new_id.error());
    undo.Appends(name);
    suite::Item row;
    row.id = std::move(*new_id);
    row.module = name;
    row.values = share(std::move(next));
    row.created_at = moment;
    row.updated_at = moment;
    // operator[] creates the collection for its first row. The row is copied in, which leaves the
    // local one to be returned after the save.
    state_.items[name].push_back(row);
    appendLogLocked("新增记录", name, share(json{{"id", row.id}}));
    if (auto st = saveLocked(); !st) {
      undo.Restore();
      return base::Fail(st.error());
    }
    return row;
  }

  size_t index = 0;
  bool found = false;
  if (rows != nullptr) {
    for (; index < rows->size(); ++index) {
      if ((*rows)[index].id == id) {
        found = true;
        break;
      }
    }
  }
  if (!found) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  // stored and old_values refer to the row as it was. All rules write to next, so they can still
  // compare against the old values until the new map is swapped in.
  const suite::Item& stored = (*rows)[index];
  const json& old_values = stored.Values();
  if (name == kGoods) applyGoodsRules(next, rows, &stored);
  // An edit that leaves out these two keys keeps them, so the check on the stored source below
  // still works at the next edit.
  for (const char* key : {"source", "source_key"}) {
    if (!next.contains(key) && old_values.contains(key)) next[key] = old_values.at(key);
  }
  if (name == kMenus) {
    const json& source = storeField(old_values, "source");
    // Decided by the stored source, not the one in the edit, so a caller cannot switch this rule
    // on or off by sending another value in the same call.
    if (source.is_string() && source.get_ref<const std::string&>() == "legacy-global-menu") {
      internal::CallbackScope scope;
      if (options_.menu_customized) {
        options_.menu_customized(old_values, next);
      } else {
        fallbackCustomizedRule(old_values, next);
      }
    }
  }
  undo.Row(name, index);
  suite::Item& row = (*rows)[index];
  row.values = share(std::move(next));
  row.updated_at = moment;
  // row is a reference into the collection, so the result is copied out for the caller.
  suite::Item result = row;
  appendLogLocked("编辑记录", name, share(json{{"id", id}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return result;
}

base::Status Store::DeleteItem(std::string_view collection, std::string_view id) {
  SUITE_STORE_ENTRY();
  const std::string name = internal::clean(collection);
  std::unique_lock lock(mu_);
  auto coll = state_.items.find(name);
  if (coll == state_.items.end()) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  auto& rows = coll->second;
  auto pos = std::find_if(rows.begin(), rows.end(), [&](const suite::Item& r) { return r.id == id; });
  if (pos == rows.end()) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  StoreUndo undo(state_);
  undo.Logs();
  // There is no separate erase: this step takes the row out and keeps what Restore needs. The
  // position is valid because the lock has been held since the search.
  undo.EraseRow(name, static_cast<size_t>(pos - rows.begin()));
  appendLogLocked("删除记录", name, share(json{{"id", std::string(id)}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

base::Result<int> Store::UpdateItems(std::string_view collection, const ItemMutator& mutate) {
  SUITE_STORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !mutate) return base::Fail("module 和 mutate 不能为空", base::ErrorKind::InvalidArgument);
  std::unique_lock lock(mu_);
  const base::SystemTime moment = now();
  auto coll = state_.items.find(name);
  if (coll == state_.items.end()) return 0;
  auto& rows = coll->second;
  // Collect every change first: a callback that throws leaves nothing half done.
  std::vector<std::pair<size_t, JsonPtr>> changes;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The callback works on a private copy, so whatever it edits before returning false is
    // dropped.
    json copy = rows[i].Values();
    bool changed;
    {
      internal::CallbackScope scope;
      changed = mutate(copy);
    }
    if (!changed) continue;
    // The callback may have left a non-object or a non-finite number, so its result is checked
    // like caller input. One bad row rejects the whole batch with nothing changed.
    auto checked = cloneMap(copy);
    if (!checked) return base::Fail(checked.error());
    changes.emplace_back(i, share(std::move(*checked)));
  }
  if (changes.empty()) return 0;
  StoreUndo undo(state_);
  undo.Logs();
  for (auto& [i, values] : changes) {
    // The collected indexes still fit, as the lock is held and no row was added or removed since.
    undo.Row(name, i);
    rows[i].values = std::move(values);
    rows[i].updated_at = moment;
  }
  const int count = static_cast<int>(changes.size());
  appendLogLocked("批量更新记录", name, share(countDetail("count", count)));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return count;
}

base::Result<int> Store::DeleteItems(std::string_view collection, const ItemMatcher& match) {
  SUITE_STORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !match) return base::Fail("module 和 match 不能为空", base::ErrorKind::InvalidArgument);
  std::unique_lock lock(mu_);
  auto coll = state_.items.find(name);
  if (coll == state_.items.end()) return 0;
  auto& rows = coll->second;
  int removed = 0;
  std::vector<suite::Item> kept = internal::keepUnmatched(rows, match, &removed);
  // Returning here skips both the log entry and the save when nothing matched.
  if (removed == 0) return 0;
  StoreUndo undo(state_);
  undo.Logs();
  // Removed rows may lie anywhere, so the whole old list is kept for undo. It is moved, not
  // copied, which leaves rows without its content until the next line assigns kept; kept must
  // therefore be built first.
  undo.OnRestore([this, name, old = std::move(rows)] { state_.items[name] = old; });
  rows = std::move(kept);
  appendLogLocked("批量删除记录", name, share(countDetail("count", removed)));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return removed;
}

// ---- audit log ----

std::vector<OperationLog> Store::Logs(int limit) const {
  SUITE_STORE_ENTRY();
  // An out-of-range limit becomes 100, not the nearest bound: 0 and 501 both give 100.
  if (limit < 1 || limit > 500) limit = 100;
  std::shared_lock lock(mu_);
  const size_t n = std::min(static_cast<size_t>(limit), state_.logs.size());
  std::vector<OperationLog> out;
  out.reserve(n);
  // The newest entry is at the back, so reading runs backwards: with three entries and a limit of
  // 2, indexes 2 and 1 are returned.
  for (size_t i = 0; i < n; ++i) out.push_back(state_.logs[state_.logs.size() - 1 - i]);
  return out;
}

base::Status Store::AppendOperationLog(std::string_view action, std::string_view module, const json& detail) {
  SUITE_STORE_ENTRY();
  auto copy = cloneMap(detail);
  if (!copy) return base::Fail(copy.error());
  // An absent detail is an empty one (which the file leaves out).
  JsonPtr shared = copy->empty() ? internal::emptyObject() : share(std::move(*copy));
  std::unique_lock lock(mu_);
  StoreUndo undo(state_);
  // The new entry is the whole change here, and a failed save takes it back out.
  undo.Logs();
  appendLogLocked(action, module, std::move(shared));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

}  // namespace suite
