/*
 * Turns a set of client counters, a breaker snapshot and a few plain figures into one flat JSON
 * object. Counters go in under their own keys; the two times are first made into text, which stays
 * empty when there is nothing to show.
 */
#include "sdk/stability_metrics.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "sdk/breaker.h"
#include "sdk/client.h"

namespace sdk {

nlohmann::json BuildStabilityMetrics(const ClientCounters& c, const BreakerSnapshot& breaker,
                                     size_t spool_depth, int event_workers, int action_limit) {
  std::string last_frame;
  // Zero or less means no frame time, and the empty text is kept. The cast brings nanoseconds to
  // the system clock's own tick, which may be coarser.
  if (c.last_frame_unix_nanos > 0) {
    auto since_epoch = std::chrono::duration_cast<base::SystemTime::duration>(
        std::chrono::nanoseconds(c.last_frame_unix_nanos));
    last_frame = base::FormatRFC3339(base::SystemTime(since_epoch));
  }
  std::string retry_at;
  // The flag decides, not the state: a half-open breaker can still show its retry time.
  if (breaker.has_retry_at) retry_at = base::FormatRFC3339(breaker.retry_at);

  nlohmann::json m = nlohmann::json::object();
  m["connections"] = c.connections;
  m["events_received"] = c.events_received;
  m["events_dropped"] = c.events_dropped;
  m["event_panics"] = c.event_panics;
  m["event_queue_depth"] = c.event_queue_depth;
  m["event_queue_high_water"] = c.event_queue_high_water;
  m["event_workers"] = event_workers;
  m["event_spool_depth"] = static_cast<int64_t>(spool_depth);
  m["events_spooled"] = c.events_spooled;
  m["events_replayed"] = c.events_replayed;
  m["event_spool_discarded"] = c.event_spool_discarded;
  m["action_inflight"] = c.action_inflight;
  m["action_limit"] = action_limit;
  m["circuit_state"] = breaker.state;
  m["circuit_failures"] = breaker.consecutive_failures;
  m["circuit_opened"] = breaker.opened;
  m["circuit_rejected"] = breaker.rejected;
  m["circuit_retry_at"] = retry_at;
  m["last_frame_at"] = last_frame;
  return m;
}

}  // namespace sdk
