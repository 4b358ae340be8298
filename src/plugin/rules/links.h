// The group-rules family's links in the intake chain: the message, friend and
// notice pipelines, the group record's switch and management test, the black
// lists, the routing of a bot's own departure and the task scheduler.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
class EventContext;
}  // namespace plugin

namespace plugin::rules {

// The private-message pipeline.
void handleSuiteFriend(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The group-message pipeline; true when a step took the message.
bool handleSuiteMessage(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The group-notice pipeline; true when a step took the notice.
bool handleSuiteNotice(Manager& m, EventContext& ctx, const sdk::Event& ev);
// When the notice says the receiving bot itself left, the event carried on by
// another bot of the program that manages the group; nullopt: unchanged.
std::optional<sdk::Event> routeSelfDepartureNotice(Manager& m, const sdk::Event& ev);
// Whether this bot manages the group (always true without a data store).
bool suiteGroupEnabled(Manager& m, std::string_view self_id, std::string_view group_id);
// The blacklist kick on the global ("global-lists") or per-group ("lists")
// rows; true when it took the message.
bool blocklisted(Manager& m, EventContext& ctx, const sdk::Event& ev, bool global);
// The commands 开启群管 and 关闭群管; true when it took the message.
bool handleGroupManagementToggle(Manager& m, EventContext& ctx, const sdk::Event& ev);
// Whether the notice kind (and the raw payload's hints) tells of a departure.
bool isDepartureNotice(std::string_view kind, const sdk::Event& ev);
// The task scheduler's loop; returns when ctx ends.
void suiteTaskLoop(Manager& m, const base::ContextPtr& ctx);

}  // namespace plugin::rules
