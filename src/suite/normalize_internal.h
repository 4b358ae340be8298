// Helpers shared by the start-up normalisation and the legacy migrations.
// Not for use outside them: it pulls in <nlohmann/json.hpp>.
//
// The document's settings documents and row values are shared immutable
// values (JsonPtr). The migrations work on private copies and put a copy back
// only when they changed it, so untouched values keep being shared.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/settings_split.h"
#include "datastore/store.h"
#include "datastore/store_state.h"
#include "datastore/values.h"

namespace suite::migration {

using nlohmann::json;

// The text of obj[key] by the store's reader (missing gives "").
inline std::string textOf(const json& obj, std::string_view key) {
  return datastore::storeString(datastore::storeField(obj, key));
}

// The switch state of obj[key] by the store's switch test (missing is off).
inline bool isOn(const json& obj, std::string_view key) {
  return datastore::storeBool(datastore::storeField(obj, key));
}

// A row that names its bot and exactly one non-blank target group.
inline bool hasSingleScope(const json& values) {
  if (textOf(values, "self_id").empty()) return false;
  const std::vector<std::string> groups = datastore::storeStrings(datastore::storeField(values, "groups"));
  return groups.size() == 1 && !base::TrimSpace(groups.front()).empty();
}

inline bool has(const json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

inline bool isObjectAt(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object();
}

// Deletes obj[key]; true when it was there.
inline bool eraseKey(json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  obj.erase(it);
  return true;
}

// Stores text under key unless the stored value already reads as that text.
inline bool setTextUnlessEqual(json& obj, std::string_view key, std::string_view text) {
  if (textOf(obj, key) == text) return false;
  obj[std::string(key)] = std::string(text);
  return true;
}

// The object under key; a new empty one replaces a missing or non-object
// value. `created` tells whether that happened.
inline json& childObject(json& obj, std::string_view key, bool* created = nullptr) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_object()) {
    if (created) *created = false;
    return *it;
  }
  if (created) *created = true;
  json& slot = obj[std::string(key)];
  slot = json::object();
  return slot;
}

// Adds every member of defaults that obj lacks; true when one was added.
inline bool addMissing(json& obj, const json& defaults) {
  bool changed = false;
  for (const auto& [key, value] : defaults.items()) {
    if (obj.find(key) == obj.end()) {
      obj[key] = value;
      changed = true;
    }
  }
  return changed;
}

// Sets obj[key] to the boolean true unless it already is exactly that.
inline bool forceTrue(json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean() && it->get<bool>()) return false;
  obj[std::string(key)] = true;
  return true;
}

// Private, lazily made copies of settings documents. Changes reach the
// document only through Commit, and only for documents that differ from the
// stored ones (or are new).
class SettingsWork {
 public:
  explicit SettingsWork(datastore::State& state) : state_(state) {}
  SettingsWork(const SettingsWork&) = delete;
  SettingsWork& operator=(const SettingsWork&) = delete;

  // The working copy under key, or nullptr when nothing is stored there (a
  // null document counts as absent).
  json* Find(const std::string& key) {
    if (auto it = work_.find(key); it != work_.end()) return &it->second;
    auto st = state_.settings.find(key);
    if (st == state_.settings.end() || !st->second) return nullptr;
    const datastore::JsonPtr doc = st->second.Doc();
    if (!doc->is_object()) return nullptr;
    return &work_.emplace(key, *doc).first->second;
  }

  // The working copy under key, a new empty object when absent.
  json& Ensure(const std::string& key, bool* created = nullptr) {
    if (json* doc = Find(key)) {
      if (created) *created = false;
      return *doc;
    }
    if (created) *created = true;
    return work_.insert_or_assign(key, json::object()).first->second;
  }

  // Deletes the document; true when one was stored (null included).
  bool Erase(const std::string& key) {
    work_.erase(key);
    return state_.settings.erase(key) > 0;
  }

  void Commit() {
    for (auto& [key, doc] : work_) {
      auto st = state_.settings.find(key);
      if (st != state_.settings.end() && st->second && *st->second.Doc() == doc) continue;
      const datastore::SettingsValue old = st == state_.settings.end() ? datastore::SettingsValue() : st->second;
      state_.settings[key] = datastore::internal::holdSettings(std::move(doc), old);
    }
    work_.clear();
  }

 private:
  datastore::State& state_;
  std::map<std::string, json> work_;
};

// Runs fn on a private copy of the row's values (an empty object when the
// row has none, which is itself a change) and puts the copy in when anything
// changed.
inline bool editRow(datastore::Item& row, const std::function<bool(json&)>& fn) {
  const bool missing = !row.values || !row.values->is_object();
  json values = missing ? json::object() : *row.values;
  const bool changed = fn(values) || missing;
  if (changed) row.values = std::make_shared<const json>(std::move(values));
  return changed;
}

// The rows of a collection, or nullptr when it is not stored.
inline datastore::Rows* rowsOf(datastore::State& state, const std::string& collection) {
  auto it = state.items.find(collection);
  return it == state.items.end() ? nullptr : &it->second;
}

}  // namespace suite::migration
