// The names nearly every plugin header passes around by reference: the
// framework's event, the manager and an event's handling context.
#pragma once

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
class EventContext;
}  // namespace plugin
