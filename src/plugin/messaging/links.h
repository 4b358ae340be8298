// The messaging family's links in the intake chain: the automatic recall of
// messages sent by the configured bot accounts.
#pragma once

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
}

namespace plugin::messaging {

// Schedules the delayed recall of a group message sent by a bot account
// configured for recall.
void scheduleConfiguredBotRecall(Manager& m, const sdk::Event& ev);

}  // namespace plugin::messaging
