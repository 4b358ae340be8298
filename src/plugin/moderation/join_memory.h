// What the notice pipeline and the member-list poller remember of joins and
// admin changes, so that a join or admin change seen both as a framework
// notice and in a polled member list is handled once within 120 seconds; and
// the classification of framework member roles.
//
// Everything lives in moderation::State under joinPollMu, which is held only
// for the map work, never across a store or framework call. Every function
// may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "plugin/fwd.h"

namespace plugin::moderation {

// How long a remembered join or admin change makes a repeat a duplicate.
inline constexpr std::chrono::seconds kJoinRepeatWindow{120};

// The trimmed bot account, "/" and the trimmed group number.
std::string joinPollKey(std::string_view self_id, std::string_view group_id);

// Records a join notice. False when the same member's join of this group
// was recorded by this bot within the last 120 s (the notice is a repeat);
// every call (also a repeat) restarts the window. True, recording nothing,
// when the bot, group or member is blank.
bool rememberFrameworkJoin(Manager& m, const sdk::Event& ev);
// A departure: forgets the member's recorded join and the hold of a
// blacklist kick, so that a rejoin counts as new.
void forgetFrameworkJoin(Manager& m, const sdk::Event& ev);
// Records an admin change (is_admin: the member became an admin) and mirrors
// it into the group record's deputy list (written only when the list
// changes). False when the same change was recorded within 120 s and the
// role snapshot shows no change.
bool rememberAdminChange(Manager& m, bool is_admin, const sdk::Event& ev);

struct TrackedRole {
  bool is_admin = false;
  bool tracked = false;  // false: the owner, an empty or unknown role
};
// "1", "admin", "administrator", "管理员" are admins; "0", "member", "成员"
// plain members (trimmed, any case); anything else is not tracked.
TrackedRole trackedAdminRole(std::string_view role);

}  // namespace plugin::moderation
