// The moderation family's links in the intake chain and per connection:
// framework mute notices, member-list polling and the admin-notice
// classification.
#pragma once

#include <string_view>

#include "base/context.h"

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
}

namespace plugin::moderation {

// Records a group notice that reports a mute.
void trackFrameworkMuteNotice(Manager& m, const sdk::Event& ev);
// Member-list polling of one connection; returns when ctx ends.
void joinMemberPollLoop(Manager& m, const base::ContextPtr& ctx);

struct AdminNotice {
  bool becomes_admin = false;
  bool is_admin_notice = false;
};
// Classifies a notice kind (lower-cased and trimmed here): a removal when it
// holds "admin_unset", "unset_admin", "admin_remove", "remove_admin",
// "demote", or both "admin" and "unset"; else a promotion for "admin_set",
// "set_admin", "admin_add", "add_admin", "promote", or both "admin" and "set".
AdminNotice adminNoticeState(std::string_view kind);

}  // namespace plugin::moderation
