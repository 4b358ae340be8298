// The console's connection rules as tables of situations on a fake clock:
// what each connection is doing and since when, and what Decide and
// KeepsPace answer. Last, the README's paragraph against the limits the
// console runs with.
#include "webadmin/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webadmin/server.h"

namespace webadmin::internal {
namespace {

using std::chrono::milliseconds;

const base::FakeClock& clock() {
  static const base::FakeClock c(base::FromUnixSeconds(1700000000));
  return c;
}

base::SteadyTime ago(int ms) { return clock().Monotonic() + std::chrono::hours(1) - milliseconds(ms); }

Connection conn(uint64_t id, Phase phase, int since_ms, size_t held = 0) {
  return Connection{id, phase, ago(since_ms), held};
}

constexpr auto kRecv = Phase::kReceiving;
constexpr auto kIdle = Phase::kIdle;
constexpr auto kReply = Phase::kReplying;
constexpr auto kHandled = Phase::kHandled;

// A total of 4 places and 1000 bytes.
AdmissionLimits tableLimits() {
  AdmissionLimits l;
  l.max_connections = 4;
  l.max_held_bytes = 1000;
  return l;
}

struct RoomCase {
  const char* name;
  std::vector<Connection> connections;
  std::vector<uint64_t> want;  // room_order; empty: a free place, or the newcomer goes
};

TEST(Decide, RoomForANewcomer) {
  const std::vector<RoomCase> cases = {
      {"below the total a newcomer takes a free place", {conn(1, kRecv, 9000), conn(2, kIdle, 9000)}, {}},
      {"a newcomer at the total takes the place of one still without a request",
       {conn(1, kHandled, 100), conn(2, kHandled, 100), conn(3, kRecv, 10), conn(4, kHandled, 100)},
       {3}},
      {"without a whole request, idle, replying: in that order, whatever their ages",
       {conn(1, kReply, 90000), conn(2, kIdle, 50000), conn(3, kRecv, 1), conn(4, kHandled, 90000)},
       {3, 2, 1}},
      {"without a whole request: the oldest first (the accept, or the first byte on a kept connection)",
       {conn(1, kRecv, 200), conn(2, kRecv, 4000), conn(3, kRecv, 1000), conn(4, kRecv, 3999)},
       {2, 4, 3, 1}},
      {"kept alive between requests: the one idle longest first",
       {conn(1, kIdle, 10), conn(2, kIdle, 30000), conn(3, kIdle, 20000), conn(4, kHandled, 1)},
       {2, 3, 1}},
      {"replying: the chain that began earliest first",
       {conn(1, kReply, 100), conn(2, kReply, 60000), conn(3, kHandled, 1), conn(4, kReply, 5000)},
       {2, 4, 1}},
      {"a reply starting to stall never keeps one still sending from going",
       {conn(1, kReply, 80000), conn(2, kRecv, 1), conn(3, kHandled, 1), conn(4, kHandled, 1)},
       {2, 1}},
      {"one being handled never goes: when all are, the newcomer goes",
       {conn(1, kHandled, 90000), conn(2, kHandled, 1), conn(3, kHandled, 1), conn(4, kHandled, 1)},
       {}},
      {"equal ages: the first accepted first",
       {conn(7, kRecv, 500), conn(5, kRecv, 500), conn(6, kHandled, 1), conn(8, kHandled, 1)},
       {5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = Decide(Snapshot{c.connections, true}, tableLimits());
    EXPECT_EQ(d.room_order, c.want);
    // Fewer than eight without a whole request: one goes at a time.
    EXPECT_EQ(d.room_close, c.want.empty() ? 0u : 1u);
    EXPECT_TRUE(d.bytes_order.empty());
  }
}

TEST(Decide, AmongThousandsTheFirstCandidatesInOrder) {
  // 4,000 places taken, every tenth one silent, the ages shuffled by id.
  Snapshot snap{{}, true};
  for (uint64_t id = 1; id <= 4000; ++id) {
    const Phase phase = id % 10 == 0 ? kRecv : id % 10 == 1 ? kIdle : kHandled;
    snap.connections.push_back(conn(id, phase, static_cast<int>((id * 7919) % 4000)));
  }
  AdmissionLimits l = tableLimits();
  l.max_connections = 4000;
  const Decision d = Decide(snap, l);
  ASSERT_EQ(d.room_order.size(), kRoomCandidates);
  std::vector<uint64_t> want;
  for (const auto& c : snap.connections) {
    if (c.phase == kRecv) want.push_back(c.id);
  }
  std::sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
    return snap.connections[a - 1].since < snap.connections[b - 1].since;
  });
  want.resize(kRoomCandidates);
  EXPECT_EQ(d.room_order, want);
  // 400 without a whole request: the oldest eighth of them go together.
  EXPECT_EQ(d.room_close, 50u);
}

TEST(Decide, AFloodOfSilentOnesGoesInBatchesOnlyWhileTheyComeFirst) {
  Snapshot flood{{}, true};
  for (uint64_t id = 1; id <= 4000; ++id) flood.connections.push_back(conn(id, kRecv, static_cast<int>(id)));
  AdmissionLimits l = tableLimits();
  l.max_connections = 4000;
  EXPECT_EQ(Decide(flood, l).room_close, kRoomCandidates);
  // Every place handled or replying, the first to go a reply: one at a time.
  Snapshot busy{{}, true};
  for (uint64_t id = 1; id <= 4000; ++id) busy.connections.push_back(conn(id, id % 2 ? kReply : kHandled, 1));
  EXPECT_EQ(Decide(busy, l).room_close, 1u);
}

TEST(Decide, NoRoomIsMadeWithoutANewcomer) {
  const Decision d = Decide(Snapshot{{conn(1, kRecv, 1), conn(2, kRecv, 1), conn(3, kRecv, 1), conn(4, kRecv, 1),
                                      conn(5, kRecv, 1)},
                                     false},
                            tableLimits());
  EXPECT_TRUE(d.room_order.empty());
}

struct BytesCase {
  const char* name;
  std::vector<Connection> connections;
  std::vector<uint64_t> want;
};

TEST(Decide, BytesHeldBeyondTheBound) {
  const std::vector<BytesCase> cases = {
      {"at the bound nothing goes", {conn(1, kRecv, 1, 600), conn(2, kReply, 1, 400)}, {}},
      {"the most bytes first, until the rest fit",
       {conn(1, kRecv, 1, 600), conn(2, kReply, 1, 500), conn(3, kIdle, 1, 400), conn(4, kRecv, 1, 200)},
       {1, 2}},
      {"whatever its phase, a large holder goes before a small one",
       {conn(1, kRecv, 9000, 100), conn(2, kIdle, 1, 950)},
       {2}},
      {"one being handled never goes, even holding the most",
       {conn(1, kHandled, 1, 900), conn(2, kRecv, 1, 200), conn(3, kReply, 1, 100)},
       {2}},
      {"the same bytes: the oldest first", {conn(1, kRecv, 10, 600), conn(2, kRecv, 20, 600)}, {2}},
      {"when only handled ones hold the bytes, nothing can go",
       {conn(1, kHandled, 1, 2000), conn(2, kRecv, 1, 0)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decide(Snapshot{c.connections, false}, tableLimits()).bytes_order, c.want);
  }
}

TEST(Decide, RoomAndBytesTogether) {
  // At the total and over the bytes: the newcomer's place comes from the
  // silent one, the bytes from the reply holding them.
  const Decision d = Decide(
      Snapshot{{conn(1, kRecv, 100, 0), conn(2, kReply, 100, 2000), conn(3, kHandled, 1), conn(4, kHandled, 1)},
               true},
      tableLimits());
  EXPECT_EQ(d.room_order, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(d.bytes_order, (std::vector<uint64_t>{2}));
}

struct PaceCase {
  const char* name;
  size_t waiting;
  uint64_t taken;
  size_t queued_now;
  bool keeps;
};

TEST(KeepsPace, EachWindowTheRateOrAllThatWaited) {
  // 16 KiB/s over 3 s: 48 KiB a window.
  const AdmissionLimits limits;
  const std::vector<PaceCase> cases = {
      {"took the rate", 500000, 48 * 1024, 200000, true},
      {"took just under the rate", 500000, 48 * 1024 - 1, 200000, false},
      {"took all that waited, less than the rate", 10000, 10000, 1, true},
      {"took less than all that waited, when that is below the rate", 10000, 9999, 1, false},
      {"nothing waited", 0, 0, 0, true},
      {"pipelines and never reads", 4 * 122695, 0, 128 * 1024, false},
      {"took everything the kernel held: the server is behind", 500000, 1000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepsPace(c.waiting, c.taken, c.queued_now, limits), c.keeps);
  }
  AdmissionLimits fast = limits;
  fast.min_reply_rate = 1000;
  fast.rate_window = milliseconds(200);  // 200 bytes a window
  EXPECT_TRUE(KeepsPace(100000, 200, 5000, fast));
  EXPECT_FALSE(KeepsPace(100000, 199, 5000, fast));
}

std::string secs(std::chrono::milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (const auto tenths = d.count() % 1000 / 100; tenths != 0) out += "." + std::to_string(tenths);
  return out + " s";
}

// The README's paragraph on the console's connections, from the limits.
std::string consoleParagraph(const HttpLimits& l) {
  const auto n = [](size_t v) { return std::to_string(v); };
  const auto& a = l.admission;
  const size_t window_ms = static_cast<size_t>(a.rate_window.count());
  return "The console holds at most " + n(a.max_connections) +
         " connections (half of the program's open-file limit when that is lower) and takes every new one in at "
         "once; its listen queue is " +
         n(static_cast<size_t>(l.backlog)) + " long. A request has " + secs(l.header) +
         " for its headers (from the accept, or from its first byte on a kept-alive connection) and " +
         secs(l.request) + " in all (body at most " + n(l.max_body_bytes >> 20) +
         " MiB); a kept-alive connection waits " + secs(l.idle) + " for its next request and ends after " +
         n(l.max_requests_per_connection) + " requests or " +
         n(static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(l.connection_lifetime).count())) +
         " minutes. Replies go out one at a time per connection; the server buffers at most " +
         n((l.max_header_bytes + 64 * 1024) / 1024) +
         " KiB of a connection's input, and each connection's kernel send buffer is fixed at " +
         n(static_cast<size_t>(l.send_buffer_bytes) / 1024) + " KiB. While reply bytes wait for a client, it must take " +
         n(a.min_reply_rate * window_ms / 1000 / 1024) + " KiB (" + n(a.min_reply_rate / 1024) +
         " KiB/s) or all that waited in every " + secs(a.rate_window) +
         ", or its connection is reset; the replies to pipelined requests share " + secs(l.reply) +
         " from the end of the first one's headers. Past the total a new connection closes one at once, oldest "
         "first: one that has not sent a whole request, else the kept-alive one idle longest, else the reply whose "
         "chain began first; never one whose request is being handled, and when none can go, the new one is "
         "closed. When the first to go has not sent a whole request, the oldest eighth of those that have not (at "
         "most " +
         n(kRoomCandidates) +
         ") go together, so that a flood's accepts stay cheap. When the connections hold more than " +
         n(a.max_held_bytes >> 20) +
         " MiB in memory (input buffers, replies not yet handed to the kernel), the one holding the most, not being "
         "handled, is closed.";
}

std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(Decide, TheReadmeSaysTheLimitsInUse) {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t start = text.find("The console holds at most ");
  ASSERT_NE(start, std::string::npos);
  const size_t end = text.find("\n\n", start);
  // What the console's Server hands its listener, not the listener's defaults.
  const std::string want = consoleParagraph(ConsoleHttpLimits(Timeouts{}, nullptr));
  EXPECT_EQ(squeezed(text.substr(start, end - start)), want) << "the README's paragraph should read:\n" << want;
}

}  // namespace
}  // namespace webadmin::internal
