// Settings documents, collections and the audit log: the general operations
// every subsystem reads and writes its data through.
#include <algorithm>
#include <mutex>
#include <optional>
#include <numeric>
#include <set>

#include "datastore/collections.h"
#include "datastore/row_index.h"
#include "datastore/settings_split.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {


// Deep copy of caller values as a shared value.
base::Result<JsonPtr> sharedCopy(const json& values) {
  // cloneMap can refuse a value: the tests get errors for an array and for NaN or infinite
  // numbers. The error is passed on unchanged, so the caller of the store learns the reason.
  auto copy = cloneMap(values);
  if (!copy) return base::Fail(copy.error());
  return share(std::move(*copy));
}

// The goods rules of "points-store": carried fields on edits, the next free
// display number on creation, and cards as a list of texts with its count.
void applyGoodsRules(json& values, const Rows* rows, const Item* stored) {
  if (stored != nullptr) {
    // On an edit, a field the caller left out is copied from the stored row. If the stored row
    // lacks it too, the key is still created and holds null.
    for (const char* key : {"display_id", "cards", "card_count", "groups", "self_id", "enabled"}) {
      if (!values.contains(key)) values[key] = storeField(stored->Values(), key);
    }
  } else if (!values.contains("display_id")) {
    std::set<int64_t> used;
    if (rows != nullptr) {
      for (const auto& row : *rows) {
        // Values that storeInteger rejects, zero and negative numbers are skipped, since the
        // search below starts at 1 and can't collide with them.
        StoreInteger n = storeInteger(storeField(row.Values(), "display_id"));
        if (n.valid && n.value > 0) used.insert(n.value);
      }
    }
    // Takes the lowest gap rather than the highest number plus one: with 1, 2 and 4 in use the
    // loop passes 1 and 2 and stops at 3. The number of a deleted row can therefore be given out
    // again.
    int64_t next = 1;
    while (used.count(next) != 0) ++next;
    values["display_id"] = next;
  }
  // Runs for creation and edit alike, after the carrying above, so an edit without cards reads the
  // stored list here. A text such as "c1, c2 c3" becomes three entries.
  std::vector<std::string> cards = storeStrings(storeField(values, "cards"));
  // The count is derived from the list, so one sent by the caller or carried from the stored row
  // is overwritten. It has to be taken before the list is moved away.
  values["card_count"] = static_cast<int64_t>(cards.size());
  values["cards"] = std::move(cards);
}

// The `customized` rule when no defaults are known: a new response is the
// operator's text, otherwise the stored flag stays.
void fallbackCustomizedRule(const json& stored, json& next) {
  // The presence of the key decides, not its text. With neither a new response nor a stored flag,
  // next stays as the caller sent it.
  if (next.contains("response")) {
    next["customized"] = true;
  } else if (stored.contains("customized")) {
    next["customized"] = stored.at("customized");
  }
}

json countDetail(const char* key, int64_t n) { return json{{key, n}}; }

}  // namespace

namespace internal {

// Decides whether a row applies to one bot in one group. The bot is tested first, so a row that
// fails both tests is reported as kOtherBot. An empty self_id passes the first test for any bot,
// and an empty groups list passes the second for any group.
RowScope rowScope(const json& values, std::string_view self_id, std::string_view group_id) {
  const std::string owner = storeString(storeField(values, "self_id"));
  if (!owner.empty() && owner != self_id) return RowScope::kOtherBot;
  const std::vector<std::string> groups = storeStrings(storeField(values, "groups"));
  if (groups.empty()) return RowScope::kInScope;
  // Only the stored names are trimmed here, so group_id must arrive without surrounding blanks to
  // match.
  for (const auto& g : groups) {
    if (trimmed(g) == group_id) return RowScope::kInScope;
  }
  return RowScope::kOtherGroup;
}

// Filters a copy, so the rows passed in stay untouched even if match throws. The number of dropped
// rows is added to *removed, not assigned, so the caller must start it at zero.
Rows keepUnmatched(const Rows& rows, const ItemMatcher& match, int* removed) {
  Rows kept = rows;
  *removed += static_cast<int>(kept.erase_if([&](const Item& row) {
    // Marks the time spent in the caller's function, one row at a time. In debug builds a store
    // call made from inside it ends the process with "inside a store callback".
    CallbackScope scope;
    return match(row);
  }));
  return kept;
}

}  // namespace internal

