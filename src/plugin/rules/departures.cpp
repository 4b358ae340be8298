#include "plugin/rules/links.h"

#include "sdk/event.h"

namespace plugin::rules {

// Departures are not recognised yet.
bool isDepartureNotice(std::string_view, const sdk::Event&) { return false; }
std::optional<sdk::Event> routeSelfDepartureNotice(Manager&, const sdk::Event&) { return std::nullopt; }

}  // namespace plugin::rules
