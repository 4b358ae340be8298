// The pipelines of the intake chain: the message, friend and notice
// pipelines, and the task scheduler.
#pragma once

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::dispatch {

// The private-message pipeline.
void handleSuiteFriend(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The group-message pipeline; true when a step took the message.
bool handleSuiteMessage(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The group-notice pipeline; true when a step took the notice.
bool handleSuiteNotice(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The task scheduler's loop; returns when ctx ends.
void suiteTaskLoop(Manager& m, const base::ContextPtr& ctx);

}  // namespace plugin::dispatch