// ---- settings ----

JsonPtr Store::SettingsDoc(std::string_view key) const {
  DATASTORE_ENTRY();
  // Only this value is copied while the snapshot is held; Doc() runs after its release. The key is
  // looked up as given, whereas the writers trim theirs, and an absent key gives a null pointer.
  SettingsValue doc;
  {
    const auto snap = snapshot();
    auto it = snap->state.settings.find(std::string(key));
    if (it == snap->state.settings.end()) return nullptr;
    doc = it->second;
  }
  return doc.Doc();
}

// Unlike SettingsDoc, an absent key gives an empty object, so the caller can't tell it from a
// stored empty document. The result is the caller's own copy and may be changed freely.
json Store::Settings(std::string_view key) const {
  DATASTORE_ENTRY();
  SettingsValue doc;
  {
    const auto snap = snapshot();
    auto it = snap->state.settings.find(std::string(key));
    if (it != snap->state.settings.end()) doc = it->second;
  }
  // The document is immutable: the deep copy needs no snapshot.
  if (!doc) return json::object();
  if (doc.Split()) return internal::wholeSettings(doc);  // already a copy
  auto copy = cloneMap(*doc.Base());
  // There is no way to return an error from here, so a failed copy also reads as an empty object.
  return copy ? std::move(*copy) : json::object();
}

namespace {

// The settings value under key of state (empty when absent).
SettingsValue settingsAt(const State& state, const std::string& key) {
  auto it = state.settings.find(key);
  return it == state.settings.end() ? SettingsValue() : it->second;
}

}  // namespace

// Shows the pattern of the writers in this class: check and copy the input before taking the lock,
// copy the committed state, change that copy, then pass it to commitLocked. The committed state
// itself is not edited, so a failed commit leaves readers with the old one.
base::Status Store::UpdateSettings(std::string_view module, const json& values) {
  DATASTORE_ENTRY();
  const std::string key = trimmed(module);
  if (key.empty()) return base::Fail("module 不能为空", base::ErrorKind::InvalidArgument);
  auto doc = cloneMap(values);
  if (!doc) return base::Fail(doc.error());
  // Counted from the input because doc is moved below. Anything other than an object counts as 0
  // fields.
  const int64_t fields = values.is_object() ? static_cast<int64_t>(values.size()) : 0;
  WriterLock lock(this);
  State next = committedLocked();
  // The new document replaces the old one whole, with no merging of members. For a new key
  // settingsAt supplies an empty old value.
  next.settings[key] = internal::holdSettings(std::move(*doc), settingsAt(next, key));
  appendLogLocked(next, "更新配置", key, share(countDetail("fields", fields)));
  return commitLocked(std::move(next));
}

// The same whole replacement as UpdateSettings, but without an audit entry.
base::Status Store::UpdateRuntimeSettings(std::string_view key_in, const json& values) {
  DATASTORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty()) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  auto doc = cloneMap(values);
  if (!doc) return base::Fail(doc.error());
  WriterLock lock(this);
  State next = committedLocked();
  next.settings[key] = internal::holdSettings(std::move(*doc), settingsAt(next, key));
  return commitLocked(std::move(next));
}

// Input that can be refused is checked and copied before the lock is taken. The key is trimmed,
// while member and the removed names go through internal::clean. No audit entry is written.
base::Status Store::PatchRuntimeSettings(std::string_view key_in, std::string_view member_in, const json& put,
                                         const std::vector<std::string>& removed, const json& fields) {
  DATASTORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty()) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  const std::string member = internal::clean(member_in);
  if (member.empty()) return base::Fail("member 不能为空", base::ErrorKind::InvalidArgument);
  auto entries = cloneMap(put);
  if (!entries) return base::Fail(entries.error());
  auto top = cloneMap(fields);
  if (!top) return base::Fail(top.error());
  std::vector<std::string> gone;
  gone.reserve(removed.size());
  for (const auto& k : removed) gone.push_back(internal::clean(k));
  WriterLock lock(this);
  State next = committedLocked();
  next.settings[key] = internal::patchSettings(settingsAt(next, key), member, *entries, gone, *top);
  return commitLocked(std::move(next));
}

