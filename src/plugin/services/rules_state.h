// The group-rules family's caches inside the manager: recent messages for
// anti-spam and the open join verifications. Leaf locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/services/templates.h"

namespace plugin::rules {
// The rules family's indexes; held here, built and read by rules/rule_index.cpp.
struct RuleIndexCache;
}  // namespace plugin::rules

namespace plugin::services {

// A member's recent messages (anti-spam): the times they were handled, at
// most the group's threshold of them, newest last, and when the newest one
// leaves its window.
struct MessageActivity {
  std::vector<int64_t> stamps;  // nanoseconds since the epoch
  int64_t expiresAt = 0;
};
// bot, group and member as numbers.
struct ActivityKey {
  uint64_t bot = 0, group = 0, member = 0;
  bool operator==(const ActivityKey&) const = default;
};
struct ActivityKeyHash {
  size_t operator()(const ActivityKey& k) const {
    return std::hash<uint64_t>()(k.member * 0x9E3779B97F4A7C15ULL ^ k.group * 0xC2B2AE3D27D4EB4FULL ^ k.bot);
  }
};
// Effective module settings by bot, group and module (group_record.h).
struct ModuleSettingsMemo;
std::shared_ptr<ModuleSettingsMemo> newModuleSettingsMemo();
// One open join verification.
struct VerificationChallenge {};

struct RulesState {
  explicit RulesState(std::shared_ptr<rules::RuleIndexCache> rule_indexes) : indexes(std::move(rule_indexes)) {}

  std::mutex activityMu;  // guards activity
  std::unordered_map<ActivityKey, MessageActivity, ActivityKeyHash> activity;
  int64_t activitySweptAt = 0;  // guarded by activityMu

  // Rule rows by collection stamp (rule_index.h).
  const std::shared_ptr<rules::RuleIndexCache> indexes;
  // Set at wiring, before the first event; read-only afterwards.
  RewardLedgers rewardLedgers;
  const std::shared_ptr<ModuleSettingsMemo> moduleSettings = newModuleSettingsMemo();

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

}  // namespace plugin::services
