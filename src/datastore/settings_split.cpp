/*
 * Holds a settings document as a base object plus one sorted entry map for each large object
 * member, and turns it back into plain JSON. Where a function puts a name among the split members
 * it also erases it from the base, because wholeSettings lets the split copy win. Inputs stay as
 * they were: results are built from copies whose entry maps share chunks with the old value.
 * settingsChange and applySettingsChange are a pair, the second rebuilding from the same old value
 * what the first cut down.
 */
#include "datastore/settings_split.h"

#include <memory>
#include <utility>

#include "datastore/store_internal.h"

namespace datastore {

JsonPtr SettingsValue::Doc() const {
  if (!split_) return base_;
  // A split value is assembled anew on each call, so two calls give different pointers; an unsplit
  // one hands out its own base.
  return internal::share(internal::wholeSettings(*this));
}

namespace internal {

namespace {

using Entry = SplitEntries::value_type;

// The entries of an object, moved out of it.
SplitEntries entriesFrom(json obj) {
  std::vector<Entry> entries;
  entries.reserve(obj.size());
  // The keys come out in order because json's object type is a sorted map, which is what
  // FromSorted needs.
  for (auto& [k, v] : obj.get_ref<json::object_t&>()) entries.emplace_back(k, std::move(v));
  return SplitEntries::FromSorted(std::move(entries));
}

// old changed to hold exactly obj's entries; chunks without a change stay
// shared with old.
SplitEntries rebase(const SplitEntries& old, json obj) {
  SplitEntries next = old;
  auto& o = obj.get_ref<json::object_t&>();
  std::vector<std::string> gone;
  auto it = o.begin();
  // Walks both sorted sequences once. With old {a:1, b:2, d:4} and obj {a:1, c:3, d:5}, a is left
  // alone, b goes to gone, c is inserted on reaching d, and d is overwritten.
  for (const auto& [k, v] : old) {
    for (; it != o.end() && it->first < k; ++it) next[it->first] = std::move(it->second);
    if (it != o.end() && it->first == k) {
      // Writing an equal value would still copy its chunk, so it is compared first. Numbers
      // compare by value: 1 against 1.0 is no change.
      if (!(it->second == v)) next[k] = std::move(it->second);
      ++it;
    } else {
      gone.push_back(k);
    }
  }
  for (; it != o.end(); ++it) next[it->first] = std::move(it->second);
  for (const auto& k : gone) next.erase(k);
  return next;
}

// The pointer leads into v's own members, so it must not outlive them. Null means either that v is
// not split or that it lacks the name.
const SplitEntries* splitMember(const SettingsValue& v, std::string_view name) {
  if (!v.Split()) return nullptr;
  auto it = v.Split()->members.find(name);
  return it == v.Split()->members.end() ? nullptr : &it->second;
}

// A member's entries, held apart or not; none when it is absent or not an
// object.
SplitEntries memberEntries(const SettingsValue& v, const std::string& name) {
  if (const SplitEntries* split = splitMember(v, name)) return *split;
  if (v.Base() && v.Base()->is_object()) {
    auto it = v.Base()->find(name);
    // The by-value parameter copies *it, so moving entries out does not empty v's base.
    if (it != v.Base()->end() && it->is_object()) return entriesFrom(*it);
  }
  return {};
}

}  // namespace

SettingsValue holdSettings(json doc, const SettingsValue& old) {
  if (!doc.is_object()) return share(std::move(doc));
  std::shared_ptr<SplitMembers> split;
  auto& obj = doc.get_ref<json::object_t&>();
  for (auto it = obj.begin(); it != obj.end();) {
    // 511 entries stay in the base, 512 are moved out. The new size decides alone: a member that
    // shrank below the limit returns to the base even if old held it apart.
    if (!it->second.is_object() || it->second.size() < kSplitMinEntries) {
      ++it;
      continue;
    }
    if (!split) split = std::make_shared<SplitMembers>();
    const SplitEntries* before = splitMember(old, it->first);
    split->members.emplace(it->first,
                           before ? rebase(*before, std::move(it->second)) : entriesFrom(std::move(it->second)));
    it = obj.erase(it);
  }
  if (!split) return share(std::move(doc));
  return SettingsValue(share(std::move(doc)), std::move(split));
}

json wholeSettings(const SettingsValue& v) {
  // A null or scalar base reads as an empty object.
  json out = v.Base() && v.Base()->is_object() ? *v.Base() : json::object();
  if (!v.Split()) return out;
  auto& obj = out.get_ref<json::object_t&>();
  for (const auto& [name, entries] : v.Split()->members) {
    json member = json::object();
    auto& m = member.get_ref<json::object_t&>();
    for (const auto& [k, e] : entries) m.emplace_hint(m.end(), k, e);
    obj.insert_or_assign(name, std::move(member));
  }
  return out;
}

SettingsValue patchSettings(const SettingsValue& old, const std::string& member, const json& put,
                            const std::vector<std::string>& removed, const json& fields) {
  json base = old.Base() && old.Base()->is_object() ? *old.Base() : json::object();
  SplitEntries entries = memberEntries(old, member);
  base.erase(member);
  auto split = old.Split() ? std::make_shared<SplitMembers>(*old.Split()) : std::make_shared<SplitMembers>();
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      if (k == member) continue;
      // Held where holdSettings would hold it: a copy held apart would
      // otherwise stand over the new value in the base.
      if (v.is_object() && v.size() >= kSplitMinEntries) {
        const SplitEntries* before = splitMember(old, k);
        split->members.insert_or_assign(k, before ? rebase(*before, v) : entriesFrom(v));
        base.erase(k);
      } else {
        split->members.erase(k);
        base[k] = v;
      }
    }
  }
  // Erasing comes before setting, so a key in both removed and put ends up with put's value.
  for (const auto& k : removed) entries.erase(k);
  if (put.is_object()) {
    for (const auto& [k, v] : put.items()) entries[k] = v;
  }
  split->members.insert_or_assign(member, std::move(entries));
  return SettingsValue(share(std::move(base)), std::move(split));
}

