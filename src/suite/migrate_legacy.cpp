/*
 * Brings stored settings objects, group records, task rows and question-and-answer rows from older
 * shapes to the current one. migrateGroupFeatureSettings walks a group record and hands
 * group_settings and the per-bot maps to migrateGroupConfiguration, which moves values between
 * modules and then calls the same media-policy, review and card-management functions that serve
 * the global settings. In a group configuration the moves come before the defaults, because a
 * default filled in early would occupy the destination and the moved value would be dropped. The
 * row functions work on whole collections of a State, and the question-and-answer one rebuilds
 * both of its lists.
 */
#include "suite/migrate_legacy.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "suite/group_defaults.h"
#include "suite/normalize_internal.h"
#include "suite/template_variables.h"

namespace suite {

using datastore::Item;
using datastore::Rows;
using datastore::State;
using datastore::storeString;

using namespace migration;

namespace {

// The feature-module defaults are only read here; build them once.
const json& moduleDefaults(std::string_view module) {
  static const json kDefaults = DefaultFeatureModuleSettings();
  // The function returns a reference, so the answer for an unknown module must be an object that
  // outlives the call.
  static const json kNone = json::object();
  auto it = kDefaults.find(module);
  return it == kDefaults.end() ? kNone : *it;
}

const std::vector<std::string>& joinSwitchTemplateFields() {
  // The header keeps the names as string views in an array; the vector of strings is the form
  // normalizeTemplateFields is given here, built on first use.
  static const std::vector<std::string> kFields(kJoinSwitchTemplateFields.begin(),
                                                kJoinSwitchTemplateFields.end());
  return kFields;
}

// The texts of a group configuration's `templates`.
const std::vector<std::string>& configurationTemplateFields() {
  static const std::vector<std::string> kFields = {
      "admin_promote", "admin_demote", "join_email",   "join_welcome",
      "join_voice",    "kick_notice",  "leave_notice", "leave_email",
  };
  return kFields;
}

// The text of a value for the comparisons below: a text as it is, anything
// else in its text form.
std::string looseText(const json& v) { return v.is_string() ? v.get<std::string>() : storeString(v); }

// Entries of the old `blocked_types`: a list element by element, a text split
// at runs of white space.
std::vector<std::string> blockedTypeEntries(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(looseText(e));
  } else if (v.is_string()) {
    // Each piece becomes a string of its own, so the result stays valid after the caller erases
    // the value it was read from.
    for (auto piece : base::Fields(v.get_ref<const std::string&>())) out.emplace_back(piece);
  }
  // A value that is neither a list nor a text gives no entries; the caller still retires the key.
  return out;
}

// Limits which switches an old blocked type may turn on. Without it an unknown entry such as
// "unrelated" would add a recall_unrelated key to the settings.
bool isRecallSwitch(std::string_view key) {
  return key == "recall_image" || key == "recall_redpacket" || key == "recall_ark" ||
         key == "recall_sign" || key == "recall_link" || key == "recall_number";
}

// The module under key in modules, a new empty one when absent or no object
// (which counts as a change: the document holds something new).
json& moduleIn(json& modules, std::string_view key, bool& changed) {
  bool created = false;
  json& m = childObject(modules, key, &created);
  if (created) changed = true;
  return m;
}

// Steps shared by `group_settings` and every per-bot map of a group record.
bool migrateGroupConfiguration(json& config) {
  bool changed = false;
  // An empty `modules` alone is no change; the modules below always add to it.
  json& modules = childObject(config, "modules");

  if (eraseKey(modules, "bot-profile")) changed = true;
  if (eraseKey(modules, "translation")) changed = true;
  // The isObjectAt test comes first because operator[] would otherwise insert a null "self-recall"
  // into modules.
  if (isObjectAt(modules, "self-recall") && eraseKey(modules["self-recall"], "global_enabled")) changed = true;

  if (isObjectAt(modules, kJoinSwitchesKey)) {
    json& switches = modules[std::string(kJoinSwitchesKey)];
    if (normalizeTemplateFields(switches, joinSwitchTemplateFields())) changed = true;
    if (migrateDefaultJoinNoticeTemplates(switches)) changed = true;
    if (migrateLegacyDefaultJoinVoice(switches)) changed = true;
    // A value moves only when the destination lacks the key, but the old key goes either way. For
    // example sign_recall true becomes media-policy.recall_sign, unless recall_sign is already
    // there, even as false.
    for (const auto& move : kJoinSwitchKeyMoves) {
      auto it = switches.find(move.key);
      if (it == switches.end()) continue;
      // Copied first, since erasing the entry destroys the value the iterator refers to.
      json value = *it;
      switches.erase(it);
      // This may insert a module while switches still refers into modules. That works because
      // nlohmann::json keeps its objects in a std::map, where insertion leaves references to other
      // elements valid.
      json& dest = moduleIn(modules, move.module, changed);
      if (!has(dest, move.destination)) dest[std::string(move.destination)] = std::move(value);
      changed = true;
    }
    if (eraseKey(switches, "send_mode")) changed = true;
  }

  // Runs after the join-switch moves so that its plain assignment has the last word: if both
  // places hold leave_recall, the value from here replaces the one just moved.
  if (isObjectAt(modules, "zever-udizavaver")) {
    json& group = modules["zever-udizavaver"];
    json& media = moduleIn(modules, "media-policy", changed);
    for (const char* key : {"leave_recall", "kick_recall"}) {
      auto it = group.find(key);
      if (it == group.end()) continue;
      media[key] = *it;  // the group-management value wins here
      group.erase(it);
      changed = true;
    }
    // Other keys keep the module alive. It goes once nothing is left in it, which includes a
    // module that was already empty.
    if (group.empty()) {
      modules.erase("zever-udizavaver");
      changed = true;
    }
  }

  if (isObjectAt(modules, "qq-card")) {
    // A copy, so the old values can be read independently of the entry that is erased below.
    json qq = modules["qq-card"];
    json& cards = moduleIn(modules, "card-management", changed);
    if (has(qq, "enabled") && !has(cards, "like_enabled")) cards["like_enabled"] = qq["enabled"];
    if (has(qq, "max_like_count") && !has(cards, "max_like_count")) {
      cards["max_like_count"] = qq["max_like_count"];
    }
    modules.erase("qq-card");
    changed = true;
  }

  if (isObjectAt(config, "features")) {
    json& features = config["features"];
    // These are the same two renames the join switches have. Since the join switches were handled
    // earlier and a present key is kept, their value wins over the one in features.
    for (auto [from, to] : {std::pair{"sign_recall", "recall_sign"}, std::pair{"link_recall", "recall_link"}}) {
      auto it = features.find(from);
      if (it == features.end()) continue;
      json value = *it;
      features.erase(it);
      json& media = moduleIn(modules, "media-policy", changed);
      if (!has(media, to)) media[to] = std::move(value);
      changed = true;
    }
  }

  if (isObjectAt(config, "templates")) {
    json& templates = config["templates"];
    if (normalizeTemplateFields(templates, configurationTemplateFields())) changed = true;
    // Only the old default text is emptied; a text the group wrote itself stays. Unlike in the
    // join switches, no switch is turned off along with it.
    if (textOf(templates, "join_voice") == kLegacyDefaultJoinVoice) {
      templates["join_voice"] = "";
      changed = true;
    }
  }

  if (auto it = config.find("target_mute_minutes"); it != config.end()) {
    json value = *it;
    config.erase(it);
    // The join switches may already have moved their own target_mute_minutes here, in which case
    // that value stays and this one is dropped.
    json& speech = moduleIn(modules, "speech", changed);
    if (!has(speech, "target_mute_minutes")) speech["target_mute_minutes"] = std::move(value);
    changed = true;
  }

  // From here on defaults are filled in, so anything that moves a value into these modules has to
  // stand above this line. The modules are created when absent, so a configuration without them
  // comes out with complete ones.
  if (migrateMediaPolicySettings(moduleIn(modules, "media-policy", changed))) changed = true;
  if (migrateReviewSettings(moduleIn(modules, "review", changed))) changed = true;
  json& cards = moduleIn(modules, "card-management", changed);
  // Defaults go in after the qq-card move. In the other order a default like_enabled or
  // max_like_count would count as present and the old setting would be lost.
  if (addMissing(cards, moduleDefaults("card-management"))) changed = true;
  if (migrateCardManagementSettings(cards)) changed = true;
  json& recall = moduleIn(modules, "recall-notice", changed);
  if (forceTrue(recall, "skip_admins")) changed = true;
  if (forceTrue(recall, "skip_whitelist")) changed = true;
  if (eraseKey(config, "send_mode")) changed = true;
  return changed;
}

}  // namespace

