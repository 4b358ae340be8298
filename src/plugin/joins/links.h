// The joins family's links in the other families' chains: the verification
// answer (the group-message pipeline's step after the legacy claim) and the
// join-request review commands (a link of the command chain).
#pragma once

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::joins {

// A pending verification's answer; true stops the message pipeline.
bool handleVerificationAnswer(Manager& m, EventContext& ctx, const sdk::Event& ev);
// 调试入群, 调试邀请, 同意, 拒绝; false for any other command.
bool handleReviewRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const services::ConfiguredCommand& cmd);

}  // namespace plugin::joins