// Reads, computes and writes one document under a single hold of the lock, so no other writer can
// slip in between. The function answers with a complete new document, with an empty optional for
// "no change", or with an error that is returned as it is.
base::Result<json> Store::UpdateSettingsWith(std::string_view key_in, const ValueUpdate& update,
                                             SettingsAudit audit) {
  DATASTORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty() || !update) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  const State& current = committedLocked();
  const SettingsValue old = settingsAt(current, key);
  // Holding the pointer keeps the document alive while the function reads it. A key that isn't
  // stored is shown to the function as an empty object.
  const JsonPtr stored_doc = old ? old.Doc() : internal::emptyObject();
  const json& stored = stored_doc ? *stored_doc : *internal::emptyObject();
  base::Result<std::optional<json>> answer;
  {
    internal::CallbackScope scope;
    answer = update(stored);
  }
  if (!answer) return base::Fail(answer.error());
  // "No change" returns the stored document without a commit, so nothing is saved or logged and an
  // absent key is not created.
  if (!*answer) return cloneMap(stored);
  const json& values = **answer;
  auto doc = cloneMap(values);
  if (!doc) return base::Fail(doc.error());
  // Copied now because doc is moved into the next state. The caller receives it only once the
  // commit has succeeded.
  json result = *doc;
  State next = current;
  next.settings[key] = internal::holdSettings(std::move(*doc), old);
  if (audit == SettingsAudit::kLogged) {
    const int64_t fields = values.is_object() ? static_cast<int64_t>(values.size()) : 0;
    appendLogLocked(next, "更新配置", key, share(countDetail("fields", fields)));
  }
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return result;
}

