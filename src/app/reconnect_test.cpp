#include "app/reconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <tuple>
#include <string>
#include <vector>

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

base::SystemTime atUnixNanos(int64_t ns) {
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(base::Nanos(ns)));
}

TEST(ReconnectDelay, StaysWithinBaseAndAFifthMore) {
  const std::vector<std::pair<int64_t, base::Nanos>> bases = {
      {-3, seconds(2)}, {0, seconds(2)},  {1, seconds(2)},  {2, seconds(4)},  {3, seconds(8)},
      {4, seconds(16)}, {5, seconds(32)}, {6, seconds(60)}, {7, seconds(60)}, {1000000, seconds(60)},
  };
  for (const auto& [attempt, base_delay] : bases) {
    const int64_t span = base_delay.count() / 5 + 1;
    for (int64_t ns : {int64_t{0}, span - 1, span, int64_t{1765700000123456789}, int64_t{987654321}}) {
      base::FakeClock clock(atUnixNanos(ns));
      const base::Nanos d = reconnectDelay(attempt, clock);
      EXPECT_GE(d, base_delay) << "attempt " << attempt << " ns " << ns;
      EXPECT_LE(d, base_delay + base_delay / 5) << "attempt " << attempt << " ns " << ns;
    }
  }
}

// The jitter comes from the injected clock: the same reading gives the same
// wait, and readings spread the waits over the range.
TEST(ReconnectDelay, JitterFollowsTheClock) {
  const struct {
    int64_t attempt;
    int64_t clock_ns;
    int64_t want_ns;
  } cases[] = {
      {1, 0, 2000000000},
      {1, 1765700000123456789, 2109206800},
      {1, 987654321, 2187654319},
      {3, 1765700000123456789, 8619894290},
      {3, 987654321, 8987654321},
      {6, 1765700000123456789, 67976315123},
      {1000000, 987654321, 60987654321},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(atUnixNanos(c.clock_ns));
    EXPECT_EQ(reconnectDelay(c.attempt, clock).count(), c.want_ns) << c.attempt << " " << c.clock_ns;
    EXPECT_EQ(reconnectDelay(c.attempt, clock), reconnectDelay(c.attempt, clock));
  }
}

TEST(ReconnectDelay, ExtremesOfTheFirstRange) {
  const int64_t span = base::Nanos(seconds(2)).count() / 5 + 1;
  base::FakeClock low(atUnixNanos(span * 1000));
  EXPECT_EQ(reconnectDelay(1, low), seconds(2));
  base::FakeClock high(atUnixNanos(span * 1000 + span - 1));
  EXPECT_EQ(reconnectDelay(1, high), milliseconds(2400));
}

// A scripted client: each connection lasts a given time and ends with an error,
// or ends by dropping the endpoint, or by cancelling the context.
struct FakeWorld {
  struct Connection {
    base::Nanos lasts{0};
    std::string error = "连接Velmora NT SDK: refused";
    bool clears_endpoint = false;
    bool cancels = false;
  };

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  bool configured = true;
  std::deque<Connection> script;
  // At the epoch the jitter is 0.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(atUnixNanos(0));
  std::vector<base::Nanos> sleeps;
  std::vector<std::pair<std::string, std::string>> marks;
  std::vector<std::string> events;  // order of what the loop did
  int waits = 0;
  std::vector<std::string> log_lines;
  base::Logger log{base::LogLevel::Debug, [this](std::string_view line) { log_lines.emplace_back(line); }};

  FakeWorld() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }

  // Whether one log line holds both texts.
  bool logged(std::string_view a, std::string_view b) const {
    for (const auto& l : log_lines) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }

  LoopDeps deps() {
    LoopDeps d;
    d.configured = [this] { return configured; };
    d.wait_for_configuration = [this](const base::ContextPtr& c) -> base::Status {
      ++waits;
      events.push_back("wait");
      // Nothing will configure the client: the test ends the wait by cancelling.
      cancel();
      return base::Fail(*c->Err());
    };
    d.run_connection = [this](const base::ContextPtr&) -> base::Error {
      events.push_back("run");
      if (script.empty()) {
        cancel();
        return base::CanceledError();
      }
      Connection c = script.front();
      script.pop_front();
      // The connection lasts on the monotonic reading; the wall reading steps
      // back to the epoch so that the back-off that follows has no jitter.
      clock->Advance(c.lasts);
      clock->Set(atUnixNanos(0));
      if (c.clears_endpoint) configured = false;
      if (c.cancels) {
        cancel();
        return base::CanceledError();
      }
      return base::Error(c.error);
    };
    d.mark_status = [this](std::string_view s, std::string_view detail) {
      marks.emplace_back(s, detail);
      events.push_back("mark " + std::string(s));
    };
    d.sleep = [this](const base::ContextPtr&, base::Nanos delay) {
      sleeps.push_back(delay);
      events.push_back("sleep");
    };
    d.clock = clock;
    d.log = &log;
    d.web_address = "127.0.0.1:18082";
    return d;
  }
};

