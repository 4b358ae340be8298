// The moderation family's caches inside the manager: group-card tracking and
// the member-polling memory with the blacklist-action holds. Leaf locks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/poll_index.h"

namespace plugin::moderation {

// The picture scan behind the QR policy (detectQRCodeURLs unless a test
// sets another before the first event).
using QRDetector = std::function<base::Result<bool>(const base::ContextPtr&, const std::vector<std::string>&)>;

// Where the member poller hands what it finds: the group-notice pipeline,
// and join admission of a listed applicant or newcomer. The wiring
// (dispatch/wiring.cpp) sets them, so this family never calls up or across.
using NoticeHandler = std::function<void(Manager&, EventContext&, const sdk::Event&)>;
using AdmissionHandler =
    std::function<void(Manager&, const base::ContextPtr&, std::string_view kind, const sdk::Event&)>;

struct State {
  QRDetector qrDetector;  // set before the first event, read-only afterwards
  // Set at wiring, before any loop starts; read-only afterwards.
  NoticeHandler noticePipeline;
  AdmissionHandler blacklistAdmission;

  std::mutex cardMu;  // guards cardCache
  std::unordered_map<std::string, std::string> cardCache;  // last seen card per member

  // The store as the member poller reads it, kept while the collections it
  // reads keep their stamps.
  std::shared_ptr<PollIndexCache> pollIndex = newPollIndexCache();

  std::mutex joinPollMu;  // guards the six maps below
  std::unordered_map<std::string, MemberSnapshot> joinMemberSnapshots;
  std::unordered_map<std::string, base::SystemTime> recentFrameworkJoins;
  std::unordered_map<std::string, AdminRoleSnapshot> adminRoleSnapshots;
  std::unordered_map<std::string, base::SystemTime> recentAdminChanges;
  std::unordered_map<std::string, base::SystemTime> blacklistActionNext;
  // Per poll key: a digest of the names in the last member list whose names
  // went into the name cache; an unchanged list is not stored again.
  std::unordered_map<std::string, uint64_t> memberNameDigests;
};

}  // namespace plugin::moderation
