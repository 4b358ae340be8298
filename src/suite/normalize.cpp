/*
 * Brings a whole stored State to the current shape: first the global settings, then the rows of
 * single collections. The settings steps share one SettingsWork, which is committed before the row
 * steps begin. The steps depend on their order, since values must move to their new module before
 * defaults fill the gaps there. ensureBuiltInSettingsLocked runs them all and answers whether any
 * of them changed the state.
 */
#include "suite/normalize.h"

#include <algorithm>
#include <string>
#include <vector>

#include "suite/group_defaults.h"
#include "suite/migrate_legacy.h"
#include "suite/normalize_internal.h"
#include "suite/retired_modules.h"
#include "suite/template_variables.h"

namespace suite {

using datastore::Item;
using datastore::OperationLog;
using datastore::Rows;
using datastore::State;

using namespace migration;

namespace {

// Features whose settings and rows are dropped at every open.
constexpr std::string_view kRemovedFeatures[] = {"management-logs", "bot-profile", "friend-tools", "translation"};

// A removed feature can have left traces in two places, so its name is used both as a settings key
// and as a collection name.
bool removeFeatures(State& state, SettingsWork& settings) {
  bool changed = false;
  for (auto name : kRemovedFeatures) {
    if (settings.Erase(std::string(name))) changed = true;
    if (state.items.erase(std::string(name)) > 0) changed = true;
  }
  return changed;
}

bool normalizePluginProfiles(SettingsWork& settings) {
  json* home = settings.Find("plugin-home");
  if (!home || !isObjectAt(*home, "profiles")) return false;
  bool changed = false;
  for (auto& [id, profile] : (*home)["profiles"].items()) {
    if (!profile.is_object()) continue;
    // Rejecting invitations is no longer offered.
    if (auto it = profile.find("group_invite_action");
        it != profile.end() && it->is_string() && it->get_ref<const std::string&>() == "reject") {
      *it = "ignore";
      changed = true;
    }
    if (eraseKey(profile, "group_reject_reason")) changed = true;
    if (eraseKey(profile, "quote_reply_mode")) changed = true;
  }
  return changed;
}

bool dropCommandRuntimeLogs(State& state) {
  // The size is compared before and after because the removal itself is not asked for a count.
  const auto before = state.logs.size();
  state.logs.erase_if([](const OperationLog& e) { return e.module == "command-runtime"; });
  return state.logs.size() != before;
}

bool normalizeJoinEmail(SettingsWork& settings) {
  json* mail = settings.Find("join-email");
  if (!mail) return false;
  bool changed = false;
  // These keys go before the check below, which does not look at them: an object that held nothing
  // else is removed as a whole.
  for (const char* key : {"enabled", "subject", "content"}) {
    if (eraseKey(*mail, key)) changed = true;
  }
  if (!JoinEmailConfigured(*mail)) {
    settings.Erase("join-email");
    changed = true;
  }
  return changed;
}

bool normalizeJoinSwitches(SettingsWork& settings) {
  static const std::vector<std::string> kFields(kJoinSwitchTemplateFields.begin(),
                                                kJoinSwitchTemplateFields.end());
  bool created = false;
  json& switches = settings.Ensure(std::string(kJoinSwitchesKey), &created);
  bool changed = created;
  if (normalizeTemplateFields(switches, kFields)) changed = true;
  if (migrateDefaultJoinNoticeTemplates(switches)) changed = true;
  if (migrateLegacyDefaultJoinVoice(switches)) changed = true;
  return changed;
}

bool moveJoinSwitchKeys(SettingsWork& settings) {
  bool changed = false;
  for (const auto& move : kJoinSwitchKeyMoves) {
    // Fetched anew in each round, after the round before may have ensured another module.
    json& switches = settings.Ensure(std::string(kJoinSwitchesKey));
    auto it = switches.find(move.key);
    if (it == switches.end()) continue;
    json value = *it;
    switches.erase(it);
    json& dest = settings.Ensure(std::string(move.module));
    // A value already at the destination was set later; it wins.
    if (!has(dest, move.destination)) dest[std::string(move.destination)] = std::move(value);
    changed = true;
  }
  return changed;
}

bool moveGroupManagementRecalls(SettingsWork& settings) {
  json* group = settings.Find("zever-udizavaver");
  if (!group) return false;
  bool changed = false;
  for (const char* key : {"leave_recall", "kick_recall"}) {
    auto it = group->find(key);
    if (it == group->end()) continue;
    json value = *it;
    group->erase(it);
    // Assigned without looking at the destination, unlike in moveJoinSwitchKeys. A leave_recall
    // here replaces one that came from the join switches.
    settings.Ensure("media-policy")[key] = std::move(value);
    changed = true;
  }
  if (group->empty()) {
    settings.Erase("zever-udizavaver");
    changed = true;
  }
  return changed;
}

bool moveQQCardSettings(SettingsWork& settings) {
  json* qq = settings.Find("qq-card");
  if (!qq) return false;
  // A copy, so the old values are read independently of the Ensure and Erase calls that follow.
  const json old = *qq;
  json& cards = settings.Ensure("card-management");
  if (has(old, "enabled") && !has(cards, "like_enabled")) cards["like_enabled"] = old["enabled"];
  if (has(old, "max_like_count") && !has(cards, "max_like_count")) cards["max_like_count"] = old["max_like_count"];
  settings.Erase("qq-card");
  // Finding the module is already a change, because it is erased even when neither value was taken
  // over.
  return true;
}

bool addModuleDefaults(SettingsWork& settings) {
  bool changed = false;
  const json defaults = DefaultFeatureModuleSettings();
  for (const auto& [module, values] : defaults.items()) {
    bool created = false;
    json& doc = settings.Ensure(module, &created);
    if (created) changed = true;
    // Keys that are already stored keep their values; a module that was just created receives the
    // full set.
    if (addMissing(doc, values)) changed = true;
  }
  return changed;
}

bool forceFixedSettings(SettingsWork& settings) {
  bool changed = false;
  if (json* recall = settings.Find("recall-notice")) {
    if (forceTrue(*recall, "skip_admins")) changed = true;
    if (forceTrue(*recall, "skip_whitelist")) changed = true;
  }
  // Quote replies stay off globally.
  if (json* behavior = settings.Find("behavior")) {
    auto it = behavior->find("quote_reply");
    // Anything but the boolean false is replaced, so true, null and the text "false" all end as
    // false. An absent key stays absent.
    if (it != behavior->end() && !(it->is_boolean() && !it->get<bool>())) {
      *it = false;
      changed = true;
    }
  }
  return changed;
}

bool editRows(State& state, const char* collection, const std::function<bool(json&)>& fn) {
  Rows* rows = rowsOf(state, collection);
  if (!rows) return false;
  bool changed = false;
  for (Item& row : rows->MutAll()) {
    if (editRow(row, fn)) changed = true;
  }
  return changed;
}

}  // namespace

bool ensureBuiltInSettingsLocked(State& state) {
  bool changed = false;
  // Takes the result as an argument, so each step runs whatever the earlier ones answered. Joining
  // the calls with || would skip the rest after the first change.
  auto step = [&changed](bool c) {
    if (c) changed = true;
  };

  SettingsWork settings(state);
  step(removeFeatures(state, settings));
  step(normalizePluginProfiles(settings));
  if (json* recall = settings.Find("self-recall")) step(eraseKey(*recall, "global_enabled"));
  step(dropCommandRuntimeLogs(state));
  step(settings.Erase("command-monitor"));
  step(normalizeJoinEmail(settings));
  step(normalizeJoinSwitches(settings));
  // Must precede addModuleDefaults. With a default already in media-policy.recall_sign, a stored
  // sign_recall would be taken for outdated and dropped.
  step(moveJoinSwitchKeys(settings));
  // Follows the join-switch moves because its values are meant to overwrite theirs.
  step(moveGroupManagementRecalls(settings));
  step(eraseKey(settings.Ensure(std::string(kJoinSwitchesKey)), "send_mode"));
  step(addMissing(settings.Ensure(std::string(kJoinSwitchesKey)), DefaultJoinSwitchSettings()));
  step(moveQQCardSettings(settings));
  step(addModuleDefaults(settings));
  // These three run after the defaults and still take effect, since blocked_types and a review
  // enabled of false assign over what is there.
  step(migrateMediaPolicySettings(settings.Ensure("media-policy")));
  step(migrateReviewSettings(settings.Ensure("review")));
  step(migrateCardManagementSettings(settings.Ensure("card-management")));
  step(forceFixedSettings(settings));
  // Ends the settings phase; the steps below work on the state directly.
  settings.Commit();

  step(editRows(state, "group-authorizations", [](json& v) { return migrateGroupFeatureSettings(v); }));
  for (const char* lists : {"lists", "global-lists"}) {
    step(editRows(state, lists, [](json& v) { return eraseKey(v, "enabled"); }));
  }
  step(quarantineLegacyTaskScopesLocked(state));
  step(normalizeCoinStoreItemsLocked(state));

  const std::string flag(kPointsToCoinsMigration);
  // An absent flag and a false one both mean the copy is still due. The flag is set afterwards, so
  // later opens do not copy the points again, and setting it counts as a change by itself.
  if (auto it = state.migrations.find(flag); it == state.migrations.end() || !it->second) {
    copyPointsToCoinsLocked(state);
    state.migrations[flag] = true;
    changed = true;
  }

  step(migrateQuestionAnswerRowsLocked(state));
  step(migrateRetiredGhostRuntimeLocked(state));
  return changed;
}

}  // namespace suite