SettingsValue settingsChange(const SettingsValue& before, const SettingsValue& after, json* removed) {
  *removed = json::object();
  if (!after.Split() || !before.Split()) return after;
  auto parts = std::make_shared<SplitMembers>();
  for (const auto& [name, entries] : after.Split()->members) {
    const SplitEntries* old = splitMember(before, name);
    // A member that before did not hold apart goes in with all its entries and stays out of
    // *removed, so the replay takes it as it is.
    if (old == nullptr) {
      parts->members.emplace(name, entries);
      continue;
    }
    std::vector<Entry> put;
    json gone = json::array();
    // From {a:1, b:2} to {a:1, c:3}, put gets c and gone gets b. An empty gone is recorded too:
    // the name in *removed is what tells the replay to start from old's entries.
    SplitEntries::Diff(
        *old, entries, [&](const std::string& k, const json& v) { put.emplace_back(k, v); },
        [&](const std::string& k) { gone.push_back(k); });
    parts->members.emplace(name, SplitEntries::FromSorted(std::move(put)));
    (*removed)[name] = std::move(gone);
  }
  if (removed->empty()) return after;
  return SettingsValue(after.Base(), std::move(parts));
}

base::Result<SettingsValue> applySettingsChange(const SettingsValue& old, const SettingsValue& change,
                                                const json& removed) {
  auto bad = [] { return base::Fail("日志记录格式无效", base::ErrorKind::Corrupt); };
  if (!removed.is_object()) return bad();
  // Starting from change's base, not old's, is what drops top-level members that the new revision
  // no longer has.
  json base = change.Base() && change.Base()->is_object() ? *change.Base() : json::object();
  auto split = change.Split() ? std::make_shared<SplitMembers>(*change.Split()) : std::make_shared<SplitMembers>();
  for (const auto& [name, gone] : removed.items()) {
    if (!gone.is_array()) return bad();
    SplitEntries entries = memberEntries(old, name);
    // A short list of put entries may sit in change's base as a plain object, so both places are
    // searched, and the name is then erased from the base.
    const SplitEntries put = memberEntries(change, name);
    base.erase(name);
    for (const auto& k : gone) {
      if (!k.is_string()) return bad();
      entries.erase(k.get_ref<const std::string&>());
    }
    for (const auto& [k, v] : put) entries[k] = v;
    split->members.insert_or_assign(name, std::move(entries));
  }
  if (split->members.empty()) return SettingsValue(share(std::move(base)));
  return SettingsValue(share(std::move(base)), std::move(split));
}

}  // namespace internal
}  // namespace datastore
