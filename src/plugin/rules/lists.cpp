#include "plugin/rules/links.h"

namespace plugin::rules {

// Black lists are not applied yet.
bool blocklisted(Manager&, EventContext&, const sdk::Event&, bool) { return false; }

}  // namespace plugin::rules
