// The console's admission rules as a table of situations: what each
// connection is doing, the line of waiting newcomers, the newcomer and the
// time, and what Decide answers.
#include "webadmin/admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace webadmin::internal {
namespace {

using std::chrono::milliseconds;

const base::FakeClock& clock() {
  static const base::FakeClock c(base::FromUnixSeconds(1700000000));
  return c;
}

// Times on the fake clock, relative to the moment of the decision.
base::SteadyTime now() { return clock().Monotonic() + std::chrono::hours(1); }
base::SteadyTime ago(int ms) { return now() - milliseconds(ms); }

constexpr const char* kA = "127.0.0.1";
constexpr const char* kB = "127.0.0.2";
constexpr const char* kC = "127.0.0.3";

// A connection of address in phase since ms ago; its client took reply
// bytes taken_ms ago, with `in` unread bytes for the server and `out` for
// the client.
Connection conn(uint64_t id, const char* address, Phase phase, int since_ms, size_t in = 0, size_t out = 0,
                int taken_ms = 0) {
  Connection c;
  c.id = id;
  c.address = address;
  c.phase = phase;
  c.since = ago(since_ms);
  c.answered = phase == Phase::kKept ? 1 : 0;
  c.unread_input = in;
  c.unsent_output = out;
  c.taken = ago(taken_ms);
  return c;
}

Connection answeredTwice(Connection c) {
  c.answered = 2;
  return c;
}

// n busy connections of address, ids from first.
std::vector<Connection> busy(uint64_t first, const char* address, size_t n) {
  std::vector<Connection> out;
  for (size_t i = 0; i < n; ++i) out.push_back(conn(first + i, address, Phase::kBusy, 10));
  return out;
}

std::vector<Connection> operator+(std::vector<Connection> a, const std::vector<Connection>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Connection> connections;
  std::vector<Waiter> line;
  Newcomer newcomer;
  Decision::Kind want;
  uint64_t close = 0;
};

// Limits of the table: a share of 4, a total of 8, quiet 1 s, idle grace
// 3 s, a wait of 1.5 s, lines of 2 per address and 3 in all.
HttpLimits tableLimits() {
  HttpLimits l;
  l.max_connections = 8;
  l.max_connections_per_address = 4;
  l.quiet = milliseconds(1000);
  l.idle_grace = milliseconds(3000);
  l.admission_wait = milliseconds(1500);
  l.max_deferred_per_address = 2;
  l.max_deferred = 3;
  return l;
}

Newcomer from(const char* address) { return Newcomer{address, std::nullopt, {}}; }
Newcomer waiting(const char* address, uint64_t id) { return Newcomer{address, id, {}}; }
Newcomer queued(int since_ms) { return Newcomer{"", std::nullopt, ago(since_ms)}; }
// A waiter; with `in`, what its client has sent so far.
Waiter inLine(uint64_t id, const char* address, int since_ms, size_t in = 0) {
  return Waiter{id, address, ago(since_ms), in};
}

void run(const std::vector<Case>& cases) {
  const HttpLimits limits = tableLimits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = Decide(Snapshot{c.connections, c.line}, c.newcomer, now(), limits);
    EXPECT_EQ(d.kind, c.want);
    if (c.want == Decision::kClose) EXPECT_EQ(d.close, c.close);
  }
}

