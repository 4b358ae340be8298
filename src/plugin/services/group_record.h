// The group record ("group-authorizations"): whether a bot manages a group,
// the group's owner and deputies, and the per-bot group configuration; the
// switch commands 开启群管 / 关闭群管; and the effective settings of one
// feature module for one bot and group (global settings or defaults with the
// record's overrides laid over them).
//
// Every change of a record goes through updateGroupRecord, the atomic
// read-modify-write of one row (datastore::Store::UpdateItem): the change is
// computed from the record as committed, under the store's writer lock, so
// two events that change one record at once both survive.
//
// Thread-safe; no lock of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "datastore/store.h"
#include "sdk/lists.h"

#include "plugin/fwd.h"

namespace plugin::services {

inline constexpr std::string_view kGroupAuthorizations = "group-authorizations";
inline constexpr std::string_view kSelfRecallModule = "self-recall";
inline constexpr int kMemberRoleMappingVersion = 2;

// Whether this bot manages the group (always true without a data store).
bool suiteGroupEnabled(Manager& m, std::string_view self_id, std::string_view group_id);
// The commands 开启群管 and 关闭群管; true when it took the message.
bool handleGroupManagementToggle(Manager& m, EventContext& ctx, const sdk::Event& ev);

// The record of a group: the first row whose group_id reads as exactly
// group_id. Nothing without a store or with a blank number.
std::optional<datastore::Item> groupAuthorization(Manager& m, std::string_view group_id);
bool runtimeAccountGroupEnabled(const nlohmann::json& values, std::string_view self_id);
// The configuration in force for the bot (a copy), or nullopt.
std::optional<nlohmann::json> runtimeAccountGroupSettings(const nlohmann::json& values, std::string_view self_id);
void setRuntimeAccountGroupEnabled(nlohmann::json& values, std::string_view self_id, bool on);
// A deep copy holding only the record's own keys.
nlohmann::json groupAuthorizationValues(const nlohmann::json& values);
// A deep copy through JSON text (numbers become doubles); non-objects give {}.
nlohmann::json cloneRuntimeObject(const nlohmann::json& value);
// Owner (empty when the list names none) and deputies of a member list.
std::pair<std::string, std::vector<std::string>> groupAuthorityMembers(const std::vector<sdk::Member>& members);

// The atomic update of one record: change receives a private copy of the
// committed values reduced to the record's keys, and answers whether it
// changed them (false: nothing written) or an error (nothing written).
using RecordChange = std::function<base::Result<bool>(nlohmann::json& values)>;
base::Result<datastore::Item> updateGroupRecord(Manager& m, std::string_view row_id, const RecordChange& change);

// The switch commands on a command word resolved by the caller.
struct ToggleCommand {
  std::string Canonical;  // "开启群管" or "关闭群管"
  std::string Trigger;    // as typed
  std::string Arguments;  // trimmed
};
// Always answers (true), as far as the sender may use the command.
bool applyGroupManagementToggle(Manager& m, EventContext& ctx, const sdk::Event& ev, const ToggleCommand& cmd);

// ---- effective module settings ----

// Global settings (or the module's defaults when none are stored; never for
// self-recall) with this bot's overrides of the group record laid over them.
nlohmann::json groupModuleSettingsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                      std::string_view module);
// The same, shared and read only: kept while the module's global settings
// document and the group's record stay the same values in the store.
std::shared_ptr<const nlohmann::json> sharedModuleSettingsFor(Manager& m, std::string_view self_id,
                                                              std::string_view group_id, std::string_view module);
// Its two halves, for readers that hold the store's rows already: the global
// settings (store may be null), and those with the overrides of a group
// record's values laid over them (record may be null: no record).
nlohmann::json moduleGlobalSettings(const datastore::Store* store, std::string_view module);
nlohmann::json moduleSettingsOverRecord(nlohmann::json globals, const nlohmann::json* record,
                                        std::string_view self_id, std::string_view module);
// edit changes the module's override object in place; it runs under the
// store's writer lock and must call nothing. "当前群尚未初始化" without a
// record or store.
using ModuleEdit = std::function<void(nlohmann::json& overrides)>;
base::Status updateGroupModuleSettingsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                          std::string_view module, const ModuleEdit& edit);
nlohmann::json globalGroupConfigurationSnapshot(Manager& m, const nlohmann::json& present);
void syncGroupConfigurationCompatibility(nlohmann::json& configuration, const nlohmann::json& modules);

}  // namespace plugin::services