// Old keys are translated before the defaults are added. With blocked_types "image link",
// recall_image and recall_link become true first, and addMissing then supplies the remaining
// switches, such as recall_ark false.
bool migrateMediaPolicySettings(json& settings) {
  if (!settings.is_object()) return false;
  bool changed = eraseKey(settings, "image_monitor");

  if (auto it = settings.find("blocked_types"); it != settings.end()) {
    // The entries are collected before the erase, because it refers to the value being removed.
    const std::vector<std::string> entries = blockedTypeEntries(*it);
    settings.erase(it);
    for (const auto& entry : entries) {
      // Trimmed and lowered, so " Link " gives recall_link. A number 5 in a list gives recall_5,
      // which is no switch and is ignored. A match overwrites a switch already stored as false.
      const std::string key = "recall_" + base::ToLower(base::TrimSpace(entry));
      if (isRecallSwitch(key)) settings[key] = true;
    }
    changed = true;
  }

  if (eraseKey(settings, "enabled")) changed = true;

  auto action = settings.find("action");
  // A null action is treated like an absent one; addMissing alone is not relied on to replace it.
  if (action == settings.end() || action->is_null()) {
    settings["action"] = "warn";
    changed = true;
  } else {
    // The lowered text serves the comparison only. A word outside these cases keeps its stored
    // spelling, so "Mute" stays "Mute" while "KICK" becomes "recall_kick".
    const std::string text = base::ToLower(base::TrimSpace(looseText(*action)));
    if (text == "kick" || text == "踢出") {
      *action = "recall_kick";
      changed = true;
    } else if (text.empty()) {
      *action = "warn";
      changed = true;
    }
  }

  if (addMissing(settings, moduleDefaults("media-policy"))) changed = true;
  return changed;
}

