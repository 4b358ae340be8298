// The event-dispatch family's caches inside the manager: legacy claims, the
// admin cache and the remembered member and bot names. Each lock guards only
// the fields listed after it and is a leaf lock unless its comment says
// otherwise.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"

namespace plugin::services {

// Group admins of one bot and group with their expiry (privilege levels).
struct AdminCacheEntry {
  std::unordered_set<std::string> ids;     // members with a manager role
  std::unordered_set<std::string> owners;  // those of them whose role is owner
  base::SystemTime expiresAt{};
};

struct DispatchState {
  // Serialises the claiming of legacy unscoped rows; held across the store's
  // reads and writes of one claim.
  std::mutex scopeMigrationMu;

  std::mutex adminMu;  // guards adminCache
  std::unordered_map<std::string, AdminCacheEntry> adminCache;  // bot + "/" + group

  std::shared_mutex memberNameMu;  // guards memberNames and botNames
  std::unordered_map<std::string, std::string> memberNames;  // bot, group, member joined by '\0'
  std::unordered_map<std::string, std::string> botNames;     // bot number

  // Retry delays of join-request actions and of the applicant checks; empty:
  // the defaults.
  std::vector<base::Nanos> groupApplyRetryDelays;
  std::vector<base::Nanos> groupApplyJoinCheckDelays;
};

}  // namespace plugin::services