base::Result<int> Store::DeleteSettings(std::string_view prefix_in) {
  DATASTORE_ENTRY();
  const std::string prefix = trimmed(prefix_in);
  if (prefix.empty()) return base::Fail("prefix 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  State next = committedLocked();
  int count = 0;
  std::vector<std::string> doomed;
  // The keys are sorted, so the matches form one run from lower_bound to the first key without the
  // prefix. For "inactive-cleanup/" the key "inactive-cleanup-x" lies before the run, since '-'
  // sorts below '/'.
  for (auto it = next.settings.lower_bound(prefix);
       it != next.settings.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    doomed.push_back(it->first);
  }
  // Erasing waits until the walk is over, so the loop above never stands on a removed entry.
  for (const auto& key : doomed) count += static_cast<int>(next.settings.erase(key));
  // Without a match the method returns before logging and committing, so the call causes no save.
  if (count == 0) return 0;
  appendLogLocked(next, "批量删除配置", "settings", share(json{{"prefix", prefix}, {"count", count}}));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return count;
}

base::Result<int> Store::DeleteSettingsExact(std::string_view key_in) {
  DATASTORE_ENTRY();
  const std::string key = trimmed(key_in);
  if (key.empty()) return base::Fail("key 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  if (committedLocked().settings.count(key) == 0) return 0;
  State next = committedLocked();
  next.settings.erase(key);
  appendLogLocked(next, "删除配置", key, nullptr);
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return 1;
}

base::Result<bool> Store::ClaimLegacyRuntimeSettings(std::string_view legacy_in, std::string_view scoped_in) {
  DATASTORE_ENTRY();
  const std::string legacy = trimmed(legacy_in);
  const std::string scoped = trimmed(scoped_in);
  if (legacy.empty() || scoped.empty() || legacy == scoped) {
    return base::Fail("旧配置键和账号配置键无效", base::ErrorKind::InvalidArgument);
  }
  // Nearly always nothing is left to move: the committed document answers
  // that without the writers' lock.
  if (snapshot()->state.settings.count(legacy) == 0) return false;
  WriterLock lock(this);
  // Asked again under the lock, since another writer may have moved or deleted the legacy key
  // after the check above.
  if (committedLocked().settings.count(legacy) == 0) return false;
  State next = committedLocked();
  // Documents are immutable, so the moved document can be shared as it is.
  next.settings.emplace(scoped, next.settings.at(legacy));
  // emplace leaves an existing scoped document as it is, so that one wins. The legacy key goes in
  // both cases, and the result is true in both.
  next.settings.erase(legacy);
  appendLogLocked(next, "迁移旧运行配置", "settings", share(json{{"legacy_key", legacy}, {"scoped_key", scoped}}));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return true;
}

// ---- collections ----

std::vector<Item> Store::Items(std::string_view collection) const { return Items(collection, nullptr); }

std::vector<Item> Store::Items(std::string_view collection, uint64_t* stamp) const {
  DATASTORE_ENTRY();
  // Spelled with its namespace because inside Store the plain name Item finds the member function
  // Store::Item.
  std::vector<datastore::Item> rows;
  {
    const auto snap = snapshot();
    auto it = snap->state.items.find(std::string(collection));
    // Stamp and rows come from the same snapshot, so they belong together even if a writer commits
    // meanwhile. An absent collection reports 0.
    if (stamp != nullptr) *stamp = it == snap->state.items.end() ? 0 : it->second.Stamp();
    if (it == snap->state.items.end()) return rows;
    rows = it->second.ToVector();
  }
  return internal::inItemsOrder(collection, std::move(rows));
}

// Like Items, but limited to the rows the index finds under key. The index is given the rows of
// this snapshot, so the answer reflects one committed state, and the result is put in the same
// order as that of Items.
std::vector<Item> Store::ItemsByKey(const RowKeys& index, std::string_view key) const {
  DATASTORE_ENTRY();
  std::vector<datastore::Item> rows;
  {
    const auto snap = snapshot();
    rows = indexes_->Of(index).Find(internal::rowsOf(snap->state, index.collection), key);
  }
  return internal::inItemsOrder(index.collection, std::move(rows));
}

bool Store::AnyByKey(const RowKeys& index, std::string_view key) const {
  DATASTORE_ENTRY();
  // Held until the lookup is done, because rowsOf refers into the state that the snapshot holds.
  const auto snap = snapshot();
  return indexes_->Of(index).Any(internal::rowsOf(snap->state, index.collection), key);
}

uint64_t Store::Stamp(std::string_view collection) const {
  DATASTORE_ENTRY();
  const auto snap = snapshot();
  return internal::rowsOf(snap->state, collection).Stamp();
}

namespace internal {

// Menu rows come by sort number and then oldest first; other collections come newest first. The
// rows are taken by value so that they can be moved into the result instead of copied.
std::vector<Item> inItemsOrder(std::string_view collection, std::vector<Item> rows) {
  if (collection == kMenuCollection) {
    struct Key {
      bool has_sort;
      int64_t sort;
    };
    std::vector<Key> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // Sort values are parsed once per row here rather than in every comparison. The text "1"
      // counts as a number, while "x" counts as none.
      StoreInteger n = storeInteger(storeField(rows[i].Values(), "sort"));
      keys[i] = {n.valid, n.value};
    }
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      // Rows with a number precede rows without one. Sort values 2, none, 1, "1" and "x", in order
      // of creation, come out as 1, "1", 2, none, "x".
      if (keys[a].has_sort != keys[b].has_sort) return keys[a].has_sort;
      if (keys[a].has_sort && keys[a].sort != keys[b].sort) return keys[a].sort < keys[b].sort;
      return rows[a].created_at < rows[b].created_at;
    });
    std::vector<datastore::Item> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(std::move(rows[i]));
    return sorted;
  }
  // Rows are appended in time order, so the usual case is a list in
  // ascending order: newest first is then the groups of equal times in
  // reverse, each group keeping its stored order.
  const bool ascending =
      std::is_sorted(rows.begin(), rows.end(),
                     [](const datastore::Item& a, const datastore::Item& b) { return a.created_at < b.created_at; });
  std::vector<datastore::Item> sorted;
  sorted.reserve(rows.size());
  if (ascending) {
    // With times 1, 2, 2, 3 at positions 0 to 3 the groups are [3,4), [1,3) and [0,1). The row of
    // time 3 comes first, then both rows of time 2 in stored order, then the row of time 1.
    size_t end = rows.size();
    while (end > 0) {
      size_t begin = end - 1;
      while (begin > 0 && rows[begin - 1].created_at == rows[end - 1].created_at) --begin;
      for (size_t i = begin; i < end; ++i) sorted.push_back(std::move(rows[i]));
      end = begin;
    }
    return sorted;
  }
  // Reached when the stored times step backwards somewhere. The sort is stable, so rows of equal
  // time keep their stored order here too and both paths follow the same rule.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].created_at > rows[b].created_at; });
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

}  // namespace internal

