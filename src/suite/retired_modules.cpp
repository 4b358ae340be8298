/*
 * Switches off leftover feature data in a stored document and moves old join tips into the join
 * switches where they can be placed. migrateRetiredGhostRuntimeLocked drives the run: it marks
 * settings documents and rows, commits the settings, marks the group records, then hands copies of
 * the record and tip lists to migrateLegacyTipsLocked. The marking functions share one pattern:
 * note that a key was on, turn it off, write status and reason, and report whether anything
 * differed. A second run must answer false, so each step leaves alone a value that is already as
 * wanted.
 */
#include "suite/retired_modules.h"

#include <map>
#include <set>
#include <tuple>

#include "base/text.h"
#include "suite/group_defaults.h"
#include "suite/normalize_internal.h"

namespace suite {

using datastore::Item;
using datastore::Rows;
using datastore::State;
using datastore::storeField;
using datastore::storeStrings;

using namespace migration;

namespace {

// Values for the status keys. The last two are also input: migrateLegacyTipsLocked reads them back
// from a tip's scope_status to see that an earlier run decided it.
constexpr std::string_view kRetired = "retired";
constexpr std::string_view kMigrated = "migrated";
constexpr std::string_view kQuarantined = "quarantined";

// Remembers that key was on before it is switched off.
bool rememberOn(json& values, std::string_view key, std::string_view memo) {
  // Has to run before the key is switched off, since the old state is read from the key itself. A
  // memo that is already on is left alone, and a later run that finds the key off does not erase
  // it.
  if (!isOn(values, key) || isOn(values, memo)) return false;
  values[std::string(memo)] = true;
  return true;
}

// Switches key off when it is absent or on.
bool switchOff(json& values, std::string_view key) {
  // A present value that reads as off keeps its stored form, such as the text "否", and counts as
  // no change. An absent key gets an explicit false.
  if (has(values, key) && !isOn(values, key)) return false;
  values[std::string(key)] = false;
  return true;
}

// Where an open tip would go, before the ambiguity checks.
struct TipTarget {
  std::string bot;
  std::string group;
  LegacyTipDestination destination;
};

// The first gap in bot, group or event ends the search with none, and the caller then puts the tip
// aside. Whether the group has a record and whether another tip wants the same switch is decided
// in migrateLegacyTipsLocked.
std::optional<TipTarget> tipTarget(const json& values) {
  TipTarget t;
  t.bot = textOf(values, "self_id");
  if (t.bot.empty()) return std::nullopt;
  auto group = uniqueLegacyTipGroup(values);
  if (!group) return std::nullopt;
  t.group = std::move(*group);
  auto destination = legacyTipDestinationFor(textOf(values, "event"));
  if (!destination) return std::nullopt;
  t.destination = std::move(*destination);
  return t;
}

using TipKey = std::tuple<std::string, std::string, std::string>;  // bot, group, switch key

// Built from the switch key, not the event text, so that synonyms collide: "join" and "入群" for one
// bot and group both give join_welcome.
TipKey keyOf(const TipTarget& t) { return {t.bot, t.group, t.destination.switch_key}; }

// Writes the tip's switch and text into the join switches of the bot inside
// one group record's values.
void placeTip(json& record, const TipTarget& target, const json& tip) {
  json& per_bot = childObject(record, "account_group_settings");
  auto entry_it = per_bot.find(target.bot);
  // An entry that is present but not an object is replaced too. An existing object is kept, so the
  // bot's other modules survive the move.
  if (entry_it == per_bot.end() || !entry_it->is_object()) {
    // A bot without its own entry starts from the group's configuration.
    per_bot[target.bot] =
        isObjectAt(record, "group_settings") ? record["group_settings"] : DefaultGroupConfiguration();
  }
  json& modules = childObject(per_bot[target.bot], "modules");
  // Defaults fill in only when the bot has no join switches yet; existing ones keep every key
  // except those the tip overwrites below.
  if (!isObjectAt(modules, kJoinSwitchesKey)) modules[std::string(kJoinSwitchesKey)] = DefaultJoinSwitchSettings();
  json& switches = modules[std::string(kJoinSwitchesKey)];
  // A tip without an enabled key counts as on. The value is stored as a plain boolean, so "否" in
  // the tip becomes false here.
  switches[target.destination.switch_key] = has(tip, "enabled") ? isOn(tip, "enabled") : true;
  if (auto content = tip.find("content"); content != tip.end()) {
    switches[target.destination.text_key] = *content;
  }
}

}  // namespace

bool retireGhostValues(json& values, std::string_view status, std::string_view reason) {
  if (!values.is_object()) return false;
  bool changed = false;
  // Separate statements, because a chain of || would stop at the first change and skip the
  // remaining steps. The memo comes first, as switchOff overwrites the state it records.
  if (rememberOn(values, "enabled", "retired_previous_enabled")) changed = true;
  if (switchOff(values, "enabled")) changed = true;
  if (setTextUnlessEqual(values, "scope_status", status)) changed = true;
  if (setTextUnlessEqual(values, "retired_reason", reason)) changed = true;
  return changed;
}

bool retireLegacySpeechRewards(json& points) {
  if (!points.is_object()) return false;
  // Any one of the four keys opens the gate, even speech_points alone; after that, absent enabled
  // and speech keys are written as false.
  if (!has(points, "enabled") && !has(points, "speech") && !has(points, "speech_points") &&
      !has(points, "transfer")) {
    return false;  // only current sign-in settings
  }
  bool changed = false;
  if (rememberOn(points, "enabled", "retired_previous_enabled")) changed = true;
  if (rememberOn(points, "speech", "retired_previous_speech")) changed = true;
  if (switchOff(points, "enabled")) changed = true;
  if (switchOff(points, "speech")) changed = true;
  // The status keys carry their own prefix because the same map also holds the current sign-in
  // settings, which stay in use.
  if (setTextUnlessEqual(points, "speech_reward_scope_status", kRetired)) changed = true;
  if (setTextUnlessEqual(points, "speech_reward_retired_reason", kRetiredSpeechPointsReason)) changed = true;
  // Unlike enabled and speech, an absent transfer key is not added, and no transfer marks are
  // written for it.
  if (has(points, "transfer")) {
    if (rememberOn(points, "transfer", "retired_previous_transfer")) changed = true;
    if (isOn(points, "transfer")) {
      points["transfer"] = false;
      changed = true;
    }
    if (setTextUnlessEqual(points, "transfer_scope_status", kRetired)) changed = true;
    if (setTextUnlessEqual(points, "transfer_retired_reason", kRetiredPointsTransferReason)) changed = true;
  }
  return changed;
}

bool retireLegacyTitleSelfApply(json& titles) {
  // The type test has to come first, and a map without self_apply stays exactly as it was, so
  // ordinary title rows gain no marks.
  if (!titles.is_object() || !has(titles, "self_apply")) return false;
  bool changed = false;
  if (rememberOn(titles, "self_apply", "retired_previous_self_apply")) changed = true;
  if (isOn(titles, "self_apply")) {
    titles["self_apply"] = false;
    changed = true;
  }
  if (setTextUnlessEqual(titles, "self_apply_scope_status", kRetired)) changed = true;
  if (setTextUnlessEqual(titles, "self_apply_retired_reason", kRetiredTitleSelfApplyReason)) changed = true;
  return changed;
}

bool retireGhostModulesInGroupConfiguration(json& config) {
  if (!isObjectAt(config, "modules")) return false;
  json& modules = config["modules"];
  bool changed = false;
  for (auto module : kRetiredModules) {
    // Testing for an object first also keeps operator[] from inserting a null entry for a module
    // the configuration lacks. A module stored as something else, such as a string, is passed
    // over.
    if (isObjectAt(modules, module) &&
        retireGhostValues(modules[std::string(module)], kRetired, kRetiredModuleReason)) {
      changed = true;
    }
  }
  if (isObjectAt(modules, "points") && retireLegacySpeechRewards(modules["points"])) changed = true;
  if (isObjectAt(modules, "titles") && retireLegacyTitleSelfApply(modules["titles"])) changed = true;
  return changed;
}

bool retireGhostModulesInAuthorization(json& values) {
  if (!values.is_object()) return false;
  bool changed = false;
  if (isObjectAt(values, "group_settings") &&
      retireGhostModulesInGroupConfiguration(values["group_settings"])) {
    changed = true;
  }
  if (isObjectAt(values, "account_group_settings")) {
    // The loop binds config by reference, so each bot's configuration is edited in place; entries
    // that are not objects are skipped.
    for (auto& [bot, config] : values["account_group_settings"].items()) {
      if (config.is_object() && retireGhostModulesInGroupConfiguration(config)) changed = true;
    }
  }
  return changed;
}

std::optional<LegacyTipDestination> legacyTipDestinationFor(std::string_view event) {
  struct Row {
    std::initializer_list<std::string_view> events;
    std::string_view switch_key;
    std::string_view text_key;
  };
  static const Row kTable[] = {
      {{"join", "increase", "join_welcome", "入群", "入群欢迎"}, "join_welcome", "welcome_content"},
      {{"leave", "decrease", "leave_tip", "退群", "退群提示"}, "leave_tip", "leave_content"},
      {{"kick", "kick_tip", "被踢", "被踢提示"}, "kick_tip", "kick_content"},
      {{"admin_set", "admin_promote", "上管", "上管提示"}, "admin_set_tip", "admin_set_content"},
      {{"admin_unset", "admin_demote", "下管", "下管提示"}, "admin_unset_tip", "admin_unset_content"},
  };
  // The input is lower-cased and the table is not, so a new row needs lower-case event names to
  // match: " JOIN " becomes "join" and finds the first row.
  const std::string wanted = base::ToLower(base::TrimSpace(event));
  for (const auto& row : kTable) {
    for (auto e : row.events) {
      if (e == wanted) return LegacyTipDestination{std::string(row.switch_key), std::string(row.text_key)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> uniqueLegacyTipGroup(const json& values) {
  // The set merges repeats after trimming: groups [" 30001 ", ""] with group_id 30001 leaves one
  // entry, while 30001 and 30002 leave two and give none.
  std::set<std::string> groups;
  for (const auto& g : storeStrings(storeField(values, "groups"))) {
    auto t = base::TrimSpace(g);
    if (!t.empty()) groups.emplace(t);
  }
  if (auto id = textOf(values, "group_id"); !id.empty()) groups.insert(std::move(id));
  if (groups.size() != 1) return std::nullopt;
  return *groups.begin();
}

bool migrateLegacyTipsLocked(std::vector<Item>& records, std::vector<Item>& tips) {
  // Holds positions in records, which stay valid because the list is not resized here. Records
  // without a group_id cannot receive a tip and are left out.
  std::map<std::string, std::vector<size_t>> records_by_group;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string group = textOf(records[i].Values(), "group_id");
    if (!group.empty()) records_by_group[group].push_back(i);
  }

  // Open tips per bot, group and notice: two of them cannot both win.
  std::map<TipKey, int> open_tips;
  // Counting must finish before the first move; otherwise the first of two rival tips would be
  // placed before the second was seen.
  for (const Item& tip : tips) {
    if (!tip.values || !tip.values->is_object() || !textOf(*tip.values, "scope_status").empty()) continue;
    if (auto target = tipTarget(*tip.values)) ++open_tips[keyOf(*target)];
  }

  bool changed = false;
  for (Item& tip : tips) {
    const bool missing = !tip.values || !tip.values->is_object();
    // Works on a copy, because the row shares its values as const; the finished copy replaces them
    // at the end of the loop. Missing values become an empty object, which has no target and is
    // put aside.
    json values = missing ? json::object() : *tip.values;
    bool tip_changed = missing;
    const std::string status = textOf(values, "scope_status");
    if (status == kMigrated || status == kQuarantined) {
      // Already decided: only keep it switched off.
      if (retireGhostValues(values, status, textOf(values, "retired_reason"))) tip_changed = true;
    } else {
      auto target = tipTarget(values);
      const std::vector<size_t>* owners = nullptr;
      if (target) {
        auto it = records_by_group.find(target->group);
        if (it != records_by_group.end()) owners = &it->second;
      }
      // A tip with some other non-empty status was not counted above, so its count may be 0 and it
      // is put aside. Exactly one rival-free tip and exactly one group record are required.
      const bool movable = target && open_tips[keyOf(*target)] == 1 && owners && owners->size() == 1;
      if (!movable) {
        if (retireGhostValues(values, kQuarantined, kLegacyTipQuarantinedReason)) tip_changed = true;
      } else {
        // The tip must be placed before it is retired: placeTip reads enabled from values, and the
        // next step sets that to false.
        editRow(records[owners->front()], [&](json& record) {
          placeTip(record, *target, values);
          return true;
        });
        changed = true;
        if (retireGhostValues(values, kMigrated, kLegacyTipMovedReason)) tip_changed = true;
        if (setTextUnlessEqual(values, "migrated_self_id", target->bot)) tip_changed = true;
        if (setTextUnlessEqual(values, "migrated_group_id", target->group)) tip_changed = true;
        if (setTextUnlessEqual(values, "migrated_module", kJoinSwitchesKey)) tip_changed = true;
        if (setTextUnlessEqual(values, "migrated_switch", target->destination.switch_key)) tip_changed = true;
      }
    }
    if (tip_changed) {
      tip.values = std::make_shared<const json>(std::move(values));
      changed = true;
    }
  }
  return changed;
}

bool migrateRetiredGhostRuntimeLocked(State& state) {
  bool changed = false;
  SettingsWork settings(state);
  for (auto module : kRetiredModules) {
    const std::string name(module);
    // A null result means there is no settings document of that name; none is created just to be
    // marked.
    if (json* doc = settings.Find(name); doc && retireGhostValues(*doc, kRetired, kRetiredModuleReason)) {
      changed = true;
    }
    if (Rows* rows = rowsOf(state, name)) {
      for (Item& row : rows->MutAll()) {
        if (editRow(row, [](json& v) { return retireGhostValues(v, kRetired, kRetiredModuleReason); })) {
          changed = true;
        }
      }
    }
  }
  if (json* points = settings.Find("points"); points && retireLegacySpeechRewards(*points)) changed = true;
  if (json* titles = settings.Find("titles"); titles && retireLegacyTitleSelfApply(*titles)) changed = true;
  // Title rows are retired whether or not global title settings exist.
  if (Rows* rows = rowsOf(state, "titles")) {
    for (Item& row : rows->MutAll()) {
      if (editRow(row, [](json& v) { return retireLegacyTitleSelfApply(v); })) changed = true;
    }
  }
  // Settings edits made through Find end here; the steps below touch rows and the migration flag.
  settings.Commit();

  Rows* records = rowsOf(state, "group-authorizations");
  if (records) {
    // Group records are retired before tips move, so a bot entry copied from group_settings in
    // placeTip carries the retired state already.
    for (Item& row : records->MutAll()) {
      if (editRow(row, [](json& v) { return retireGhostModulesInAuthorization(v); })) changed = true;
    }
  }
  if (Rows* tips = rowsOf(state, "tips")) {
    // Without group records the list is empty, no tip finds an owner, and the open ones are put
    // aside.
    std::vector<Item> record_list = records ? records->ToVector() : std::vector<Item>{};
    std::vector<Item> tip_list = tips->ToVector();
    if (migrateLegacyTipsLocked(record_list, tip_list)) changed = true;
    if (records) *records = std::move(record_list);
    *tips = std::move(tip_list);
  }

  // The flag does not gate the work, which runs on every call. It affects the answer: the call
  // that sets it reports a change even for an empty document.
  const std::string flag(kRetiredGhostRuntimeMigration);
  if (auto it = state.migrations.find(flag); it != state.migrations.end() && it->second) return changed;
  state.migrations[flag] = true;
  return true;
}

}  // namespace suite
