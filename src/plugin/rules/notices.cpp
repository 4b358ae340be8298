#include "plugin/rules/links.h"

#include "sdk/event.h"

namespace plugin::rules {

// The notice pipeline has no steps yet: nothing is taken.
bool handleSuiteNotice(Manager&, EventContext&, const sdk::Event&) { return false; }

}  // namespace plugin::rules
