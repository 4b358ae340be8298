/*
 * Decides whether a reported join or admin change is new or a repeat, and keeps the poller's
 * snapshots in step with what notices report. The tables share keys that begin with joinPollKey;
 * the member follows, and for admin changes the new role. Each remember call reads the old entry,
 * updates the snapshot and restarts the window in one locked block, so two threads can't both take
 * the same event for the first one. An admin change then goes on, with the lock released, to the
 * group record's deputy list and the admin cache.
 */
#include "plugin/moderation/join_memory.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_actions.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "sdk/event.h"

namespace plugin::moderation {

namespace {

using nlohmann::json;

struct Who {
  std::string bot, group, user;
  // One missing part is enough, because a key with an empty segment could be shared by unrelated
  // events.
  bool blank() const { return bot.empty() || group.empty() || user.empty(); }
};

Who who(const sdk::Event& ev) {
  return {std::string(base::TrimSpace(ev.SelfID)), std::string(base::TrimSpace(ev.GroupID)),
          std::string(base::TrimSpace(ev.UserID))};
}

// An entry that ends exactly now survives the sweep, but the readers ask for a time later than now
// and already treat it as expired.
void sweepExpired(std::unordered_map<std::string, base::SystemTime>& table, base::SystemTime now) {
  std::erase_if(table, [&](const auto& entry) { return entry.second < now; });
}

// The deputy list with the member added (a promotion of anybody but the
// owner) or removed; nullopt when it stays as it is.
std::optional<std::vector<std::string>> mirroredDeputies(const json& values, const std::string& user, bool is_admin) {
  std::vector<std::string> deputies;
  if (auto it = values.find("deputy_owner_qq"); it != values.end()) deputies = stringsAny(*it);
  // Stored entries may carry spaces, so they are trimmed here; user was already trimmed by who().
  auto same = [&](const std::string& d) { return base::TrimSpace(d) == user; };
  const bool listed = std::any_of(deputies.begin(), deputies.end(), same);
  // A promotion of the owner skips this branch and ends in the removal below. With owner 31000,
  // the list [" 31000 ", "32000"] becomes ["32000"].
  if (is_admin && str(values, "owner_qq") != user) {
    if (listed) return std::nullopt;
    deputies.push_back(user);
    return deputies;
  }
  if (!listed) return std::nullopt;
  std::erase_if(deputies, same);
  return deputies;
}

// Without an initialized record, neither the deputy list nor the cache is touched.
void mirrorAdminRole(Manager& m, const Who& w, bool is_admin) {
  auto record = services::groupAuthorization(m, w.group);
  if (!record || !boolv(record->Values(), "initialized")) return;
  // A first look at the record that was read, so that an unchanged list causes no write at all.
  if (mirroredDeputies(record->Values(), w.user, is_admin)) {
    // Computed again on the committed record, so a concurrent change of the
    // record is never overwritten; a failed write is not reported.
    (void)services::updateGroupRecord(m, record->id, [&](json& values) -> base::Result<bool> {
      if (!boolv(values, "initialized")) return false;
      auto next = mirroredDeputies(values, w.user, is_admin);
      if (!next) return false;
      values["deputy_owner_qq"] = *next;
      return true;
    });
  }
  // Runs even when the deputy list was already right, since the cached admins can still be out of
  // date.
  services::invalidateAdminCache(m, w.bot, w.group);
}

}  // namespace

std::string joinPollKey(std::string_view self_id, std::string_view group_id) {
  std::string key(base::TrimSpace(self_id));
  key += '/';
  key += base::TrimSpace(group_id);
  return key;
}

bool rememberFrameworkJoin(Manager& m, const sdk::Event& ev) {
  const Who w = who(ev);
  if (w.blank()) return true;
  const std::string poll = joinPollKey(w.bot, w.group);
  const auto now = m.now();
  auto& st = m.moderationState();
  bool repeat = false;
  {
    std::lock_guard lk(st.joinPollMu);
    const std::string key = poll + "/" + w.user;
    // Must be read before the window is restarted below; the other way round, every join would
    // look like a repeat.
    if (auto it = st.recentFrameworkJoins.find(key); it != st.recentFrameworkJoins.end()) repeat = it->second > now;
    // Only an existing snapshot is extended. Creating one with this single member would serve the
    // poller as a baseline and make the rest of the group look newly joined.
    if (auto snap = st.joinMemberSnapshots.find(poll); snap != st.joinMemberSnapshots.end()) {
      snap->second.insert(w.user);
    }
    st.recentFrameworkJoins[key] = now + kJoinRepeatWindow;
  }
  return !repeat;
}

void forgetFrameworkJoin(Manager& m, const sdk::Event& ev) {
  const Who w = who(ev);
  if (w.blank()) return;
  const std::string poll = joinPollKey(w.bot, w.group);
  auto& st = m.moderationState();
  std::lock_guard lk(st.joinPollMu);
  st.recentFrameworkJoins.erase(poll + "/" + w.user);
  // Without this, a member who leaves and returns between two polls would still be in the
  // snapshot, and the poller would not see the return.
  if (auto snap = st.joinMemberSnapshots.find(poll); snap != st.joinMemberSnapshots.end()) snap->second.erase(w.user);
  // The text must equal the key blacklistAdmissionActionKey builds for "join", or the hold stays
  // in place.
  st.blacklistActionNext.erase("blacklist/join/" + poll + "/" + w.user);
}

bool rememberAdminChange(Manager& m, bool is_admin, const sdk::Event& ev) {
  const Who w = who(ev);
  if (w.blank()) return true;
  const std::string poll = joinPollKey(w.bot, w.group);
  // The role is part of the key, so a promotion and a demotion within one window don't count as
  // repeats of each other.
  const std::string key = poll + "/" + w.user + "/" + (is_admin ? "admin" : "member");
  const auto now = m.now();
  auto& st = m.moderationState();
  bool role_change = false;
  bool recent = false;
  {
    std::lock_guard lk(st.joinPollMu);
    sweepExpired(st.recentAdminChanges, now);
    if (auto snap = st.adminRoleSnapshots.find(poll); snap != st.adminRoleSnapshots.end()) {
      // The old role is compared before set() overwrites it. A member unknown to the snapshot
      // gives no verdict, and the time table decides alone.
      if (auto was = snap->second.role(w.user)) role_change = *was != is_admin;
      snap->second.set(w.user, is_admin);
    }
    if (auto it = st.recentAdminChanges.find(key); it != st.recentAdminChanges.end()) recent = it->second > now;
    st.recentAdminChanges[key] = now + kJoinRepeatWindow;
  }
  // Called after the lock is released because it goes to the store. It runs for repeats too, which
  // repairs a deputy list that has drifted.
  mirrorAdminRole(m, w, is_admin);
  // For set, unset, set within 120 s, the third call finds its key still recent, but the snapshot
  // shows the member going from plain to admin, so it counts as a change.
  return role_change || !recent;
}

TrackedRole trackedAdminRole(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "1" || r == "admin" || r == "administrator" || r == "管理员") return {true, true};
  if (r == "0" || r == "member" || r == "成员") return {false, true};
  return {};
}

}  // namespace plugin::moderation
