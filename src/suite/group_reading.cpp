/*
 * Reads group records and bot-scoped rows as JSON and answers whether a bot is switched on in a
 * group, which module settings apply to it, and whether a row belongs to it. The switch test tries
 * the bot's own entry, then the entries of other bots, then the record as a whole. Module settings
 * come in two steps: ModuleGlobalSettings yields the base object, and ModuleSettingsOverRecord
 * lays the record's keys over it. Where a nested object is expected, a value of another type
 * counts as absent, so the next source is used.
 */
#include "suite/group_reading.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "datastore/values.h"
#include "suite/command_switch.h"
#include "suite/group_defaults.h"

namespace suite {

using datastore::Store;
using datastore::storeField;
using datastore::storeString;
using datastore::storeStrings;

namespace {

using nlohmann::json;

constexpr std::string_view kSelfRecallModule = "self-recall";

// The pointer aims into values, so it is good only while that object lives and is not changed.
const json* objectAt(const json& values, std::string_view key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  return it != values.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

bool BotGroupSwitchOn(const json& record, std::string_view bot) {
  bot = base::TrimSpace(bot);
  if (const json* accounts = objectAt(record, "account_group_settings")) {
    if (!bot.empty()) {
      if (const json* own = objectAt(*accounts, bot); own != nullptr && own->contains("enabled")) {
        return SwitchValueOn(own->at("enabled"));
      }
    }
    // Reached only when this bot has no switch of its own. The value of the other entry's key is
    // not read: 10002 with enabled false also turns 10001 off.
    for (const auto& [_, entry] : accounts->items()) {
      if (entry.is_object() && entry.contains("enabled")) return false;
    }
  }
  return RowSwitchedOn(record);
}

bool GroupInitialized(const json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("initialized");
  return it != record.end() && SwitchValueOn(*it);
}

bool GroupManagedByBot(const json& record, std::string_view bot) {
  return RowSwitchedOn(record) && BotGroupSwitchOn(record, bot);
}

const json* BotGroupConfiguration(const json& record, std::string_view bot) {
  bot = base::TrimSpace(bot);
  // An own entry replaces group_settings whole, even when it is empty or has no modules; the two
  // are never merged.
  if (const json* accounts = objectAt(record, "account_group_settings"); accounts != nullptr && !bot.empty()) {
    if (const json* own = objectAt(*accounts, bot)) return own;
  }
  return objectAt(record, "group_settings");
}

json ModuleGlobalSettings(const Store* store, std::string_view module) {
  json out = json::object();
  if (store != nullptr && module != kSelfRecallModule) out = store->Settings(module);
  if (!out.is_object()) out = json::object();
  // An empty stored object counts as nothing stored. Self-recall always arrives here, because the
  // store is skipped for it.
  if (out.empty()) {
    // Built once: this runs for every message a group's rules look at.
    static const json kDefaults = DefaultFeatureModuleSettings();
    if (const json* d = objectAt(kDefaults, module)) out = *d;
  }
  return out;
}

json ModuleSettingsOverRecord(json globals, const json* record, std::string_view bot, std::string_view module) {
  if (record == nullptr) return globals;
  const json* config = BotGroupConfiguration(*record, bot);
  if (config == nullptr) return globals;
  const json* modules = objectAt(*config, "modules");
  const json* entry = modules != nullptr ? objectAt(*modules, module) : nullptr;
  if (entry == nullptr) return globals;
  // The overlay is one level deep: a nested object or a null in the record replaces the whole
  // global value of that key.
  for (const auto& [key, value] : entry->items()) {
    // The group record cannot change this key for self-recall; the value in globals stays.
    if (module == kSelfRecallModule && key == "global_enabled") continue;
    globals[key] = value;
  }
  return globals;
}

std::string RowAccount(const json& values) { return storeString(storeField(values, "self_id")); }

bool RowAccountMatches(const json& values, std::string_view bot) { return RowAccount(values) == base::TrimSpace(bot); }

bool RowGroupsHold(const json& values, std::string_view group) {
  if (base::TrimSpace(group).empty()) return false;
  // Only the blank test above trims the group; the comparison takes it as passed.
  for (const std::string& g : storeStrings(storeField(values, "groups"))) {
    if (g == group) return true;
  }
  return false;
}

}  // namespace suite
