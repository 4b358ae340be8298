#include "plugin/rules/links.h"

#include "sdk/event.h"

namespace plugin::rules {

// The pipelines have no steps yet: nothing is taken.
void handleSuiteFriend(Manager&, EventContext&, const sdk::Event&) {}
bool handleSuiteMessage(Manager&, EventContext&, const sdk::Event&) { return false; }
bool handleSuiteNotice(Manager&, EventContext&, const sdk::Event&) { return false; }

}  // namespace plugin::rules
