// Black lists enforced by the member-list poller, without a notice: pending
// join applications of listed applicants and listed current members are
// handed to the join admission step as synthetic events. Called on the poll
// task.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugin/fwd.h"

namespace sdk {
struct Member;
}

namespace plugin::moderation {

class PollPacer;

// Whether an enabled black list of this bot applies to the group (any of the
// bot's global black entries, or a group entry naming the group).
bool blacklistScopeActive(Manager& m, std::string_view bot, std::string_view group);
// Replays the bot's pending join applications in the given groups.
void pollBlacklistApplications(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer, const std::string& bot,
                               const std::set<std::string>& groups);
// Hands every listed member of a fresh member list to the admission step.
void enforceBlacklistedMembers(Manager& m, const base::ContextPtr& ctx, const std::string& bot,
                               const std::string& group, const std::vector<sdk::Member>& members);

}  // namespace plugin::moderation
