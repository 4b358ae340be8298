#include "plugin/dispatch/links.h"

namespace plugin::dispatch {

// Legacy rows are not claimed yet.
void claimLegacyScopedItems(Manager&, EventContext&, const sdk::Event&) {}

}  // namespace plugin::dispatch
