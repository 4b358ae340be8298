// The moderation family's caches inside the manager: group-card tracking and
// the member-polling memory with the blacklist-action holds. Leaf locks.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/time.h"

namespace plugin::moderation {

struct State {
  std::mutex cardMu;  // guards cardCache
  std::unordered_map<std::string, std::string> cardCache;  // last seen card per member

  std::mutex joinPollMu;  // guards the five maps below
  std::unordered_map<std::string, std::unordered_set<std::string>> joinMemberSnapshots;
  std::unordered_map<std::string, base::SystemTime> recentFrameworkJoins;
  std::unordered_map<std::string, std::unordered_map<std::string, bool>> adminRoleSnapshots;
  std::unordered_map<std::string, base::SystemTime> recentAdminChanges;
  std::unordered_map<std::string, base::SystemTime> blacklistActionNext;
};

}  // namespace plugin::moderation
