/*
 * Works out what standing a number has with a bot and in a group, and compares two members before
 * an action on one of them. Answers are drawn from the plugin home profile, the configured super
 * admins, manager rows, the group's authorization record and the roles reported by the framework.
 * Stored sources are asked before the member list, so an API call is made only when nothing nearer
 * settles the question. Admin roles from that list are kept in a cache in the dispatch state,
 * guarded by adminMu. Failed lookups travel up as errors, and the target check turns them into
 * refusals.
 */
#include "plugin/services/privileges.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/dispatch_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/member_names.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "suite/default_commands.h"

namespace plugin::services {

namespace {

using nlohmann::json;

// The separator keeps pairs apart: bot 1 with group 23 gives "1/23" and bot 12 with group 3 gives
// "12/3".
std::string adminCacheKey(std::string_view self_id, std::string_view group_id) {
  std::string key(self_id);
  key += '/';
  key += group_id;
  return key;
}

bool configuredSuperAdmin(Manager& m, std::string_view qq) {
  const auto& admins = m.config().SuperAdmins;
  // The empty test keeps a blank configuration entry from matching a sender without a number.
  return !qq.empty() && std::find(admins.begin(), admins.end(), qq) != admins.end();
}

// An enabled legacy "managers" row names qq for this bot and group.
bool managerRow(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  // A row without a number names nobody.
  if (!m.suiteStore() || qq.empty()) return false;
  // Runs before the rows are read, so the search below works on the rows as this call leaves them.
  claimLegacyScopedItems(m, self_id, group_id);
  for (const datastore::Item& row : m.suiteStore()->ItemsByKey(services::kManagersByQQ, qq)) {
    const json& v = row.Values();
    if (!enabled(v) || str(v, "qq") != qq) continue;
    if (base::TrimSpace(str(v, "self_id")) != base::TrimSpace(self_id)) continue;
    auto it = v.find("groups");
    // A row without a groups list grants nothing, and neither does a blank group.
    if (it == v.end() || base::TrimSpace(group_id).empty()) continue;
    auto groups = stringsAny(*it);
    if (std::find(groups.begin(), groups.end(), group_id) != groups.end()) return true;
  }
  return false;
}

// The flags choose which entries of the record count. isManager asks for both, while
// memberPrivilege has already tested the owner and asks for deputies alone. Callers rule out an
// empty qq beforehand.
bool recordNames(const json& values, std::string_view qq, bool owner_counts, bool deputies_count) {
  if (owner_counts && str(values, "owner_qq") == qq) return true;
  if (!deputies_count) return false;
  auto it = values.find("deputy_owner_qq");
  if (it == values.end()) return false;
  for (const std::string& d : stringsAny(*it)) {
    if (base::TrimSpace(d) == qq) return true;
  }
  return false;
}

base::Result<std::vector<sdk::Member>> fetchMembers(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                                   std::string_view group_id) {
  if (!m.hasSdk()) return base::Fail("群成员接口不可用");
  auto members = m.sdk().Members(ctx, self_id, group_id);
  // A successful list is also handed to the member name store, so each fetch made here feeds it
  // too.
  if (members) rememberMembers(m, self_id, group_id, *members);
  return members;
}

// The framework level (30 owner, 20 admin, 10 anyone else) of qq in the
// group's cached admins; a missing or expired entry is filled from a fresh
// member list. A failed fetch is not cached.
base::Result<int> cachedRoleLevel(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                  std::string_view group_id, const std::string& qq) {
  DispatchState& st = m.dispatchState();
  const std::string key = adminCacheKey(self_id, group_id);
  auto levelIn = [&qq](const AdminCacheEntry& e) {
    if (e.owners.count(qq) > 0) return kLevelGroupOwner;
    return e.ids.count(qq) > 0 ? kLevelDeputy : kLevelMember;
  };
  {
    // The lock covers just the lookup and is released before the fetch, so a slow framework call
    // does not hold up other groups. Two callers that miss together may both fetch; the later
    // store replaces the earlier one.
    std::lock_guard lk(st.adminMu);
    auto it = st.adminCache.find(key);
    if (it != st.adminCache.end() && m.now() < it->second.expiresAt) return levelIn(it->second);
  }
  auto members = fetchMembers(m, ctx, self_id, group_id);
  if (!members) return base::Fail(members.error());
  AdminCacheEntry entry;
  for (const sdk::Member& member : *members) {
    if (!sdk::IsManagerRole(member.Role) || member.UIN.empty()) continue;
    std::string uin(base::TrimSpace(member.UIN));
    // Owners go into both sets, so ids holds everyone with a manager role. The copy into owners
    // must come first, because the next line moves the string away.
    if (frameworkRolePrivilege(member.Role) == kLevelGroupOwner) entry.owners.insert(uin);
    entry.ids.insert(std::move(uin));
  }
  entry.expiresAt = m.now() + kAdminCacheTTL;
  // The level must be read before the entry is moved into the cache.
  const int level = levelIn(entry);
  std::lock_guard lk(st.adminMu);
  st.adminCache[key] = std::move(entry);
  return level;
}

}  // namespace

// Returns a copy of the bot's profile, since the settings object it is taken from is local. A
// missing store, an empty bot number and a profile that is not an object all give nullopt.
std::optional<json> pluginHomeProfile(Manager& m, std::string_view self_id) {
  if (!m.suiteStore() || self_id.empty()) return std::nullopt;
  json home = m.suiteStore()->Settings("plugin-home");
  auto profiles = home.find("profiles");
  if (profiles == home.end() || !profiles->is_object()) return std::nullopt;
  auto it = profiles->find(self_id);
  if (it == profiles->end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Compares numbers exactly as given, without trimming, and accepts the owner alone.
bool isPluginOwner(Manager& m, std::string_view self_id, std::string_view qq) {
  if (qq.empty()) return false;
  auto profile = pluginHomeProfile(m, self_id);
  return profile && str(*profile, "owner_qq") == qq;
}

bool pluginOwnerOrAdmin(Manager& m, std::string_view self_id, std::string_view qq) {
  if (qq.empty()) return false;
  auto profile = pluginHomeProfile(m, self_id);
  if (!profile) return false;
  if (str(*profile, "owner_qq") == qq) return true;
  auto it = profile->find("super_admin_qq");
  if (it == profile->end()) return false;
  for (const std::string& admin : stringsAny(*it)) {
    // The stored entries are trimmed but qq is not, so a sender of " 200" does not match an entry
    // of "200".
    if (base::TrimSpace(admin) == qq) return true;
  }
  return false;
}

// Joins two sources of different reach: the profile applies to one bot, the configured list to
// whichever bot is asking.
bool isPluginSuperAdmin(Manager& m, std::string_view self_id, std::string_view qq) {
  return pluginOwnerOrAdmin(m, self_id, qq) || configuredSuperAdmin(m, qq);
}

// Accepts the role as a word or as a digit, so "2" and " Owner " give the same level. The result 0
// means an unknown role, not an ordinary member, and tells memberPrivilege to look further.
int frameworkRolePrivilege(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "2" || r == "owner") return kLevelGroupOwner;
  if (r == "1" || r == "admin" || r == "administrator") return kLevelDeputy;
  if (r == "0" || r == "member") return kLevelMember;
  return 0;
}

// Each source can accept but none can reject, so a sender missing from one is passed to the next.
// The member list comes last and is the only step that returns an error; a failing framework
// therefore does not affect anyone recognized earlier.
base::Result<bool> isManager(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string& sender = ev.Sender.UserID;
  if (managerRow(m, ev.SelfID, ev.GroupID, sender)) return true;
  if (pluginOwnerOrAdmin(m, ev.SelfID, sender)) return true;
  if (configuredSuperAdmin(m, sender)) return true;
  // A record counts only once it is marked initialized. The sender test keeps an empty number from
  // matching an empty owner field.
  if (auto record = services::groupAuthorization(m, ev.GroupID); record && boolv(record->Values(), "initialized") &&
                                                                 !sender.empty() &&
                                                                 recordNames(record->Values(), sender, true, true)) {
    return true;
  }
  if (sdk::IsManagerRole(ev.Sender.Role)) return true;
  // No member list holds a sender without a number.
  if (sender.empty()) return false;
  auto level = cachedRoleLevel(m, ctx, ev.SelfID, ev.GroupID, sender);
  if (!level) return base::Fail(level.error());
  // Owners qualify too, since their level of 30 is above the deputy level of 20.
  return *level >= kLevelDeputy;
}

// Deputies and listed managers do not qualify here, but plugin super admins do. If neither the
// record nor the event's role settles it, a member list is fetched on each call instead of using
// the admin cache.
base::Result<bool> isGroupOwner(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string& sender = ev.Sender.UserID;
  if (isPluginSuperAdmin(m, ev.SelfID, sender)) return true;
  if (auto record = services::groupAuthorization(m, ev.GroupID); record && boolv(record->Values(), "initialized") &&
                                                                 !sender.empty() &&
                                                                 str(record->Values(), "owner_qq") == sender) {
    return true;
  }
  const std::string role = base::ToLower(base::TrimSpace(ev.Sender.Role));
  if (role == "owner" || role == "2") return true;
  if (sender.empty()) return false;
  auto members = fetchMembers(m, ctx, ev.SelfID, ev.GroupID);
  if (!members) return base::Fail(members.error());
  for (const sdk::Member& member : *members) {
    if (member.UIN != sender) continue;
    const std::string r = base::ToLower(base::TrimSpace(member.Role));
    return r == "owner" || r == "2";
  }
  // A sender who is not in the list is no owner; this is an answer, not an error.
  return false;
}

// The first source that matches decides, so the order is the ranking: a plugin owner who is a
// plain member of the group still gets the plugin owner level. An empty number is an error,
// because no level could be given for it.
base::Result<int> memberPrivilege(Manager& m, const base::ContextPtr& ctx, std::string_view self_id_raw,
                                  std::string_view group_id_raw, std::string_view qq_raw, std::string_view role) {
  const std::string_view self_id = base::TrimSpace(self_id_raw);
  const std::string_view group_id = base::TrimSpace(group_id_raw);
  const std::string qq(base::TrimSpace(qq_raw));
  if (qq.empty()) return base::Fail("目标成员 QQ 为空");
  if (qq == self_id) return kLevelBot;
  if (isPluginOwner(m, self_id, qq)) return kLevelPluginOwner;
  if (isPluginSuperAdmin(m, self_id, qq)) return kLevelSuperAdmin;
  if (auto record = services::groupAuthorization(m, group_id)) {
    if (str(record->Values(), "owner_qq") == qq) return kLevelGroupOwner;
    if (recordNames(record->Values(), qq, false, true)) return kLevelDeputy;
  }
  if (managerRow(m, self_id, group_id, qq)) return kLevelDeputy;
  // A known role saves the lookup: "admin" returns 20 at once, while an empty role gives 0 and
  // goes on to the cache.
  if (int level = frameworkRolePrivilege(role); level != 0) return level;
  // The listed roles come from the admin cache (60 s, dropped whenever the
  // program makes or sees an admin change), not from a member list per call.
  return cachedRoleLevel(m, ctx, self_id, group_id, qq);
}

std::pair<bool, std::string> targetBelowActor(Manager& m, const base::ContextPtr& ctx, std::string_view group_id,
                                              std::string_view target_raw, std::string_view target_role,
                                              const sdk::Event& ev) {
  const std::string_view target = base::TrimSpace(target_raw);
  if (target == base::TrimSpace(ev.SelfID)) return {false, "不能对机器人自身执行此操作"};
  // The actor is rated in the event's group and the target in group_id, which may differ. If
  // either level cannot be found, the action is refused.
  auto actor = memberPrivilege(m, ctx, ev.SelfID, ev.GroupID, ev.Sender.UserID, ev.Sender.Role);
  if (!actor) return {false, "暂时无法复核操作人权限，请稍后重试"};
  auto level = memberPrivilege(m, ctx, ev.SelfID, group_id, target, target_role);
  if (!level) return {false, "暂时无法复核目标成员权限，请稍后重试"};
  // Equal levels refuse: a deputy (20) cannot act on another deputy, but a group owner (30) can.
  // The separate test for oneself is needed because the two lookups may disagree, for instance
  // when the event says owner and the cache still says member.
  if (target == base::TrimSpace(ev.Sender.UserID) || *level >= *actor) {
    return {false, "目标成员权限不低于你，无法执行此操作"};
  }
  return {true, ""};
}

bool allowManualTarget(Manager& m, const base::ContextPtr& ctx, std::string_view group_id, std::string_view target,
                       const sdk::Event& ev) {
  // The target's role is passed as unknown, so it is taken from the stored sources or the cache.
  // The refusal is sent here, and a caller has only to stop on false.
  auto [allowed, refusal] = targetBelowActor(m, ctx, group_id, target, "", ev);
  if (!allowed) reply(m, ctx, refusal, ev);
  return allowed;
}

// Must follow a change of admins; until then, lookups keep the old roles for the rest of the
// entry's lifetime. The next lookup that needs the list fetches it again.
void invalidateAdminCache(Manager& m, std::string_view self_id, std::string_view group_id) {
  DispatchState& st = m.dispatchState();
  std::lock_guard lk(st.adminMu);
  st.adminCache.erase(adminCacheKey(self_id, group_id));
}

// Compares the trimmed word with the built-in permission names directly, without lowercasing or
// the alias table. The two group levels may return an error from the member list, and an unknown
// word refuses.
base::Result<bool> permissionAllows(Manager& m, const base::ContextPtr& ctx, std::string_view word,
                                    const sdk::Event& ev) {
  const std::string_view w = base::TrimSpace(word);
  if (w == suite::kPermissionMember) return true;
  if (w == suite::kPermissionPluginOwner) return isPluginOwner(m, ev.SelfID, ev.Sender.UserID);
  if (w == suite::kPermissionSuperAdmin) return isPluginSuperAdmin(m, ev.SelfID, ev.Sender.UserID);
  if (w == suite::kPermissionGroupOwner) return isGroupOwner(m, ctx, ev);
  if (w == suite::kPermissionDeputyOwner) return isManager(m, ctx, ev);
  return false;
}

}  // namespace plugin::services
