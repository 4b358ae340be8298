#include "plugin/rules/links.h"

namespace plugin::rules {

// Group records are not read yet: every group counts as managed, and the
// switch commands are not taken.
bool suiteGroupEnabled(Manager&, std::string_view, std::string_view) { return true; }
bool handleGroupManagementToggle(Manager&, EventContext&, const sdk::Event&) { return false; }

}  // namespace plugin::rules
