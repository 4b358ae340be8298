// The router's own links in the intake chain: config.json keyword moderation
// and the built-in fallback commands. Each takes the manager, the event's
// context and the event, and answers whether it took the event.
#pragma once

#include "plugin/fwd.h"

namespace plugin::dispatch {

// Keyword moderation from config.json.
bool handleModeration(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The built-in fallback commands.
bool handleCommand(Manager& m, EventContext& ctx, const sdk::Event& ev);

}  // namespace plugin::dispatch