TEST(Decide, AtAnAddressShare) {
  using P = Phase;
  using D = Decision;
  run({
      {"a free place", busy(1, kA, 3), {}, from(kA), D::kAdmit},
      {"another address is not at its share", busy(1, kA, 4), {}, from(kB), D::kAdmit},
      {"all handling requests: it waits", busy(1, kA, 4), {}, from(kA), D::kWait},
      {"a stalled reply goes",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kReplying, 5000, 0, 100000, 1000)},
       {},
       from(kA),
       D::kClose,
       9},
      {"the longest stalled first",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kReplying, 5000, 0, 100000, 1200),
                                    conn(9, kA, P::kReplying, 5000, 0, 100000, 3000)},
       {},
       from(kA),
       D::kClose,
       9},
      {"a reply written whole and not taken is stalled as well, before a silent one",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kNew, 9000), conn(9, kA, P::kKept, 1500, 0, 3000, 1500)},
       {},
       from(kA),
       D::kClose,
       9},
      {"stalled counts from the start of the reply, not from an older look",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kReplying, 200, 0, 100000, 9000)},
       {},
       from(kA),
       D::kWait},
      {"a reply the kernel has all taken: the server is behind, it keeps its place",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kReplying, 9000, 0, 0, 9000)},
       {},
       from(kA),
       D::kWait},
      {"a client taking its reply keeps its place however long the reply takes",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kReplying, 60000, 0, 100000, 100)},
       {},
       from(kA),
       D::kWait},
      {"a silent connection goes",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 1000)},
       {},
       from(kA),
       D::kClose,
       9},
      {"the one silent longest first, new or kept alive",
       busy(1, kA, 1) +
           std::vector{conn(7, kA, P::kNew, 1500), conn(8, kA, P::kKept, 4000), conn(9, kA, P::kNew, 2000)},
       {},
       from(kA),
       D::kClose,
       8},
      {"bytes the server has not read yet: the server is behind",
       busy(1, kA, 1) + std::vector{conn(7, kA, P::kNew, 9000, 10), conn(8, kA, P::kKept, 9000, 10),
                                    conn(9, kA, P::kReceiving, 9000, 10)},
       {},
       from(kA),
       D::kWait},
      {"a young silent one is not closed: its request may be on its way",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 900)},
       {},
       from(kA),
       D::kWait},
      {"nor one kept alive after its first answer: its client may pause before it reads",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kKept, 900)},
       {},
       from(kA),
       D::kWait},
      {"one kept alive after more answers goes at once",
       busy(1, kA, 3) + std::vector{answeredTwice(conn(9, kA, P::kKept, 10))},
       {},
       from(kA),
       D::kClose,
       9},
      {"one still sending goes when none is silent or about to be",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kReceiving, 100), conn(9, kA, P::kReceiving, 20000)},
       {},
       from(kA),
       D::kClose,
       9},
      {"one still sending keeps its place while a young silent one may send soon",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kNew, 100), conn(9, kA, P::kReceiving, 20000)},
       {},
       from(kA),
       D::kWait},
      {"... and while a reply is beginning to stall",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kReplying, 5000, 0, 100000, 300), conn(9, kA, P::kReceiving, 20000)},
       {},
       from(kA),
       D::kWait},
      {"a silent one keeps its place while a reply is beginning to stall",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kReplying, 5000, 0, 100000, 300), conn(9, kA, P::kNew, 5000)},
       {},
       from(kA),
       D::kWait},
      {"... until the newcomer has waited admission_wait",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kReplying, 5000, 0, 100000, 300), conn(9, kA, P::kNew, 5000)},
       {inLine(20, kA, 1500)},
       waiting(kA, 20),
       D::kClose,
       9},
      {"after admission_wait, a waiter that nothing can make room for is closed",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 100)},
       {inLine(20, kA, 1500)},
       waiting(kA, 20),
       D::kRefuse},
      {"... never a request on its way while young ones come",
       busy(1, kA, 2) + std::vector{conn(8, kA, P::kNew, 100), conn(9, kA, P::kReceiving, 20000)},
       {inLine(20, kA, 1500)},
       waiting(kA, 20),
       D::kRefuse},
      {"a waiter before its time asks again", busy(1, kA, 4), {inLine(20, kA, 1400)}, waiting(kA, 20), D::kWait},
      {"only the connections of its own address give their places",
       busy(1, kA, 4) + std::vector{conn(9, kB, P::kNew, 9000)},
       {},
       from(kA),
       D::kWait},
  });
}

