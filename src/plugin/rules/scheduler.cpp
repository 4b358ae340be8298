#include "plugin/rules/links.h"

namespace plugin::rules {

// No stored task is run yet; the loop ends at once.
void suiteTaskLoop(Manager&, const base::ContextPtr&) {}

}  // namespace plugin::rules
