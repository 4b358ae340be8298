// The moderation family's links in the intake chain and per connection:
// framework mute notices and member-list polling.
#pragma once

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::moderation {

// Records a group notice that reports a mute.
void trackFrameworkMuteNotice(Manager& m, const sdk::Event& ev);
// Member-list polling of one connection; returns when ctx ends.
void joinMemberPollLoop(Manager& m, const base::ContextPtr& ctx);

}  // namespace plugin::moderation
