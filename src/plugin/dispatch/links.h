// The event-dispatch family's links in the intake chain: member names, legacy
// claims, config.json keyword moderation, the built-in fallback commands and
// join requests. Each takes the manager, the event's context and the event,
// and a link that can consume the event answers whether it took it.
#pragma once

#include <string_view>

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
class EventContext;
}  // namespace plugin

namespace plugin::dispatch {

// Remembers the sender's name for the event's bot and group.
void rememberEventMember(Manager& m, const sdk::Event& ev);
// Remembers a bot's nickname (bot synchronisation).
void rememberBotName(Manager& m, std::string_view self_id, std::string_view nickname);
// Stamps the group's unscoped legacy rows with the event's bot.
void claimLegacyScopedItems(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The same for one bot and group (an empty group claims the global rows only).
void claimLegacyScopedItems(Manager& m, std::string_view self_id, std::string_view group_id);
// Moves one member's legacy sign-in counter to the bot's key.
void claimLegacyPointSign(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);
// Keyword moderation from config.json.
bool handleModeration(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The built-in fallback commands.
bool handleCommand(Manager& m, EventContext& ctx, const sdk::Event& ev);
// Join requests and invitations.
void handleNotice(Manager& m, EventContext& ctx, const sdk::Event& ev);

}  // namespace plugin::dispatch