TEST(Decide, TheLine) {
  using P = Phase;
  using D = Decision;
  const auto full = busy(1, kA, 3);
  run({
      {"a newcomer keeps behind the ones waiting: the free place is theirs",
       full,
       {inLine(20, kA, 500)},
       from(kA),
       D::kWait},
      {"the first in line takes it", full, {inLine(20, kA, 500), inLine(21, kA, 100)}, waiting(kA, 20), D::kAdmit},
      {"the second waits for the first", full, {inLine(20, kA, 500), inLine(21, kA, 100)}, waiting(kA, 21), D::kWait},
      {"one that has sent its request goes before silent ones that came first",
       full,
       {inLine(20, kA, 500), inLine(21, kA, 300, 10), inLine(22, kA, 100, 10)},
       waiting(kA, 21),
       D::kAdmit},
      {"... and a silent one waits for it", full, {inLine(20, kA, 500), inLine(21, kA, 300, 10)}, waiting(kA, 20), D::kWait},
      {"... as does a later one that has sent", full, {inLine(21, kA, 300, 10), inLine(22, kA, 100, 10)}, waiting(kA, 22), D::kWait},
      {"the second takes a place that is there for both",
       busy(1, kA, 2) + std::vector{conn(9, kA, P::kNew, 5000)},
       {inLine(20, kA, 500), inLine(21, kA, 100)},
       waiting(kA, 21),
       D::kClose,
       9},
      {"one that can be closed is for the first in line",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 5000)},
       {inLine(20, kA, 500)},
       from(kA),
       D::kWait},
      {"one kept alive between two requests goes to whoever asks first",
       busy(1, kA, 3) + std::vector{answeredTwice(conn(9, kA, P::kKept, 10))},
       {inLine(20, kA, 500)},
       from(kA),
       D::kClose,
       9},
      {"the line of another address is not in the way", full, {inLine(20, kB, 500)}, from(kA), D::kAdmit},
      {"a full line of its address: it takes the place in line of the silent one that waited longest",
       busy(1, kA, 4),
       {inLine(20, kA, 500, 10), inLine(21, kA, 400), inLine(22, kB, 100)},
       from(kA),
       D::kWaitInstead,
       21},
      {"... refused when every waiter has sent something and nothing can go",
       busy(1, kA, 4),
       {inLine(20, kA, 500, 10), inLine(21, kA, 100, 10)},
       from(kA),
       D::kRefuse},
      {"... taking one that can go now, as it cannot wait",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 5000)},
       {inLine(20, kA, 500), inLine(21, kA, 100)},
       from(kA),
       D::kClose,
       9},
      {"a full line in all",
       busy(1, kA, 4),
       {inLine(20, kB, 500), inLine(21, kB, 100), inLine(22, kC, 100)},
       from(kA),
       D::kRefuse},
      {"... closing what can go when none of its address waits",
       busy(1, kA, 3) + std::vector{conn(9, kA, P::kNew, 5000)},
       {inLine(20, kB, 500), inLine(21, kB, 100), inLine(22, kC, 100)},
       from(kA),
       D::kClose,
       9},
  });
  HttpLimits no_wait = tableLimits();
  no_wait.admission_wait = milliseconds(0);
  EXPECT_EQ(Decide(Snapshot{busy(1, kA, 4), {}}, from(kA), now(), no_wait).kind, D::kRefuse)
      << "without a wait nobody waits";
}

TEST(Decide, AtTheTotal) {
  using P = Phase;
  using D = Decision;
  run({
      {"room", busy(1, kA, 7), {}, queued(0), D::kAdmit},
      {"nothing can go: the newcomer stays in the listen queue",
       busy(1, kA, 4) + busy(5, kB, 4),
       {},
       queued(9000),
       D::kWait},
      {"the address holding the most gives the place",
       std::vector{conn(1, kB, P::kNew, 9000)} + busy(2, kA, 3) +
           std::vector{conn(5, kA, P::kNew, 4000), conn(6, kA, P::kKept, 1000)} + busy(7, kC, 2),
       {},
       queued(0),
       D::kClose,
       5},
      {"a new one has idle_grace at the total, a kept-alive one quiet",
       busy(1, kA, 2) + std::vector{conn(3, kA, P::kNew, 2900), conn(4, kA, P::kKept, 1000)} + busy(5, kB, 4),
       {},
       queued(0),
       D::kClose,
       4},
      {"of those holding as many, the first in the order",
       busy(1, kA, 3) + std::vector{conn(4, kA, P::kNew, 2000)} + busy(5, kB, 3) +
           std::vector{conn(8, kB, P::kReplying, 9000, 0, 100000, 1000)},
       {},
       queued(0),
       D::kClose,
       8},
      {"a young one of the busiest: wait for it, not take another address's (an idle kept-alive one)",
       busy(1, kA, 5) + std::vector{conn(6, kA, P::kNew, 500), conn(7, kB, P::kKept, 9000), conn(8, kC, P::kNew, 9000)},
       {},
       queued(0),
       D::kWait},
      {"one sending for less than idle_grace keeps its place, and the others wait for it",
       busy(1, kA, 5) + std::vector{conn(6, kA, P::kReceiving, 2900), conn(7, kB, P::kKept, 9000)} + busy(8, kC, 1),
       {},
       queued(0),
       D::kWait},
      {"one sending for idle_grace goes",
       busy(1, kA, 5) + std::vector{conn(6, kA, P::kReceiving, 3000), conn(7, kB, P::kKept, 9000)} + busy(8, kC, 1),
       {},
       queued(0),
       D::kClose,
       6},
      {"the busiest all handling requests: a less busy one gives the place",
       busy(1, kA, 6) + std::vector{conn(7, kB, P::kKept, 1000), conn(8, kC, P::kBusy, 9000)},
       {},
       queued(0),
       D::kClose,
       7},
      {"a silent one keeps its place while a reply of the busiest is beginning to stall",
       busy(1, kA, 2) + std::vector{conn(3, kA, P::kReplying, 5000, 0, 100000, 500), conn(4, kA, P::kKept, 9000)} +
           busy(5, kB, 4),
       {},
       queued(1000),
       D::kWait},
      {"... until the newcomer has waited admission_wait",
       busy(1, kA, 2) + std::vector{conn(3, kA, P::kReplying, 5000, 0, 100000, 500), conn(4, kA, P::kKept, 9000)} +
           busy(5, kB, 4),
       {},
       queued(1500),
       D::kClose,
       4},
  });
}

