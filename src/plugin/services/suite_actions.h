// The one executor of the automatic punishments of the rules and the
// moderation steps.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::services {

// The one executor of automatic punishments: action word (any form
// normalizeModerationAction reads), mute seconds (below 1: 600), rule id
// ("local:<id>", "global:<id>", "media-policy", "anti-spam", ...) and the
// pattern that triggered it. True when at least one step succeeded. A kick,
// warning or mute of a sender without a number is a step that failed, logged
// and audited with the others.
bool applySuiteAction(Manager& m, const base::ContextPtr& ctx, std::string_view action, int64_t seconds,
                      std::string_view rule_id, const sdk::Event& ev, std::string_view pattern);

}  // namespace plugin::services
