// The connection's stability figures as one flat map for the dashboard: the
// client's counters, the event spool's depth and the circuit breaker's state.
// The map is a report: the caller owns it and may add keys of its own.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace sdk {

struct ClientCounters;
struct BreakerSnapshot;

// Workers per connection and request slots, as the dashboard shows them.
inline constexpr int kStabilityEventWorkers = 8;
inline constexpr int kStabilityActionLimit = 32;

// The 19 keys "connections" ... "last_frame_at". The two times are local
// RFC 3339 texts to the second ("" when unset). Pure; never fails.
nlohmann::json BuildStabilityMetrics(const ClientCounters& counters, const BreakerSnapshot& breaker,
                                     size_t spool_depth, int event_workers = kStabilityEventWorkers,
                                     int action_limit = kStabilityActionLimit);

}  // namespace sdk
