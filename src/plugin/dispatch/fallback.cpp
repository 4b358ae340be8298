#include "plugin/dispatch/links.h"

namespace plugin::dispatch {

// Not built yet: neither link takes a message.
bool handleModeration(Manager&, EventContext&, const sdk::Event&) { return false; }
bool handleCommand(Manager&, EventContext&, const sdk::Event&) { return false; }

}  // namespace plugin::dispatch
