// The one reading of a group record and of a bot-scoped row that the event
// handlers and the console share: whether a bot manages a group, the
// settings of one feature module in force for a bot in a group, and whether
// a row belongs to a bot and names a group. The bot decides what happens by
// these, so the console shows and checks by them too. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace datastore {
class Store;
}

namespace suite {

// The bot's own switch in a group record: the `enabled` of the bot's entry
// in `account_group_settings` when that entry has the key (the switch test
// of SwitchValueOn); off when only other bots' entries carry one; else the
// record-wide switch (RowSwitchedOn: a missing `enabled` is on).
bool BotGroupSwitchOn(const nlohmann::json& record, std::string_view bot);

// Whether the record is initialised: its `initialized` passes the switch
// test (SwitchValueOn); absent, or a record that is no object, is not.
bool GroupInitialized(const nlohmann::json& record);

// Whether the bot manages the group of this record: the record-wide
// `enabled` absent or on, and BotGroupSwitchOn.
bool GroupManagedByBot(const nlohmann::json& record, std::string_view bot);

// The configuration in force for the bot (its own entry in
// `account_group_settings`, else `group_settings`), or null; points into
// record.
const nlohmann::json* BotGroupConfiguration(const nlohmann::json& record, std::string_view bot);

// The global settings of a module (store may be null), or the module's
// defaults when none are stored; self-recall never reads global settings.
nlohmann::json ModuleGlobalSettings(const datastore::Store* store, std::string_view module);
// globals with the bot's overrides of the module in the record laid over
// them (record may be null: no record).
nlohmann::json ModuleSettingsOverRecord(nlohmann::json globals, const nlohmann::json* record, std::string_view bot,
                                        std::string_view module);

// The bot a row belongs to: its `self_id` read as text and trimmed.
std::string RowAccount(const nlohmann::json& values);
// The row's bot equals the bot, both trimmed (two empty ones match).
bool RowAccountMatches(const nlohmann::json& values, std::string_view bot);
// The group is not blank, and the row's `groups` (a list, or a text split
// at blanks, commas, semicolons and line feeds) is non-empty and holds it
// exactly.
bool RowGroupsHold(const nlohmann::json& values, std::string_view group);

}  // namespace suite
