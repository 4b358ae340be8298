// The joins family's state inside the manager: the open join verifications,
// the random source of their sums and the per-group locks of the invitation
// record. Leaf locks, except inviteLock, which is taken before the data
// store's lock and held across one look-up and write of an "invites" row.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/random.h"
#include "base/time.h"

namespace plugin::joins {

// One pending join question.
struct VerificationChallenge {
  std::string answer;  // decimal digits
  base::SystemTime expires{};
  int64_t errors = 0;
  std::string selfID;
  std::string groupID;
  std::string userID;
};

inline constexpr size_t kInviteLockStripes = 64;

struct State {
  std::mutex verifyMu;  // guards verifications
  std::unordered_map<std::string, VerificationChallenge> verifications;  // bot/group/member, untrimmed

  // Draws the verification sums. Replaced only before the first event
  // (tests); thread-safe itself.
  std::shared_ptr<base::Random> random = std::make_shared<base::DefaultRandom>();

  // One group always maps to the same lock.
  std::array<std::mutex, kInviteLockStripes> inviteLocks;
  std::mutex& inviteLock(std::string_view group_id) {
    return inviteLocks[std::hash<std::string_view>{}(group_id) % kInviteLockStripes];
  }

  // Blacklist action keys whose last action failed: a failure repeating
  // for one key is audited once per streak.
  std::mutex streakMu;  // guards failureStreaks
  std::unordered_set<std::string> failureStreaks;

  // Sequence of the retry jobs' keys, so two runs never share one.
  std::atomic<uint64_t> applyRuns{0};
};

}  // namespace plugin::joins
