/*
 * Drives the breaker through its states with made-up times around a fixed start, so cooldowns of
 * up to two minutes pass without waiting. The breaker tests feed in failures, report probe
 * outcomes through tickets and read the effect from snapshot(). The fixture gives each of them a
 * fresh breaker, so its counts start at zero. The clock test instead changes the process's time
 * zone and clears it afterwards.
 */
#include "sdk/breaker.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace sdk {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  // Whole days after the epoch, so t0 is midnight UTC; the clock test relies on the same day
  // count.
  base::SystemTime t0 = base::SystemTime{} + std::chrono::hours(24 * 20000);

  // Each failure is admitted first, so the breaker must be closed on entry and n may be at most
  // the failures left until it opens: after the fifth, another allow() at the same time would be
  // refused.
  void failTimes(int n, base::SystemTime at) {
    for (int i = 0; i < n; ++i) {
      auto t = cb.allow(at);
      ASSERT_TRUE(t.has_value());
      cb.failure(at, *t);
    }
  }
  // Admits the probe at `at` (the breaker must be open with retryAt <= at).
  BreakerTicket probe(base::SystemTime at) {
    auto t = cb.allow(at);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(t && t->probe);
    // The default ticket lets the test run on after a failed expectation instead of reading an
    // empty result.
    return t.value_or(BreakerTicket{});
  }
  CircuitBreaker cb;
};

TEST_F(BreakerTest, CountsOnlyConsecutiveFailures) {
  // Eight failures in all, but the success between them restarts the count, so neither run of four
  // reaches five.
  failTimes(4, t0);
  cb.success();
  failTimes(4, t0);
  auto s = cb.snapshot();
  EXPECT_EQ(s.state, "closed");
  EXPECT_EQ(s.consecutive_failures, 4);
  EXPECT_FALSE(s.has_retry_at);
}

TEST_F(BreakerTest, OpensAtFifthFailureAndRefusesWithRetryTime) {
  failTimes(5, t0);
  auto s = cb.snapshot();
  EXPECT_EQ(s.state, "open");
  EXPECT_EQ(s.retry_at, t0 + 15s);
  EXPECT_EQ(s.opened, 1u);
  EXPECT_EQ(s.consecutive_failures, 5);

  auto refused = cb.allow(t0 + 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SDK 请求熔断中，将在 " + FormatLocalClock(t0 + 15s) + " 后尝试恢复");
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::Unavailable));
  EXPECT_EQ(cb.snapshot().rejected, 1u);
  // A failure reported while open (a request admitted before) changes nothing.
  cb.failure(t0 + 2s, BreakerTicket{});
  EXPECT_EQ(cb.snapshot().retry_at, t0 + 15s);
  EXPECT_EQ(cb.snapshot().opened, 1u);
}

TEST_F(BreakerTest, ProbeAtRetryTimeThenOthersRefused) {
  failTimes(5, t0);
  BreakerTicket p = probe(t0 + 15s);
  EXPECT_EQ(cb.snapshot().state, "half_open");
  // Still reported while half-open.
  EXPECT_EQ(cb.snapshot().retry_at, t0 + 15s);
  EXPECT_EQ(cb.snapshot().consecutive_failures, 5);
  auto second = cb.allow(t0 + 16s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "SDK 请求熔断恢复探测中");
  EXPECT_EQ(cb.snapshot().rejected, 1u);
  (void)p;
}

TEST_F(BreakerTest, FailedProbesDoubleTheCooldownUpTo120s) {
  failTimes(5, t0);
  base::SystemTime now = t0 + 15s;
  // The first opening used 15 s, so the first failed probe gives 30 s. After 120 s the doubling
  // would give 240 s, which the cap holds at 120 s.
  for (auto want : {30s, 60s, 120s, 120s, 120s}) {
    BreakerTicket p = probe(now);
    cb.failure(now, p);
    auto s = cb.snapshot();
    EXPECT_EQ(s.state, "open");
    EXPECT_EQ(s.retry_at - now, want);
    now = s.retry_at;
  }
  // One opening by the five failures plus one for each of the five failed probes.
  EXPECT_EQ(cb.snapshot().opened, 6u);
}

TEST_F(BreakerTest, ProbeOutcomes) {
  struct Case {
    const char* name;
    void (*outcome)(CircuitBreaker&, base::SystemTime, const BreakerTicket&);
    const char* state;
  };
  const Case cases[] = {
      {"cancelled probe re-opens",
       [](CircuitBreaker& c, base::SystemTime t, const BreakerTicket& p) { c.abortProbe(t, p); }, "open"},
      {"deadline of the probe is a failure",
       [](CircuitBreaker& c, base::SystemTime t, const BreakerTicket& p) { c.failure(t, p); }, "open"},
      {"framework refusal of the probe closes",
       [](CircuitBreaker& c, base::SystemTime, const BreakerTicket&) { c.success(); }, "closed"},
      // Only the probe's own outcome judges it.
      {"another request cancelled",
       [](CircuitBreaker& c, base::SystemTime t, const BreakerTicket&) { c.abortProbe(t, BreakerTicket{}); },
       "half_open"},
      {"another request's late failure",
       [](CircuitBreaker& c, base::SystemTime t, const BreakerTicket&) { c.failure(t, BreakerTicket{}); }, "half_open"},
      {"a stale probe ticket",
       [](CircuitBreaker& c, base::SystemTime t, const BreakerTicket& p) {
         // The probe flag is true here, so only the id comparison can turn this ticket down: the
         // first probe has id 1, the stale ticket 0.
         c.failure(t, BreakerTicket{true, p.probe_id - 1});
       },
       "half_open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitBreaker fresh;
    // Needs no allow() first, since a closed breaker counts failures without looking at the
    // ticket.
    for (int i = 0; i < 5; ++i) fresh.failure(t0, BreakerTicket{});
    auto p = fresh.allow(t0 + 15s);
    ASSERT_TRUE(p && p->probe);
    c.outcome(fresh, t0 + 20s, *p);
    auto s = fresh.snapshot();
    EXPECT_EQ(s.state, c.state);
    if (s.state == "open") {
      // The doubled cooldown runs from the moment the outcome is reported, 20 s, and not from the
      // probe's admission at 15 s.
      EXPECT_EQ(s.retry_at, t0 + 20s + 30s);
    }
  }
}

TEST_F(BreakerTest, SuccessResetsCooldownAndSnapshot) {
  failTimes(5, t0);
  BreakerTicket p = probe(t0 + 15s);
  cb.failure(t0 + 15s, p);  // 30 s now
  cb.success();              // a late answer closes it from open
  auto s = cb.snapshot();
  EXPECT_EQ(s.state, "closed");
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_FALSE(s.has_retry_at);
  EXPECT_EQ(s.opened, 2u);
  failTimes(5, t0 + 100s);
  // Back to 15 s: without the reset in success(), this opening would still use the 30 s left by
  // the failed probe.
  EXPECT_EQ(cb.snapshot().retry_at, t0 + 100s + 15s);
  // abortProbe while closed or open does nothing.
  cb.abortProbe(t0 + 101s, BreakerTicket{true, 99});
  EXPECT_EQ(cb.snapshot().retry_at, t0 + 100s + 15s);
}

TEST(FormatLocalClockTest, LocalTimeOfDay) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 3723 s is 1 h 2 min 3 s after midnight UTC, and Shanghai is eight hours ahead.
  EXPECT_EQ(FormatLocalClock(base::SystemTime{} + std::chrono::hours(24 * 20000) + 3723s), "09:02:03");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace sdk
