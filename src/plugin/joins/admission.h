// Join admission: refusing blacklisted applicants and removing blacklisted
// newcomers (throttled per bot, group and member by the blacklist action
// holds), the join, leave, kick and admin tips with the newcomer's private
// greeting, and the "invites" row of every observed join.
//
// Thread-safe. recordInviteObservation takes the group's invite lock
// (joins::State) before the store's lock, so that two bots recording one
// join at once leave one row.
#pragma once

#include <string_view>
#include <utility>

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::joins {

inline constexpr std::string_view kBlacklistPromptKey = "分群黑名单检测";
inline constexpr std::string_view kBlacklistApplyReason = "黑名单成员禁止加入";

// Refuses a listed applicant's join request or removes a listed newcomer;
// true: the notice pipeline stops.
bool handleBlacklistAdmission(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev);
// The tips of joins, departures and admin changes, the private greeting,
// the join voice and the departure black list.
void handleJoinSwitchNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev);
// Writes the join's "invites" row, or adds this bot to the row another bot
// wrote for the same join within 120 s. Store errors are ignored.
void recordInviteObservation(Manager& m, const sdk::Event& ev);

}  // namespace plugin::joins
