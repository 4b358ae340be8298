// Which bot and which group a console page is about, and the small readings
// of group records the console pages share: a bot's settings of a group, its
// on/off switch, its module overrides, the group order and the deputy list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "datastore/store.h"
#include "webadmin/capabilities.h"

namespace webadmin {

inline constexpr std::string_view kGroupRecords = "group-authorizations";
inline constexpr std::string_view kGlobalScope = "__global__";
// The secret-store key of the join e-mail mailbox password.
inline constexpr std::string_view kJoinEmailPasswordKey = "join-email/password/global";

// The first value of a query parameter, percent-decoded ("+" is a blank).
std::string QueryValue(std::string_view query, std::string_view name);

// A row as the data store writes it: id, module, values, created_at,
// updated_at.
nlohmann::json ItemJSON(const datastore::Item& item);

// A JSON value in its default printed form (numbers shortest, with an
// exponent from one million up; texts as they are).
std::string printedValue(const nlohmann::json& v);

// 5 to 10 ASCII digits after trimming, not beginning with 0.
bool validConsoleNumber(std::string_view s);

std::pair<std::string, bool> normalizedDecimal(std::string_view s);
bool groupIDLess(std::string_view a, std::string_view b);

// The selected bot and the account summaries.
std::pair<std::string, std::vector<nlohmann::json>> selectFrameworkAccount(const std::vector<nlohmann::json>& accounts,
                                                                           std::string_view requested);

// Deep copy through the JSON text form: numbers come back as doubles; an
// absent or non-object value gives an empty object.
nlohmann::json cloneObject(const nlohmann::json& value);
nlohmann::json accountGroupSettings(const nlohmann::json& values, std::string_view bot);
bool accountGroupEnabled(const nlohmann::json& values, std::string_view bot);
void setAccountGroupSettings(nlohmann::json& values, std::string_view bot, const nlohmann::json& settings);
nlohmann::json accountGroupModuleOverride(const nlohmann::json& values, std::string_view bot, std::string_view module);
nlohmann::json defaultGroupAuthorization();
base::Result<std::vector<std::string>> normalizeQQList(const nlohmann::json& value, std::string_view owner);

// Scope tests of feature rows (values of a row).
bool itemMatchesSelfID(const nlohmann::json& values, std::string_view bot);
bool listItemMatchesGroup(const nlohmann::json& values, std::string_view group);
bool scopedOrQuarantinedItemMatchesContext(const nlohmann::json& values, std::string_view bot,
                                           std::string_view group);

// Group number -> record; of two records with one number the one created
// first wins.
std::map<std::string, datastore::Item> indexGroupRecords(const std::vector<datastore::Item>& rows);

struct FeatureContext {
  nlohmann::json context;  // accounts, selected_self_id, groups, selected_group_id
  bool found = false;      // a record exists for the selected group
  datastore::Item record;  // that record (an empty row otherwise)

  std::string Bot() const;
  std::string Group() const;
};

// Errors carry the texts the callers answer 503 with.
base::Result<FeatureContext> resolveFeatureContext(const base::ContextPtr& ctx, AccountController* accounts,
                                                   const datastore::Store& store, std::string_view requested_bot,
                                                   std::string_view requested_group);

}  // namespace webadmin