// A missing collection and a missing id both give nullopt. The row is copied out while the
// snapshot is still held.
std::optional<Item> Store::Item(std::string_view collection, std::string_view id) const {
  DATASTORE_ENTRY();
  const auto snap = snapshot();
  const auto& rows = internal::rowsOf(snap->state, collection);
  if (auto i = internal::rowIndex(rows, id)) return rows[*i];
  return std::nullopt;
}

// An empty id creates a row; any other id must exist, and an unknown one gives NotFound instead of
// a new row. An edit replaces the values whole, apart from the fields that the rules below carry
// over.
base::Result<Item> Store::UpsertItem(std::string_view collection, std::string_view id_in, const json& values,
                                     const UpsertCheck& check) {
  DATASTORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty()) return base::Fail("module 不能为空", base::ErrorKind::InvalidArgument);
  const std::string id(id_in);
  auto copied = cloneMap(values);
  if (!copied) return base::Fail(copied.error());
  json next_values = std::move(*copied);
  const base::SystemTime moment = now();

  WriterLock lock(this);
  const Rows& rows = internal::rowsOf(committedLocked(), name);
  // The check runs under the same lock as the write, so what it reads from the collections still
  // holds at the commit. It sees the caller's values before goods rules and carried fields are
  // applied.
  if (check) {
    const State& committed = committedLocked();
    CommittedRows reader = [&committed](std::string_view c) -> const Rows& {
      return internal::rowsOf(committed, c);
    };
    base::Status st;
    {
      internal::CallbackScope scope;
      st = check(reader, next_values);
    }
    if (!st) return base::Fail(st.error());
  }

  if (id.empty()) {
    // Done under the lock, so two simultaneous creations can't be given the same display number.
    if (name == kGoodsCollection) applyGoodsRules(next_values, &rows, nullptr);
    auto new_id = newIDLocked();
    if (!new_id) return base::Fail(new_id.error());
    datastore::Item row = internal::newRow(std::move(*new_id), name, share(std::move(next_values)), moment);
    State next = committedLocked();
    // operator[] creates the collection when this is its first row. The row is copied in because
    // it is also the return value.
    next.items[name].push_back(row);
    appendLogLocked(next, "新增记录", name, share(json{{"id", row.id}}));
    if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
    return row;
  }

  const std::optional<size_t> index = internal::rowIndex(rows, id);
  if (!index) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  // stored and old_values refer to the committed row, so everything needed from them is read
  // before the commit below.
  const datastore::Item& stored = rows[*index];
  const json& old_values = stored.Values();
  if (name == kGoodsCollection) applyGoodsRules(next_values, &rows, &stored);
  // Applies to every collection. A value sent by the caller wins over the stored one.
  for (const char* key : {"source", "source_key"}) {
    if (!next_values.contains(key) && old_values.contains(key)) next_values[key] = old_values.at(key);
  }
  if (name == kMenuCollection) {
    const json& source = storeField(old_values, "source");
    // The stored source decides, so the rule applies even when the edit sends a different one.
    if (source.is_string() && source.get_ref<const std::string&>() == "legacy-global-menu") {
      internal::CallbackScope scope;
      if (menu_customized_) {
        menu_customized_(old_values, next_values);
      } else {
        fallbackCustomizedRule(old_values, next_values);
      }
    }
  }
  return replaceRowLocked(name, *index, share(std::move(next_values)), moment, "编辑记录", share(json{{"id", id}}));
}

