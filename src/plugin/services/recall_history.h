// The in-memory history of members' recent group messages, by which the
// framework can withdraw them: at most 500 messages and 24 hours per member.
// Keys of members who go quiet are swept once a minute, so the table does
// not grow with groups and members that stopped writing. Thread-safe: every
// operation takes the lock of its group's shard for its own step only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

inline constexpr size_t kRecallHistoryMax = 500;
inline constexpr std::chrono::hours kRecallHistoryAge{24};
inline constexpr std::chrono::minutes kRecallSweepEvery{1};

std::string recallHistoryKey(std::string_view self_id, std::string_view group_id, std::string_view member);

// Stores a member's group message for the recall command.
void recordRecallMessage(Manager& m, const sdk::Event& ev);

// The cached message a recall notice names (by member when it has one, and
// by sequence or random number); nothing when none matches.
std::optional<RecallMessageRef> recalledMessage(Manager& m, const sdk::Event& ev);
// The member's newest min(limit, held) messages, newest first.
std::vector<RecallMessageRef> recentRecallMessages(Manager& m, std::string_view self_id, std::string_view group_id,
                                                   std::string_view member, int64_t limit);
// Removes the given messages (by sequence and random number) from the
// member's history.
void forgetRecalledMessages(Manager& m, std::string_view self_id, std::string_view group_id,
                            std::string_view member, const std::vector<RecallMessageRef>& messages);
// Number of keys held (tests).
size_t recallHistoryKeys(Manager& m);

}  // namespace plugin::services
