// The group-rules family's caches inside the manager: recent messages for
// anti-spam and the open join verifications. Leaf locks.
#pragma once

#include <functional>
#include <mutex>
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

  // Run before a verification penalty; never set by the program.
  std::function<void()> beforeVerificationPenalty;
};

}  // namespace plugin::rules
