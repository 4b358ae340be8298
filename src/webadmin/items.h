// The rules of the console's row editing: the task forms (daily times,
// intervals, display names), the strict scope test, and the checks a row of
// each table passes before it is written. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "datastore/store.h"

namespace webadmin {

// An integer as it is, a floating-point number cut toward zero; anything
// else (texts included) 0.
int64_t intValue(const nlohmann::json& v);
// "每 %d 秒" for interval tasks; otherwise the trimmed schedule, after
// "全体禁言 " / "全体解禁 " for the whole-group mute types.
std::string scheduledWebItemName(const nlohmann::json& values);
// "8时16分" or "08:16" -> "08:16"; any two decimal parts ("008:16", "+8:16").
base::Result<std::string> normalizeWebDailyClock(std::string_view text);
// "1时30分" or "01:30" -> 5400.
base::Result<int64_t> webIntervalSeconds(std::string_view text);
// The display form of a stored task row (an item as ItemJSON writes it).
nlohmann::json normalizeScheduledWebItem(const datastore::Item& row);
// The row names exactly this bot and lists this group.
bool strictScopedItemMatchesContext(const nlohmann::json& values, std::string_view bot, std::string_view group);

// The selected scope of a feature row.
struct RowScope {
  std::string bot;
  std::string group;  // "__global__" for the bot's global scope
  bool global = false;
  // The bot's "advertising" override mute_minutes of the group (0: none).
  int64_t override_mute_minutes = 0;
};

// A refusal: the HTTP status and the text.
struct RowError {
  int status = 400;
  std::string message;
};

// The values a scoped row is written with, built from the body's fields of
// the module; the checks that need no stored rows. On success names the
// collection to write.
std::optional<RowError> buildScopedRow(std::string_view module, const nlohmann::json& body, const RowScope& scope,
                                       bool edit, nlohmann::json& values, std::string& collection);
// The checks against the stored rows (edited row in scope, duplicates), run
// under the store's write lock; may adjust values (the carried mute_seconds).
// A refusal is an error whose kind gives the status: NotFound 404,
// AlreadyExists 409, anything else 400.
base::Status checkScopedRow(std::string_view module, const datastore::CommittedRows& rows, std::string_view id,
                            const RowScope& scope, const std::string& collection, nlohmann::json& values);

// Menu, command and prompt rows: the columns kept and `scope` "全局";
// the checks that need no stored rows.
std::optional<RowError> buildGlobalTableRow(std::string_view module, const std::vector<std::string>& columns,
                                            const nlohmann::json& body, nlohmann::json& values);
// Their conflict checks against the stored rows (under the write lock).
base::Status checkGlobalTableRow(std::string_view module, const datastore::CommittedRows& rows, std::string_view id,
                                 const nlohmann::json& values);

// The status of a check's refusal.
int rowErrorStatus(const base::Error& err);

}  // namespace webadmin
