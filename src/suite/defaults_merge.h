// Merging the default commands, prompts and menus into the data store without
// losing the operator's work: retired rows go, rows that earlier defaults
// left behind are repaired, missing defaults are added (a deleted default
// comes back), and one audit entry plus one save record a merge that changed
// something. A merge that finds nothing to do changes nothing.
//
// The merge cores below are pure: they take a collection's rows and return
// the rows it should hold. EnsureDefaultGlobalCommands and the functions
// beside it run them on the store's committed rows through
// Store::ReplaceItems, which installs the result in one save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "datastore/store.h"

namespace suite {

// The outcome of one merge core.
struct DefaultsMerge {
  std::vector<datastore::Item> rows;  // the collection after the merge
  // Audit detail: every count of the collection, keys in byte order.
  std::vector<std::pair<std::string, int64_t>> counts;
  int added = 0;
  // Set when drawing a row id failed; rows and counts are then meaningless
  // and nothing may be installed.
  std::optional<base::Error> error;

  // True when any count is above 0.
  bool Changed() const;
  // The audit entry's detail object.
  nlohmann::json Detail() const;
};

using datastore::RowIdSource;

// The merge of "command-customization" (retired commands, permission
// repairs, missing defaults). `defaults` is DefaultGlobalCommands().
DefaultsMerge mergeDefaultCommandRows(const std::vector<datastore::Item>& stored,
                                      const std::vector<nlohmann::json>& defaults, base::SystemTime now,
                                      const RowIdSource& new_id);
// The merge of "prompt-customization" (retired prompts, display form of the
// variables, the older "签到" texts, missing defaults).
DefaultsMerge mergeDefaultPromptRows(const std::vector<datastore::Item>& stored,
                                     const std::vector<nlohmann::json>& defaults, base::SystemTime now,
                                     const RowIdSource& new_id);
// The merge of "menu-management" (retired menus, stale menus, root menu,
// question-and-answer, self-recall and shop repairs, display form, legacy
// sorts, menu_mode, missing defaults).
DefaultsMerge mergeDefaultMenuRows(const std::vector<datastore::Item>& stored,
                                   const std::vector<nlohmann::json>& defaults, base::SystemTime now,
                                   const RowIdSource& new_id);

// Each merges the built-in defaults into its collection; returns the number
// of rows added and the save's status (nothing saved when nothing changed).
// Thread-safe, as the store.
std::pair<int, base::Status> EnsureDefaultGlobalCommands(datastore::Store& store);
std::pair<int, base::Status> EnsureDefaultGlobalPrompts(datastore::Store& store);
std::pair<int, base::Status> EnsureDefaultGlobalMenus(datastore::Store& store);
// Replace every row of the collection with the built-in defaults in one
// save (all or nothing); returns the number of default rows written.
std::pair<int, base::Status> ResetDefaultGlobalCommands(datastore::Store& store);
std::pair<int, base::Status> ResetDefaultGlobalPrompts(datastore::Store& store);
// The default a stored menu row stands for (a fresh copy).
std::optional<nlohmann::json> DefaultGlobalMenuForItem(const datastore::Store& store, std::string_view id);

// The default menu that a stored menu row stands for: the first default whose
// source_key, command or name equals the row's (trimmed, non-empty) one.
std::optional<nlohmann::json> defaultGlobalMenuForValues(const nlohmann::json& values);

// The `customized` rule for an edit of a default-marked menu row: a new
// response equal to the default's removes the mark, any other response sets
// it; without a new response the stored mark is carried over. Pass it as
// StoreOptions::menu_customized.
void applyMenuCustomizedRule(const nlohmann::json& stored_values, nlohmann::json& new_values);

}  // namespace suite
