/*
 * Checks the metrics object before anything has happened, with counters set by hand, and while a
 * circuit breaker opens, half-opens and closes again. Times are fixed and passed to the breaker as
 * arguments, so no test has to wait. The expected local times depend on the zone the fixture sets
 * through TZ.
 */
#include "sdk/stability_metrics.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/breaker.h"
#include "sdk/client.h"

namespace sdk {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

class StabilityMetricsTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and tzset() makes the C library take up the new value, so it
  // follows every change.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);  // UTC+8 without a zone database
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2025-03-01T00:30:00Z
  base::SystemTime t0 = base::FromUnixSeconds(1740789000);
};

TEST_F(StabilityMetricsTest, BeforeAnyConnection) {
  CircuitBreaker breaker;
  json m = BuildStabilityMetrics(ClientCounters{}, breaker.snapshot(), 0);
  // Counted before the lookups, because operator[] on a non-const json adds a missing key as null.
  EXPECT_EQ(m.size(), 19u);
  EXPECT_EQ(m["connections"], 0u);
  EXPECT_EQ(m["last_frame_at"], "");
  EXPECT_EQ(m["circuit_state"], "closed");
  EXPECT_EQ(m["circuit_retry_at"], "");
  EXPECT_EQ(m["event_workers"], 8);
  EXPECT_EQ(m["action_limit"], 32);
  for (const char* key : {"events_received", "events_dropped", "event_panics", "event_queue_depth",
                          "event_queue_high_water", "event_spool_depth", "events_spooled", "events_replayed",
                          "event_spool_discarded", "action_inflight", "circuit_failures", "circuit_opened",
                          "circuit_rejected"}) {
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key], 0) << key;
  }
}

TEST_F(StabilityMetricsTest, CountersAndTypes) {
  ClientCounters c;
  c.connections = 2;
  c.events_received = 10;
  c.events_dropped = 1;
  c.event_panics = 3;
  c.event_queue_depth = 0;
  c.event_queue_high_water = 77;
  c.events_spooled = 4;
  c.events_replayed = 5;
  c.event_spool_discarded = 6;
  c.action_inflight = -1;
  c.last_frame_unix_nanos = base::UnixNanos(t0) + 999'000'000;  // the fraction is dropped
  json m = BuildStabilityMetrics(c, CircuitBreaker().snapshot(), 12);
  EXPECT_EQ(m["connections"], 2u);
  EXPECT_TRUE(m["connections"].is_number_unsigned());
  EXPECT_EQ(m["event_queue_depth"], 0);
  EXPECT_EQ(m["event_queue_high_water"], 77u);
  EXPECT_EQ(m["event_spool_depth"], 12);
  EXPECT_EQ(m["action_inflight"], -1);
  EXPECT_EQ(m["last_frame_at"], "2025-03-01T08:30:00+08:00");

  // The same counters in another zone: the text moves back eight hours and UTC is written as Z.
  setenv("TZ", "UTC0", 1);
  tzset();
  m = BuildStabilityMetrics(c, CircuitBreaker().snapshot(), 0);
  EXPECT_EQ(m["last_frame_at"], "2025-03-01T00:30:00Z");
}

TEST_F(StabilityMetricsTest, HalfOpenKeepsRetryTimeUntilSuccess) {
  CircuitBreaker breaker;
  // Five failures at t0 open the breaker, each reported with the ticket its own allow() gave.
  for (int i = 0; i < 5; ++i) {
    auto ticket = breaker.allow(t0);
    ASSERT_TRUE(ticket);
    breaker.failure(t0, *ticket);
  }
  ASSERT_FALSE(breaker.allow(t0 + seconds(1)));  // refused while open
  // The retry time, t0 + 15 s, is reached, so this call is let through as the probe and the state
  // becomes half_open. 00:30:15 UTC reads 08:30:15 in the fixture's zone.
  auto probe = breaker.allow(t0 + seconds(15));
  ASSERT_TRUE(probe);
  json m = BuildStabilityMetrics(ClientCounters{}, breaker.snapshot(), 0);
  EXPECT_EQ(m["circuit_state"], "half_open");
  EXPECT_EQ(m["circuit_retry_at"], "2025-03-01T08:30:15+08:00");
  EXPECT_EQ(m["circuit_failures"], 5);
  EXPECT_EQ(m["circuit_opened"], 1u);
  // Counts the call refused at t0 + 1 s; the probe adds nothing.
  EXPECT_EQ(m["circuit_rejected"], 1u);

  breaker.success();
  m = BuildStabilityMetrics(ClientCounters{}, breaker.snapshot(), 0);
  EXPECT_EQ(m["circuit_state"], "closed");
  EXPECT_EQ(m["circuit_retry_at"], "");
  EXPECT_EQ(m["circuit_failures"], 0);
}

}  // namespace
}  // namespace sdk