bool migrateReviewSettings(json& settings) {
  if (!settings.is_object()) return false;
  bool changed = false;
  if (eraseKey(settings, "announcement_reading_enabled")) changed = true;
  if (eraseKey(settings, "unspoken_kick_minutes")) changed = true;
  if (auto it = settings.find("enabled"); it != settings.end()) {
    // Only an explicit false meant "leave requests alone".
    const bool off = it->is_boolean() && !it->get<bool>();
    settings.erase(it);
    // Overwrites whatever action is stored: enabled false with action "approve" ends as "ignore".
    // The text "false" is no boolean and leaves the action alone.
    if (off) settings["action"] = "ignore";
    changed = true;
  }
  if (addMissing(settings, moduleDefaults("review"))) changed = true;
  if (auto it = settings.find("action");
      it != settings.end() && it->is_string() && base::TrimSpace(it->get_ref<const std::string&>()).empty()) {
    *it = "ignore";
    changed = true;
  }
  return changed;
}

bool migrateCardManagementSettings(json& settings) {
  if (!settings.is_object()) return false;
  bool changed = false;
  for (const char* key :
       {"join_rename", "message_rename", "lock", "name_prefix", "male_format", "female_format"}) {
    if (eraseKey(settings, key)) changed = true;
  }
  // A null violation action is left as it is, unlike the null action of the media policy.
  if (auto it = settings.find("violation_action"); it != settings.end() && !it->is_null()) {
    const std::string text = base::ToLower(base::TrimSpace(looseText(*it)));
    if (text.empty() || text == "rename") {
      *it = "mute";
      changed = true;
    }
  }
  // Added here as well as through the module defaults, because this function can be called on an
  // object that was not given those defaults. A stored value such as 60 is kept.
  if (!has(settings, "mute_seconds")) {
    settings["mute_seconds"] = 600;
    changed = true;
  }
  return changed;
}

bool migrateLegacyDefaultJoinVoice(json& settings) {
  if (!settings.is_object()) return false;
  // Once the text is emptied it no longer matches, so a second run changes nothing and a
  // join_voice switched on again later stays on.
  if (textOf(settings, "voice_content") != kLegacyDefaultJoinVoice) return false;
  settings["voice_content"] = "";
  settings["join_voice"] = false;
  return true;
}

bool migrateGroupFeatureSettings(json& values) {
  if (!values.is_object()) return false;
  bool changed = eraseKey(values, "send_mode");
  if (isObjectAt(values, "account_group_settings")) {
    // Entries that are no objects are skipped and stay as stored. Iterating by reference lets the
    // migration edit each map inside the record.
    for (auto& [bot, config] : values["account_group_settings"].items()) {
      if (config.is_object() && migrateGroupConfiguration(config)) changed = true;
    }
  }
  if (isObjectAt(values, "group_settings") && migrateGroupConfiguration(values["group_settings"])) {
    changed = true;
  }
  return changed;
}

bool quarantineLegacyTaskScopesLocked(State& state) {
  bool changed = false;
  for (const char* collection : {"scheduled", "interval"}) {
    Rows* rows = rowsOf(state, collection);
    if (!rows) continue;
    for (Item& row : rows->MutAll()) {
      const bool row_changed = editRow(row, [](json& v) {
        // A scoped row keeps whatever scope fields it has.
        if (hasSingleScope(v)) return false;
        bool c = false;
        // Only a switch that is on gets written; a row without an enabled field does not gain one.
        if (isOn(v, "enabled")) {
          v["enabled"] = false;
          c = true;
        }
        // Written only when different, which keeps a row already put aside from being reported as
        // changed at each run.
        if (setTextUnlessEqual(v, "scope_status", "quarantined")) c = true;
        if (setTextUnlessEqual(v, "scope_error", kLegacyTaskScopeMessage)) c = true;
        return c;
      });
      if (row_changed) changed = true;
    }
  }
  return changed;
}