// The answer of the function replaces the values whole. Unlike in UpsertItem, neither the goods
// rules nor the carried source fields are applied, so the function must return whatever has to
// survive.
base::Result<Item> Store::UpdateItem(std::string_view collection, std::string_view id, const ValueUpdate& update) {
  DATASTORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !update) return base::Fail("module 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  const Rows& rows = internal::rowsOf(committedLocked(), name);
  const std::optional<size_t> index = internal::rowIndex(rows, id);
  if (!index) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  base::Result<std::optional<json>> answer;
  {
    internal::CallbackScope scope;
    answer = update(rows[*index].Values());
  }
  if (!answer) return base::Fail(answer.error());
  // "No change" returns the row as stored, with its old updated_at and without a save.
  if (!*answer) return rows[*index];
  auto values = sharedCopy(**answer);
  if (!values) return base::Fail(values.error());
  return replaceRowLocked(name, *index, std::move(*values), now(), "编辑记录",
                          share(json{{"id", std::string(id)}}));
}

// Needs the writers' lock held since index was looked up, because the index is only right for the
// current committed rows. Id and created_at stay as they are, and an empty action skips the audit
// entry.
base::Result<Item> Store::replaceRowLocked(const std::string& collection, size_t index, JsonPtr values,
                                           base::SystemTime moment, std::string_view action, JsonPtr detail) {
  State next = committedLocked();
  datastore::Item& row = next.items[collection].Mut(index);
  row.values = std::move(values);
  row.updated_at = moment;
  // Copied before next is moved into the commit, which ends the use of the reference row.
  datastore::Item result = row;
  if (!action.empty()) appendLogLocked(next, action, collection, std::move(detail));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return result;
}

base::Status Store::eraseRowLocked(const std::string& collection, size_t index, std::string_view action,
                                   JsonPtr detail) {
  State next = committedLocked();
  auto& rows = next.items[collection];
  // next is a copy of the state in which the index was found, so the position still names the same
  // row.
  rows.erase(index);
  appendLogLocked(next, action, collection, std::move(detail));
  return commitLocked(std::move(next));
}

base::Status Store::DeleteItem(std::string_view collection, std::string_view id) {
  DATASTORE_ENTRY();
  // Not trimmed, unlike in the other row writers: " x" does not find the collection "x".
  const std::string name = internal::clean(collection);
  WriterLock lock(this);
  const std::optional<size_t> index = internal::rowIndex(internal::rowsOf(committedLocked(), name), id);
  if (!index) return base::Fail("记录不存在", base::ErrorKind::NotFound);
  return eraseRowLocked(name, *index, "删除记录", share(json{{"id", std::string(id)}}));
}

base::Result<int> Store::UpdateItems(std::string_view collection, const ItemMutator& mutate) {
  return UpdateItemsIf(collection, nullptr, mutate);
}

base::Result<int> Store::UpdateItemsIf(std::string_view collection, const ItemsCheck& check,
                                       const ItemMutator& mutate) {
  DATASTORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !mutate) return base::Fail("module 和 mutate 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  // As in UpsertItem, the check and the edit share one hold of the lock. An error from the check
  // ends the call before mutate has seen a row.
  if (check) {
    const State& committed = committedLocked();
    CommittedRows reader = [&committed](std::string_view c) -> const Rows& {
      return internal::rowsOf(committed, c);
    };
    base::Status st;
    {
      internal::CallbackScope scope;
      st = check(reader);
    }
    if (!st) return base::Fail(st.error());
  }
  const base::SystemTime moment = now();
  const Rows& rows = internal::rowsOf(committedLocked(), name);
  // Collect every change first: a callback that throws leaves nothing half done.
  std::vector<std::pair<size_t, JsonPtr>> changes;
  for (size_t i = 0; i < rows.size(); ++i) {
    // mutate works on a copy. If it returns false the copy is dropped, even when it was altered.
    json copy = rows[i].Values();
    bool changed;
    {
      internal::CallbackScope scope;
      changed = mutate(copy);
    }
    if (!changed) continue;
    auto checked = cloneMap(copy);
    if (!checked) return base::Fail(checked.error());
    changes.emplace_back(i, share(std::move(*checked)));
  }
  if (changes.empty()) return 0;
  State next = committedLocked();
  auto& next_rows = next.items[name];
  for (auto& [i, values] : changes) {
    // No row is added or removed between the two loops, so the collected positions fit the copied
    // rows.
    datastore::Item& row = next_rows.Mut(i);
    row.values = std::move(values);
    row.updated_at = moment;
  }
  const int count = static_cast<int>(changes.size());
  appendLogLocked(next, "批量更新记录", name, share(countDetail("count", count)));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return count;
}

