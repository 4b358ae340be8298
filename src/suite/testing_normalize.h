// Test helpers for the normalisation and migration tests: documents built
// from JSON and read back as JSON.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/store_state.h"

namespace suite::testing {

using nlohmann::json;

inline datastore::JsonPtr shared(json v) { return std::make_shared<const json>(std::move(v)); }

inline datastore::Item row(json values, std::string id = "", std::string module = "") {
  datastore::Item r;
  r.id = std::move(id);
  r.module = std::move(module);
  r.values = shared(std::move(values));
  return r;
}

// A document from {"settings": {...}, "items": {name: [values...]}}; rows get
// ids "r0", "r1", ... and their collection as module.
inline datastore::State stateFrom(const json& doc) {
  datastore::State s;
  if (auto it = doc.find("settings"); it != doc.end()) {
    for (const auto& [key, v] : it->items()) s.settings[key] = shared(v);
  }
  if (auto it = doc.find("items"); it != doc.end()) {
    for (const auto& [name, rows] : it->items()) {
      auto& list = s.items[name];
      for (const auto& v : rows) list.push_back(row(v, "r" + std::to_string(list.size()), name));
    }
  }
  return s;
}

inline json settingsOf(const datastore::State& s, const std::string& key) {
  auto it = s.settings.find(key);
  if (it == s.settings.end() || !it->second) return nullptr;
  return *it->second.Doc();
}

// The values of a collection's rows, in stored order (null when absent).
inline json rowsJSON(const datastore::State& s, const std::string& name) {
  auto it = s.items.find(name);
  if (it == s.items.end()) return nullptr;
  json out = json::array();
  for (const auto& r : it->second) out.push_back(r.values ? *r.values : json());
  return out;
}

// Everything of a document that the file holds, for comparisons.
inline json documentJSON(const datastore::State& s) {
  json doc = json::object();
  for (const auto& [key, v] : s.settings) doc["settings"][key] = v ? *v.Doc() : json();
  for (const auto& [name, rows] : s.items) {
    json list = json::array();
    for (const auto& r : rows)
      list.push_back({{"id", r.id}, {"module", r.module}, {"values", r.values ? *r.values : json()}});
    doc["items"][name] = list;
  }
  for (const auto& e : s.logs) doc["logs"].push_back(e.module);
  for (const auto& [name, flag] : s.migrations) doc["migrations"][name] = flag;
  return doc;
}

}  // namespace suite::testing
