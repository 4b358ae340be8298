// The hourly chime's scan of each tick.
#include "plugin/scheduled/tasks.h"

namespace plugin::scheduled {

// No chime is configured to run yet: the scan offers nothing.
void runHourly(Manager&, base::SystemTime) {}

}  // namespace plugin::scheduled
