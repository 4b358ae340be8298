#include "plugin/messaging/links.h"

namespace plugin::messaging {

// No bot account is configured for recall yet.
void scheduleConfiguredBotRecall(Manager&, const sdk::Event&) {}

}  // namespace plugin::messaging