std::vector<base::Nanos> secs(std::initializer_list<int> v) {
  std::vector<base::Nanos> out;
  for (int s : v) out.push_back(seconds(s));
  return out;
}

TEST(MainLoop, FailedConnectionsBackOffAndALongOneResetsTheCount) {
  FakeWorld w;
  for (int i = 0; i < 8; ++i) w.script.push_back({seconds(1)});
  w.script.push_back({seconds(120)});  // lasted long enough: counts from 1 again
  w.script.push_back({seconds(119)});
  runMainLoop(w.ctx, w.deps());
  EXPECT_EQ(w.sleeps, secs({2, 4, 8, 16, 32, 60, 60, 60, 2, 4}));
  ASSERT_EQ(w.marks.size(), 11u);  // ten failures and the cancelled last run
  EXPECT_EQ(w.marks[0], (std::pair<std::string, std::string>{"异常", "连接Velmora NT SDK: refused"}));
  EXPECT_EQ(w.marks.back(), (std::pair<std::string, std::string>{"异常", "context canceled"}));
  EXPECT_EQ(w.waits, 0);
  EXPECT_TRUE(w.logged("level=WARN msg=\"SDK 连接结束，准备重连\"", "retry_in=2s"));
}

TEST(MainLoop, ClearedEndpointGoesStraightToWaitingWithoutDelay) {
  FakeWorld w;
  w.script.push_back({seconds(1)});                                    // attempt 1: 2 s
  w.script.push_back({seconds(1), "SDK 连接中断: closed", true});      // endpoint cleared
  runMainLoop(w.ctx, w.deps());
  EXPECT_EQ(w.sleeps, secs({2}));
  EXPECT_EQ(w.events, (std::vector<std::string>{"run", "mark 异常", "sleep", "run", "mark 等待配置", "wait"}));
  EXPECT_EQ(w.marks.back().second, std::string(kWaitingForConfigHint));
  EXPECT_TRUE(w.logged("等待 WebUI 配置Velmora NT WebSocket 服务", "webui=http://127.0.0.1:18082"));
}

TEST(MainLoop, InterruptWhileConnectedMarksTheErrorAndLeavesWithoutDelay) {
  FakeWorld w;
  w.script.push_back({seconds(300), "", false, true});
  runMainLoop(w.ctx, w.deps());
  EXPECT_TRUE(w.sleeps.empty());
  EXPECT_EQ(w.events, (std::vector<std::string>{"run", "mark 异常"}));
  EXPECT_EQ(w.marks.back().second, "context canceled");
}

TEST(MainLoop, UnconfiguredClientWaitsAndCancellationEndsTheLoop) {
  FakeWorld w;
  w.configured = false;
  runMainLoop(w.ctx, w.deps());
  EXPECT_EQ(w.events, (std::vector<std::string>{"mark 等待配置", "wait"}));
}

TEST(MainLoop, CancellationDuringTheBackOffEndsTheLoop) {
  // The context ends while the loop waits out a back-off of a minute: the
  // wait ends at once and no further connection is tried.
  FakeWorld w;
  w.script.push_back({seconds(1)});
  w.script.push_back({seconds(1)});
  auto deps = w.deps();
  bool ended_by_cancel = false;
  deps.sleep = [&](const base::ContextPtr& c, base::Nanos) {
    w.cancel();
    ended_by_cancel = c->WaitFor(seconds(60));
  };
  runMainLoop(w.ctx, deps);
  EXPECT_TRUE(ended_by_cancel);
  EXPECT_EQ(w.script.size(), 1u);  // the second connection never ran
  EXPECT_EQ(w.events, (std::vector<std::string>{"run", "mark 异常"}));
}

}  // namespace
}  // namespace app