// "1 s", "1.5 s", "0.1 s".
std::string secs(milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (const auto tenths = d.count() % 1000 / 100; tenths != 0) out += "." + std::to_string(tenths);
  return out + " s";
}

// The README's paragraph on the console's connections, from the limits.
std::string consoleParagraph(const HttpLimits& l) {
  const auto n = [](size_t v) { return std::to_string(v); };
  return "The console holds at most " + n(l.max_connections) + " connections, " + n(l.max_connections_per_address) +
         " from one address. A request has " + secs(l.header) + " for its headers and " + secs(l.request) +
         " in all (body at most " + n(l.max_body_bytes >> 20) + " MiB); a kept-alive connection waits " + secs(l.idle) +
         " for its next request, and ends after " + n(l.max_requests_per_connection) + " requests or " +
         n(static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(l.connection_lifetime).count())) +
         " minutes. Replies go out one at a time per connection: a pipelined request is read once the reply "
         "before it is written, the server buffers at most " +
         n((l.max_header_bytes + 64 * 1024) / 1024) +
         " KiB of a connection's input, and each connection's kernel send buffer is fixed at " +
         n(static_cast<size_t>(l.send_buffer_bytes) / 1024) + " KiB (" +
         n(static_cast<size_t>(l.send_buffer_bytes) * 2 / 1024) +
         " KiB as the kernel counts it). A client that does not read its replies gets what fits in those "
         "buffers; when it has taken no reply bytes for " +
         secs(l.stall) + " its connection is reset and the rest of its replies dropped (the reply limit of " +
         secs(l.reply) +
         " counts from the end of its request's headers). At a cap a connection is judged only by what its "
         "client did, as the kernel shows it: one handling a request keeps its place, and so does one whose "
         "bytes the server has not read yet or whose reply the server has not yet handed to the kernel. The "
         "others give their places in this order: one whose client has taken none of its reply for " +
         secs(l.quiet) + ", the longest first; one that has sent nothing, the longest first: new for " + secs(l.quiet) +
         " (" + secs(l.idle_grace) + " at the total), kept alive for " + secs(l.quiet) +
         " after its first answer (its client may pause before it reads) or at once after more; one still sending "
         "its request, the run of requests that began first (at the "
         "total once it has run " +
         secs(l.idle_grace) +
         "). A new connection waits rather than close the next in that order while one will soon come before "
         "it: a reply that has just stopped moving (for " +
         secs(l.admission_wait) +
         " at most), a connection silent for less long (its request may be on its way), or at the total one "
         "sending for less than " +
         secs(l.idle_grace) +
         ". At its address's share a new connection takes a free place or one of its own address's; meanwhile "
         "it waits in line, asking every " +
         secs(l.settle) + " for " + secs(l.admission_wait) +
         ", and is then closed unanswered: places go to the line in its order, those that have sent something "
         "before those that have sent nothing, except that of a kept-alive connection between two requests, which "
         "goes to the first to ask. At most " +
         n(l.max_deferred_per_address) + " of an address and " + n(l.max_deferred) +
         " in all wait; one that finds its address's line full takes at once what can go, or the place in line "
         "of the waiter that has sent nothing and waited longest. At the total new "
         "connections wait in the listen queue (" +
         n(static_cast<size_t>(l.backlog)) +
         " long), and the place is taken from the address that holds the most connections. The total and the "
         "line are cut to fit half of the program's open-file limit.";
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
  const std::string want = consoleParagraph(HttpLimits{});
  EXPECT_EQ(squeezed(text.substr(start, end - start)), want) << "the README's paragraph should read:\n" << want;
}

}  // namespace
}  // namespace webadmin::internal