bool qaRowWasDisabled(const json& values) {
  if (!values.is_object()) return false;
  auto it = values.find("enabled");
  if (it == values.end()) return false;
  // Each type has its own off value: boolean false, a number equal to zero (0 and 0.0 alike), or
  // one of the listed words. Null, lists and objects fall through to false and keep the row.
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_number()) return it->get<double>() == 0;
  if (it->is_string()) {
    const std::string t = base::ToLower(base::TrimSpace(it->get_ref<const std::string&>()));
    return t == "false" || t == "0" || t == "disabled" || t == "关闭";
  }
  return false;
}

// Works in two passes. The first sorts the "qa" rows into kept, dropped and global; the second
// cleans the stored global rows together with those just moved. Both lists are built aside and put
// into the state at the end.
bool migrateQuestionAnswerRowsLocked(State& state) {
  Rows* qa = rowsOf(state, "qa");
  Rows* global_qa = rowsOf(state, "global-qa");
  if (!qa && !global_qa) return false;

  bool changed = false;
  std::vector<Item> kept;
  std::vector<Item> global = global_qa ? global_qa->ToVector() : std::vector<Item>{};
  if (qa) {
    for (Item& row : qa->MutAll()) {
      // A row without usable values is given an empty object and kept, so the code below can treat
      // it like the others.
      const bool missing = !row.values || !row.values->is_object();
      // The row holds its values as shared constant JSON, so the edit is made on a copy and a new
      // pointer is stored when something changed.
      json values = missing ? json::object() : *row.values;
      if (qaRowWasDisabled(values)) {
        changed = true;  // switched off by a field that no longer exists: gone for good
        continue;
      }
      bool row_changed = missing;
      if (eraseKey(values, "enabled")) row_changed = true;
      std::string scope;
      if (auto it = values.find("scope"); it != values.end()) {
        scope = storeString(*it);
        values.erase(it);
        row_changed = true;
      }
      // The disabled test has already run, so a row that is both global and switched off is
      // dropped, not moved.
      if (scope == "全局" || base::EqualFold(scope, "global")) {
        // A global row has no target groups. Its other fields and the rest of the row, such as its
        // id, travel along.
        eraseKey(values, "groups");
        row.module = "global-qa";
        row.values = std::make_shared<const json>(std::move(values));
        // Moved rows come after those already stored in "global-qa", in their old order.
        global.push_back(std::move(row));
        changed = true;
        continue;
      }
      // A row with nothing to remove keeps its existing values pointer.
      if (row_changed) {
        row.values = std::make_shared<const json>(std::move(values));
        changed = true;
      }
      kept.push_back(std::move(row));
    }
  }

  std::vector<Item> global_kept;
  for (Item& row : global) {
    // Matters for rows that were stored as global from the start; the moved ones have lost their
    // enabled field by now.
    if (row.values && qaRowWasDisabled(*row.values)) {
      changed = true;
      continue;
    }
    const bool row_changed = editRow(row, [](json& v) {
      bool c = false;
      for (const char* key : {"enabled", "scope", "groups"}) {
        if (eraseKey(v, key)) c = true;
      }
      return c;
    });
    if (row_changed) changed = true;
    // Repairs a stored row whose module does not name the collection it is in.
    if (row.module != "global-qa") {
      row.module = "global-qa";
      changed = true;
    }
    global_kept.push_back(std::move(row));
  }

  // A collection that was never stored stays absent while it has no rows.
  if (qa || !kept.empty()) state.items["qa"] = std::move(kept);
  if (global_qa || !global_kept.empty()) state.items["global-qa"] = std::move(global_kept);
  return changed;
}

bool JoinEmailConfigured(const json& settings) {
  if (!settings.is_object()) return false;
  // One usable value is enough: a text that is not blank, a number other than zero, or a list with
  // elements. Booleans, objects and null do not count, so sender_name true alone leaves the
  // settings unconfigured.
  for (const char* key : {"smtp_host", "smtp_port", "sender", "sender_name", "groups"}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    const json& v = *it;
    if (v.is_string() && !base::TrimSpace(v.get_ref<const std::string&>()).empty()) return true;
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (d != 0 || std::isnan(d)) return true;
    } else if (v.is_number_unsigned() && v.get<uint64_t>() != 0) {
      return true;
    } else if (v.is_number_integer() && v.get<int64_t>() != 0) {
      return true;
    }
    if (v.is_array() && !v.empty()) return true;
  }
  return false;
}

}  // namespace suite
