// Rows and counters written before everything was kept per bot account are
// stamped with the first bot that handles something of their group.
#pragma once

#include <string_view>

#include "plugin/fwd.h"

namespace plugin::services {

// Stamps the group's unscoped legacy rows with the event's bot.
void claimLegacyScopedItems(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The same for one bot and group (an empty group claims the global rows only).
void claimLegacyScopedItems(Manager& m, std::string_view self_id, std::string_view group_id);
// Moves one member's legacy sign-in counter to the bot's key.
void claimLegacyPointSign(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);

}  // namespace plugin::services
