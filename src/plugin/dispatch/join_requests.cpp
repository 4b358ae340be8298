#include "plugin/dispatch/links.h"

namespace plugin::dispatch {

// Join requests and invitations are not handled yet.
void handleNotice(Manager&, EventContext&, const sdk::Event&) {}

}  // namespace plugin::dispatch
