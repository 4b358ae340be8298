// The hourly chime's scan of each tick.
#include "plugin/chime/links.h"
#include "plugin/scheduled/tasks.h"

namespace plugin::scheduled {

void runHourly(Manager& m, base::SystemTime t) { chime::runHourly(m, t); }

}  // namespace plugin::scheduled
