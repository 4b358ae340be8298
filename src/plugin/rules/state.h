// The group-rules family's caches inside the manager: recent messages for
// anti-spam and the open join verifications. Leaf locks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plugin::rules {

// One recent message of a member (anti-spam).
struct MessageActivity {};
// One open join verification.
struct VerificationChallenge {};

struct State {
  std::mutex activityMu;  // guards activity
  std::unordered_map<std::string, std::vector<MessageActivity>> activity;  // bot/group/member

  std::mutex verifyMu;  // guards verifications
  std::unordered_map<std::string, VerificationChallenge> verifications;  // bot/group/member

  // The scheduler's memory of the interval run statuses, so a tick does not
  // read every status object again: row id -> the tick time of the last
  // attempt (nullopt: none). Filled from the store on first sight and by
  // every start the scheduler writes; nothing else writes these statuses.
  std::mutex intervalMu;  // guards intervalAttempts
  std::unordered_map<std::string, std::optional<std::chrono::system_clock::time_point>> intervalAttempts;

  // Run before a verification penalty; never set by the program.
  std::function<void()> beforeVerificationPenalty;
};

}  // namespace plugin::rules