base::Result<int> Store::DeleteItems(std::string_view collection, const ItemMatcher& match) {
  DATASTORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !match) return base::Fail("module 和 match 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  int removed = 0;
  // The matcher runs on the committed rows before the state is copied, so a call that matches
  // nothing returns without a copy or a save.
  Rows kept = internal::keepUnmatched(internal::rowsOf(committedLocked(), name), match, &removed);
  if (removed == 0) return 0;
  State next = committedLocked();
  next.items[name] = std::move(kept);
  appendLogLocked(next, "批量删除记录", name, share(countDetail("count", removed)));
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return removed;
}

base::Status Store::ReplaceItems(std::string_view collection, const ItemsRewrite& rewrite) {
  DATASTORE_ENTRY();
  const std::string name = trimmed(collection);
  if (name.empty() || !rewrite) return base::Fail("module 和 rewrite 不能为空", base::ErrorKind::InvalidArgument);
  WriterLock lock(this);
  base::Result<std::optional<ItemsReplacement>> out;
  {
    internal::CallbackScope scope;
    // The rewrite gets the rows in stored order, not in the order of Items. The id source calls a
    // method that needs the write lock, so it may be used only during this call.
    out = rewrite(internal::rowsOf(committedLocked(), name).ToVector(), now(),
                  [this]() REQUIRES(write_mu_) { return newIDLocked(); });
  }
  if (!out) return base::Fail(out.error());
  if (!*out) return base::Ok();
  State next = committedLocked();
  // The rows are stored as returned, so the rewrite has to set id, module and times of new rows
  // itself. Rows and log entries go into one commit, and an empty log list leaves no audit entry.
  next.items[name] = std::move((*out)->rows);
  for (auto& [action, detail] : (*out)->logs) appendLogLocked(next, action, name, std::move(detail));
  return commitLocked(std::move(next));
}

// ---- audit log ----

std::vector<OperationLog> Store::Logs(int limit) const {
  DATASTORE_ENTRY();
  // A limit outside 1 to 500 is not clamped but becomes 100, so 501 returns fewer entries than 500
  // can.
  if (limit < 1 || limit > 500) limit = 100;
  const auto snap = snapshot();
  const auto& logs = snap->state.logs;
  const size_t n = std::min(static_cast<size_t>(limit), logs.size());
  std::vector<OperationLog> out;
  out.reserve(n);
  // New entries stand at the end, so reading backwards gives newest first: with 3 entries and a
  // limit of 2 the positions read are 2 and 1.
  for (size_t i = 0; i < n; ++i) out.push_back(logs[logs.size() - 1 - i]);
  return out;
}

base::Status Store::AppendOperationLog(std::string_view action, std::string_view module, const json& detail) {
  DATASTORE_ENTRY();
  auto copy = cloneMap(detail);
  if (!copy) return base::Fail(copy.error());
  // An absent detail is an empty one (which the file leaves out).
  JsonPtr shared = copy->empty() ? internal::emptyObject() : share(std::move(*copy));
  WriterLock lock(this);
  State next = committedLocked();
  appendLogLocked(next, action, module, std::move(shared));
  return commitLocked(std::move(next));
}

}  // namespace datastore
