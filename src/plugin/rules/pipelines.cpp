#include "plugin/rules/links.h"

#include "plugin/dispatch/commands.h"
#include "plugin/joins/links.h"
#include "sdk/event.h"

namespace plugin::rules {

// The friend pipeline has no steps yet: nothing is taken.
void handleSuiteFriend(Manager&, EventContext&, const sdk::Event&) {}
// Configured commands are the only group rule built so far.
bool handleSuiteMessage(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  if (joins::handleVerificationAnswer(m, ctx, ev)) return true;
  return dispatch::handleConfiguredCommand(m, ctx, ev);
}

}  // namespace plugin::rules
