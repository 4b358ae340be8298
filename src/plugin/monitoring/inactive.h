// Long-silent members: finding, calling out and removing them (group commands
// and the console's action), and the list of members whose entries look
// broken. Everything is computed from a fresh member list; only the pending
// cleanup of a group is stored (runtime setting "inactive-cleanup/B/G").
//
// Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"
#include "sdk/lists.h"

namespace plugin::monitoring {

using services::ConfiguredCommand;

struct InactiveMember {
  sdk::Member member;
  base::SystemTime last = base::SystemTime::min();  // min: never spoke (or not given)
};

struct AbnormalMember {
  sdk::Member member;
  std::vector<std::string> reasons;
};

struct InactiveArguments {
  int64_t days = 0;
  int64_t count = 0;
  std::string error;  // empty when fine
};

// A framework time: 0 or less is not given (SystemTime::min()); above 10^12
// milliseconds, else seconds.
base::SystemTime unixTime(int64_t v);
InactiveArguments parseInactiveArguments(std::string_view canonical, std::string_view text, int64_t default_days,
                                         int64_t default_count);
// The members silent for days (never-spoken first, then oldest first), at
// most count. A cutoff before the clock's range is the earliest time.
std::vector<InactiveMember> inactiveMembers(const std::vector<sdk::Member>& members, std::string_view self_id,
                                            base::SystemTime now, int64_t days, int64_t count, bool exclude_admins);
// At most 30 members with broken entries.
std::vector<AbnormalMember> abnormalMembers(const std::vector<sdk::Member>& members, base::SystemTime now);
std::vector<std::string> abnormalMemberLines(const std::vector<sdk::Member>& members, base::SystemTime now);

// Links of the command chain.
bool handleInactiveMemberCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);
bool handleInactiveCleanupCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                  const ConfiguredCommand& cmd);

// The console's inactive-member action (query, notify, cleanup, abnormal).
base::Result<nlohmann::json> ExecuteInactiveMemberAction(Manager& m, const base::ContextPtr& ctx,
                                                         std::string_view self_id, std::string_view group_id,
                                                         std::string_view action, int64_t days, int64_t limit,
                                                         bool confirmed);

}  // namespace plugin::monitoring
