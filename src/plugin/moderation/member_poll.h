// Member-list polling of one connection (see member_poll.cpp): the steps,
// exposed for tests. Called on the poll task only.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace sdk {
struct Member;
}
namespace plugin {
class Manager;
}

namespace plugin::moderation {

// Spaces the poller's requests at least 20 ms apart on the manager's clock.
class PollPacer {
 public:
  // False when ctx ended while waiting.
  bool next(Manager& m, const base::ContextPtr& ctx);

 private:
  bool started_ = false;
  base::SystemTime last_{};
};

// One round over the online bots and their planned groups.
void pollJoinedMembers(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer);
// Compare a fresh list with the group's snapshot and replay what changed.
void detectJoinedMembers(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                         const std::vector<sdk::Member>& members);
void detectAdminRoleChanges(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                            const std::vector<sdk::Member>& members);

}  // namespace plugin::moderation
