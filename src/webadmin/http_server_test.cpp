// The transport's connection caps, over real loopback sockets. Every
// address of 127.0.0.0/8 reaches this machine, so a client bound to
// 127.0.0.N stands for another machine.
#include "webadmin/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/time.h"
#include "webadmin/counting_reads.h"

namespace webadmin::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection from 127.0.0.<host>.
int connectFrom(int host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives until the peer closes, or until the wait ends: "" with
// closed set when the server closed without a word.
std::string readFor(int fd, milliseconds wait, bool* closed) {
  std::string out;
  *closed = false;
  const auto until = SteadyClock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Sends a request on fd; the server closes it without an answer.
void expectClosedUnanswered(int fd) {
  bool closed = false;
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readFor(fd, seconds(30), &closed), "");
  EXPECT_TRUE(closed);
}

bool served(int fd, milliseconds wait = seconds(30)) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  bool closed = false;
  return readFor(fd, wait, &closed).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// A keep-alive request on fd: the answer ("ok"), and whether the server
// closed the connection after it.
std::string askKeepingAlive(int fd, bool* closed) {
  constexpr std::string_view kKeepAlive = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  *closed = false;
  if (::send(fd, kKeepAlive.data(), kKeepAlive.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kKeepAlive.size())) {
    *closed = true;
    return "";
  }
  std::string got;
  for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until && !*closed;) {
    got += readFor(fd, milliseconds(50), closed);
    if (got.size() >= 2 && got.compare(got.size() - 2, 2, "ok") == 0) break;
  }
  return got;
}

// A keep-alive request on fd, answered.
bool servedKeepingAlive(int fd) {
  bool closed = false;
  return askKeepingAlive(fd, &closed).rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && !closed;
}

// Waits until bytes have arrived on fd, unread, within a generous bound.
bool arriving(int fd) {
  for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until;) {
    if (int n = 0; ::ioctl(fd, FIONREAD, &n) == 0 && n > 0) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// Sends part of a request on fd.
bool sendText(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The rows of /proc/net/tcp: addresses as "hex ip:hex port", state as its
// two hex digits, queues as "tx:rx".
struct TcpRow {
  std::string local, remote, state, queues;
};
std::vector<TcpRow> tcpRows() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    TcpRow r;
    fields >> slot >> r.local >> r.remote >> r.state >> r.queues;
    rows.push_back(std::move(r));
  }
  return rows;
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the server on port has read every byte that fd sent: its end of
// the connection, as /proc/net/tcp shows it, holds none unread.
bool serverReadAll(int fd, int port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  char own[16], peer[16];
  std::snprintf(own, sizeof own, ":%04X", static_cast<unsigned>(port));
  std::snprintf(peer, sizeof peer, ":%04X", static_cast<unsigned>(ntohs(local.sin_port)));
  for (const auto& r : tcpRows()) {
    if (r.state != "01" || !endsWith(r.local, own) || !endsWith(r.remote, peer)) continue;
    return r.queues.substr(r.queues.find(':') + 1) == "00000000";
  }
  return false;
}

// Connections waiting in the listen queue of the server on port.
int listenQueued(int port) {
  char own[16];
  std::snprintf(own, sizeof own, ":%04X", static_cast<unsigned>(port));
  for (const auto& r : tcpRows()) {
    if (r.state != "0A" || !endsWith(r.local, own)) continue;
    return std::stoi(r.queues.substr(r.queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class Caps : public ::testing::Test {
 protected:
  Caps() {
    // A connection counts as silent after quiet: by default never within a
    // test, so that the caps alone decide.
    limits_.quiet = seconds(600);
  }
  // At the total, new ones and ones sending their requests may go after
  // idle_grace: by default never within a test either.
  void start(
      size_t total, size_t per_address, milliseconds idle_grace = seconds(600),
      HttpServer::Serve serve = [](Request&, Response& resp) { resp.body = "ok"; }) {
    int fd = listenLoopback(&port_);
    ASSERT_GE(fd, 0);
    HttpLimits limits = limits_;
    limits.header = seconds(60);  // idle holders stay for the whole test
    limits.max_connections = total;
    limits.max_connections_per_address = per_address;
    limits.idle_grace = idle_grace;
    server_ = HttpServer::Start(fd, std::move(serve), nullptr, limits);
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    if (server_) EXPECT_TRUE(server_->Shutdown(seconds(5)));
  }
  int hold(int host) {
    int fd = connectFrom(host, port_);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  void drop(int fd) {
    ::close(fd);
    std::erase(open_, fd);
  }
  // Waits until the server has read what fd sent, within a generous bound.
  bool serverHasRead(int fd) {
    for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until;) {
      if (serverReadAll(fd, port_)) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  // n new connections wait for a place, within a generous bound.
  bool waitingFor(size_t n) {
    for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until;) {
      if (server_->Waiting() == n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return server_->Waiting() == n;
  }
  // The server holds n connections, within a generous bound.
  bool acceptedAll(size_t n) {
    for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until;) {
      if (server_->Connections() == n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return server_->Connections() == n;
  }
  // A new connection from host whose request is being handled (the serve
  // function counts it in entered): one closed at once tries again. -1 when
  // none gets a place.
  int admitted(int host, const std::atomic<int>& entered, std::string_view request = kRequest) {
    for (auto until = SteadyClock::now() + seconds(20); SteadyClock::now() < until;) {
      const int before = entered.load();
      int fd = hold(host);
      if (fd < 0) return -1;
      sendText(fd, request);
      bool closed = false;
      while (!closed && SteadyClock::now() < until) {
        if (entered.load() > before) return fd;
        readFor(fd, milliseconds(20), &closed);
      }
      drop(fd);
    }
    return -1;
  }
  // Connections from holders (hosts) fill a cap; once they have idled past
  // the grace, one from newcomer is served, and the one that has waited
  // longest for a request is the one closed for it. With kept, the first
  // holder is answered a keep-alive request after all are accepted.
  void idleMakeRoom(size_t total, size_t per_address, const std::vector<int>& holders, int newcomer, bool kept) {
    limits_.quiet = milliseconds(300);
    start(total, per_address, milliseconds(300));
    // Each holder is accepted before the next connects: a connection waits
    // from its accept, so otherwise the accept order, not the test, would
    // decide which is oldest.
    std::vector<int> held;
    for (int host : holders) {
      held.push_back(hold(host));
      ASSERT_GE(held.back(), 0);
      ASSERT_TRUE(acceptedAll(held.size()));
    }
    // The first one, answered after the others were accepted, has waited
    // for a request for less long than they have.
    if (kept) ASSERT_TRUE(servedKeepingAlive(held[0]));
    const size_t oldest = kept ? 1 : 0;
    int fd = -1;
    for (auto until = SteadyClock::now() + seconds(20); fd < 0 && SteadyClock::now() < until;) {
      fd = hold(newcomer);
      ASSERT_GE(fd, 0);
      if (!servedKeepingAlive(fd)) {
        drop(fd);  // closed at once while no holder is idle yet
        fd = -1;
      }
    }
    ASSERT_GE(fd, 0) << "the newcomer never got a place";
    bool closed = false;
    EXPECT_EQ(readFor(held[oldest], seconds(10), &closed), "");
    EXPECT_TRUE(closed) << "the longest idle connection is closed";
    for (size_t i = 0; i < held.size(); ++i) {
      if (i != oldest) EXPECT_TRUE(servedKeepingAlive(held[i])) << "a more recent one stays: " << i;
    }
    EXPECT_TRUE(servedKeepingAlive(fd));
  }

  HttpLimits limits_;
  // For the tests that move time themselves (limits_.clock = fake_).
  std::shared_ptr<base::FakeClock> fake_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1700000000));
  int port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::vector<int> open_;
};

TEST_F(Caps, OneAddressGetsItsShareOnly) {
  limits_.clock = fake_;
  start(100, 3);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(hold(1));
  for (int fd : held) ASSERT_GE(fd, 0);
  ASSERT_TRUE(acceptedAll(3));
  // The idle connections hold their places; the next ones from the same
  // address wait a moment, then are closed without an answer.
  for (int i = 0; i < 5; ++i) {
    int extra = hold(1);
    ASSERT_GE(extra, 0);
    ASSERT_TRUE(waitingFor(1));
    fake_->Advance(HttpLimits{}.admission_wait);
    expectClosedUnanswered(extra);
    drop(extra);
  }
  // Another address is served meanwhile, and so is one of the held ones.
  EXPECT_TRUE(served(hold(2)));
  EXPECT_TRUE(served(held[0]));
  // Its place is free again once the server has seen the close.
  bool ok = false;
  for (auto until = SteadyClock::now() + seconds(30); !ok && SteadyClock::now() < until;) {
    int fd = hold(1);
    ok = served(fd, seconds(5));
    drop(fd);
  }
  EXPECT_TRUE(ok);
}

TEST_F(Caps, AtTheTotalNewConnectionsWaitForRoom) {
  start(4, 2);
  std::vector<int> held;
  for (int host = 1; host <= 4; ++host) held.push_back(hold(host));
  for (int fd : held) ASSERT_GE(fd, 0);
  // The fifth connection is left in the listen queue: no answer, no close.
  int waiting = hold(5);
  ASSERT_GE(waiting, 0);
  ::send(waiting, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(readFor(waiting, milliseconds(300), &closed), "");
  EXPECT_FALSE(closed);
  // One place ends: the waiting request is taken and answered.
  drop(held[1]);
  const std::string answer = readFor(waiting, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

TEST_F(Caps, IdleConnectionsGiveTheirPlacesToNewOnesAtTheAddressCap) { idleMakeRoom(100, 3, {1, 1, 1}, 1, true); }

TEST_F(Caps, IdleConnectionsGiveTheirPlacesToNewOnesAtTheTotal) { idleMakeRoom(3, 3, {1, 2, 3}, 4, false); }

TEST_F(Caps, AtTheTotalAnIdleKeptAliveConnectionGoesAtOnce) {
  // No new connection counts as idle within the test; a kept-alive one
  // counts as silent at once.
  limits_.quiet = milliseconds(0);
  start(3, 3);
  std::vector<int> held;
  for (int host = 1; host <= 3; ++host) {
    held.push_back(hold(host));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(acceptedAll(held.size()));
  }
  // The newest one has had its answer, and waits for its next request.
  ASSERT_TRUE(servedKeepingAlive(held[2]));
  int fd = hold(4);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(served(fd)) << "the new connection waited for a place";
  bool closed = false;
  EXPECT_EQ(readFor(held[2], seconds(10), &closed), "");
  EXPECT_TRUE(closed) << "the idle kept-alive connection gave its place";
  EXPECT_TRUE(servedKeepingAlive(held[0]));
  EXPECT_TRUE(servedKeepingAlive(held[1]));
}

TEST_F(Caps, AtTheAddressCapConnectionsWithoutARequestGoBeforeOnesSendingOne) {
  std::atomic<int> entered{0};
  base::Event release;
  limits_.quiet = milliseconds(0);  // the ones without a request count as silent at once
  start(100, 4, seconds(600), [&](Request& req, Response& resp) {
    if (req.target == "/wait") {
      entered++;
      release.WaitFor(seconds(30));
    }
    resp.body = "ok";
  });
  // In the order of their accepts (and of their waits): one sending a body,
  // one sending its headers, one that sends nothing, one idle between
  // requests.
  constexpr std::string_view kPartialBody =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\nok";
  constexpr std::string_view kPartialHeaders = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const int body = hold(1);
  ASSERT_TRUE(sendText(body, kPartialBody));
  ASSERT_TRUE(acceptedAll(1));
  const int headers = hold(1);
  ASSERT_TRUE(sendText(headers, kPartialHeaders));
  ASSERT_TRUE(acceptedAll(2));
  const int silent = hold(1);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(acceptedAll(3));
  const int kept = hold(1);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(servedKeepingAlive(kept));
  // Two new connections take the places of the two without a request.
  constexpr std::string_view kWait = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int first = admitted(1, entered, kWait);
  const int second = admitted(1, entered, kWait);
  release.Set();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int fd : {silent, kept}) {
    bool closed = false;
    EXPECT_EQ(readFor(fd, seconds(10), &closed), "");
    EXPECT_TRUE(closed);
  }
  // The two sending their requests finish them and are answered.
  ASSERT_TRUE(sendText(body, "ok"));
  ASSERT_TRUE(sendText(headers, "Connection: close\r\n\r\n"));
  for (int fd : {body, headers, first, second}) {
    bool closed = false;
    const std::string answer = readFor(fd, seconds(30), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
}

TEST_F(Caps, AKeptAliveConnectionEndsAfterItsRequestsOrItsLifetime) {
  struct Case {
    const char* name;
    size_t max_requests;
    milliseconds lifetime;
    size_t answered_open;  // replies before the one that closes
  };
  for (const auto& c : std::vector<Case>{
           {"by requests", 3, seconds(600), 2},
           {"by lifetime", 100, milliseconds(1), 0},
       }) {
    SCOPED_TRACE(c.name);
    limits_.max_requests_per_connection = c.max_requests;
    limits_.connection_lifetime = c.lifetime;
    limits_.clock = fake_;
    start(100, 32);
    const int fd = hold(1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(acceptedAll(1));
    fake_->Advance(milliseconds(5));  // past the short lifetime
    for (size_t i = 0; i < c.answered_open; ++i) {
      bool closed = false;
      const std::string answer = askKeepingAlive(fd, &closed);
      EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
      ASSERT_FALSE(closed);
    }
    bool closed = false;
    std::string answer = askKeepingAlive(fd, &closed);
    answer += readFor(fd, seconds(30), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    TearDown();
    server_.reset();
    open_.clear();
  }
}

TEST_F(Caps, AConnectionHandlingARequestIsNeverClosedForRoom) {
  base::Event entered, release;
  // Every connection that waits for a request counts as idle at once.
  limits_.quiet = milliseconds(0);
  limits_.clock = fake_;
  start(100, 1, milliseconds(0), [&](Request&, Response& resp) {
    entered.Set();
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  int busy = hold(1);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::send(busy, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
  ASSERT_TRUE(entered.WaitFor(seconds(30)));
  // The busy connection keeps its place: a new one from the same address
  // waits a moment, then is closed.
  int extra = hold(1);
  ASSERT_GE(extra, 0);
  ASSERT_TRUE(waitingFor(1));
  fake_->Advance(HttpLimits{}.admission_wait);
  expectClosedUnanswered(extra);
  release.Set();
  bool closed = false;
  const std::string answer = readFor(busy, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

TEST_F(Caps, ConnectionsStillSendingTheirRequestGiveTheirPlaces) {
  std::atomic<int> entered{0};
  base::Event release;
  start(100, 2, seconds(600), [&](Request&, Response& resp) {
    entered++;
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  // One still sends its headers, the other its body.
  constexpr std::string_view kPartialHeaders = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  constexpr std::string_view kPartialBody = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  int headers = hold(1);
  ASSERT_GE(headers, 0);
  ASSERT_EQ(::send(headers, kPartialHeaders.data(), kPartialHeaders.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kPartialHeaders.size()));
  int body = hold(1);
  ASSERT_GE(body, 0);
  ASSERT_EQ(::send(body, kPartialBody.data(), kPartialBody.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kPartialBody.size()));
  // New connections whose requests are being handled; one closed at once
  // (the server had not read the slow ones' bytes yet) tries again.
  const int first = admitted(1, entered);
  const int second = admitted(1, entered);
  release.Set();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0) << "the second slow one kept its place";
  bool closed = false;
  EXPECT_EQ(readFor(headers, seconds(10), &closed), "");
  EXPECT_TRUE(closed) << "the one still sending its headers gave its place";
  EXPECT_EQ(readFor(body, seconds(10), &closed), "");
  EXPECT_TRUE(closed) << "the one still sending its body gave its place";
  for (int fd : {first, second}) {
    const std::string answer = readFor(fd, seconds(30), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
}

// Serves "/big" with a reply far larger than any socket buffer, "ok" else.
void bigOrOk(Request& req, Response& resp) {
  resp.body = req.target == "/big" ? std::string(size_t{4} << 20, 'x') : "ok";
}

constexpr std::string_view kBig = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(Caps, AReplyThePeerDoesNotTakeEndsItsConnection) {
  limits_.stall = milliseconds(300);
  start(100, 32, seconds(600), bigOrOk);
  const int fd = hold(1);
  ASSERT_GE(fd, 0);
  // Pipelined requests behind it, none of whose replies is read.
  std::string pipelined;
  for (int i = 0; i < 20; ++i) pipelined += kBig;
  ASSERT_TRUE(sendText(fd, pipelined));
  ASSERT_TRUE(acceptedAll(1));
  // Closed after the stall, not after the 90 s of the reply limit.
  const auto started = SteadyClock::now();
  EXPECT_TRUE(acceptedAll(0));
  EXPECT_LT(SteadyClock::now() - started, seconds(10));
  // A reader is served meanwhile.
  EXPECT_TRUE(served(hold(2)));
}

TEST_F(Caps, AStalledReplyGivesItsPlaceFirst) {
  // Only the stall counts: the new connection is never idle enough at the
  // total, and no reply is given up on its own within the test. The others
  // are silent after a moment, but the newcomer waits for a reply that is
  // beginning to stall rather than close one of them.
  limits_.stall = seconds(600);
  limits_.quiet = milliseconds(100);
  struct Case {
    const char* name;
    size_t total, per_address;
    int newcomer;
  };
  for (const auto& c : std::vector<Case>{{"at the address cap", 100, 3, 1}, {"at the total", 3, 3, 2}}) {
    SCOPED_TRACE(c.name);
    start(c.total, c.per_address, c.total == 100 ? milliseconds(0) : seconds(600), bigOrOk);
    const int silent = hold(1);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(acceptedAll(1));
    const int stalled = hold(1);
    ASSERT_TRUE(sendText(stalled, kBig));
    // The big reply has begun: from now on it is either moving or stalled.
    ASSERT_TRUE(arriving(stalled));
    const int kept = hold(1);
    ASSERT_TRUE(servedKeepingAlive(kept));
    const int fd = hold(c.newcomer);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(served(fd, seconds(10)));
    bool closed = false;
    readFor(stalled, seconds(10), &closed);
    EXPECT_TRUE(closed) << "the stalled one gave its place";
    EXPECT_TRUE(servedKeepingAlive(silent));
    EXPECT_TRUE(servedKeepingAlive(kept));
    TearDown();
    server_.reset();
    open_.clear();
  }
}

TEST_F(Caps, AtTheTotalTheAddressHoldingMostGivesAPlace) {
  // Every connection counts as idle at once.
  start(4, 4, milliseconds(0));
  // The oldest one is the only one of its address.
  const int alone = hold(2);
  ASSERT_GE(alone, 0);
  ASSERT_TRUE(acceptedAll(1));
  std::vector<int> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(hold(1));
    ASSERT_GE(flood.back(), 0);
    ASSERT_TRUE(acceptedAll(flood.size() + 1));
  }
  const int fd = hold(3);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(served(fd, seconds(10)));
  bool closed = false;
  EXPECT_EQ(readFor(flood[0], seconds(10), &closed), "");
  EXPECT_TRUE(closed) << "the flood's oldest gave its place";
  EXPECT_TRUE(servedKeepingAlive(alone));
  EXPECT_TRUE(servedKeepingAlive(flood[1]));
  EXPECT_TRUE(servedKeepingAlive(flood[2]));
}

TEST_F(Caps, RequestsFollowingEachOtherInPiecesCountAsOneAtTheTotal) {
  // Each request takes 0.4 s to arrive; the run of them, on the clock,
  // longer than the 1 s grace.
  limits_.clock = fake_;
  std::atomic<int> chained{0};
  start(2, 2, seconds(1), [&](Request& req, Response& resp) {
    for (const auto& [k, v] : req.headers) {
      if (k == "X-B") chained++;
    }
    resp.body = "ok";
  });
  const int chain = hold(1);
  ASSERT_GE(chain, 0);
  const int other = hold(2);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(servedKeepingAlive(other));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    constexpr std::string_view kPieces[] = {"GET / HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "X-A: 1\r\n",
                                            "X-B: 2\r\n\r\n"};
    std::string piece(kPieces[0]);
    while (!stop.load()) {
      for (size_t i = 1; i < std::size(kPieces) && !stop.load(); ++i) {
        if (!sendText(chain, piece)) return;
        std::this_thread::sleep_for(milliseconds(100));
        piece = kPieces[i];
      }
      // The next request's first piece rides on the last one.
      piece += kPieces[0];
    }
  });
  // A request of the run has been answered, and the next one follows it.
  for (auto until = SteadyClock::now() + seconds(30); chained.load() < 1 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_GE(chained.load(), 1);
  fake_->Advance(milliseconds(1500));
  // The kept-alive one now asks again slowly: it sends a request too, young.
  ASSERT_TRUE(sendText(other, "GET / HTTP/1.1\r\n"));
  const int fd = hold(3);
  ASSERT_GE(fd, 0);
  const auto started = SteadyClock::now();
  const bool ok = served(fd, seconds(10));
  const auto took = SteadyClock::now() - started;
  stop.store(true);
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_LT(took, seconds(6)) << "the newcomer waited for the chain's requests";
  bool closed = false;
  readFor(chain, seconds(10), &closed);
  EXPECT_TRUE(closed) << "the run of requests gave its place";
  ASSERT_TRUE(sendText(other, "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = readFor(other, seconds(10), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

TEST_F(Caps, ABurstOfNewConnectionsNeverClosesARequestOnItsWay) {
  // A silent connection may give its place after 0.1 s: the newest of the
  // burst take the places of the older ones, but while young ones come,
  // none takes the place of the request on its way.
  limits_.quiet = milliseconds(100);
  start(100, 4);
  const int login = hold(1);
  ASSERT_TRUE(sendText(login, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\no"));
  ASSERT_TRUE(acceptedAll(1));
  ASSERT_TRUE(serverHasRead(login));
  // A burst of silent ones.
  std::vector<int> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(hold(1));
    ASSERT_GE(burst.back(), 0);
  }
  // The server has taken them all in: the newest three hold places.
  for (auto until = SteadyClock::now() + seconds(10); SteadyClock::now() < until;) {
    bool closed = false;
    readFor(burst[burst.size() - 4], milliseconds(20), &closed);
    if (closed) break;
  }
  ASSERT_TRUE(sendText(login, "k!!"));
  bool closed = false;
  const std::string answer = readFor(login, seconds(10), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(servedKeepingAlive(burst.back()));
}

TEST_F(Caps, ANewConnectionHasAMomentToSendItsRequestBeforeItsPlaceIsTaken) {
  // Its address's other places hold requests on their way, and another new
  // connection comes right after it: the newcomer waits for the first one's
  // bytes instead of closing it, then takes the oldest request's place. The
  // first one's moment (quiet) and the newcomer's wait last the whole test,
  // however slow the machine; its request is held until the end, so that
  // its place stays taken.
  limits_.admission_wait = seconds(600);
  base::Event release;
  start(100, 4, seconds(600), [&](Request& req, Response& resp) {
    if (req.target == "/hold") release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  constexpr std::string_view kPartial = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(hold(1));
    ASSERT_GE(slow.back(), 0);
    ASSERT_TRUE(sendText(slow.back(), kPartial));
    // Each one's request begins before the next one's.
    ASSERT_TRUE(serverHasRead(slow.back()));
  }
  const int first = hold(1);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(acceptedAll(4));
  const int next = hold(1);
  ASSERT_GE(next, 0);
  for (auto until = SteadyClock::now() + seconds(30); server_->Waiting() == 0 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(server_->Waiting(), 1u) << "the next one waits";
  ASSERT_TRUE(sendText(first, "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(served(next)) << "the next one was admitted";
  bool closed = false;
  EXPECT_EQ(readFor(slow.front(), seconds(10), &closed), "");
  EXPECT_TRUE(closed) << "the request on its way longest gave its place";
  release.Set();
  const std::string answer = readFor(first, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the connection that had not sent its request yet kept its place: "
                                                       << answer;
}

TEST_F(Caps, TheTotalFitsHalfTheOpenFileLimit) {
  // 128 descriptors: 48 connections and 16 waiting newcomers at most.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start(256, 32);
  std::vector<int> held;
  for (int host = 2; host < 62; ++host) held.push_back(hold(host));
  const bool all_opened = std::find(held.begin(), held.end(), -1) == held.end();
  // The server holds 48, and the other 12 wait in its listen queue.
  bool capped = false;
  for (auto until = SteadyClock::now() + seconds(30); !capped && SteadyClock::now() < until;) {
    capped = server_->Connections() == 48 && listenQueued(port_) == 12;
    if (!capped) std::this_thread::sleep_for(milliseconds(2));
  }
  TearDown();
  server_.reset();
  open_.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(all_opened);
  EXPECT_TRUE(capped);
}

TEST_F(Caps, ShutdownEndsALoopThatWaitsForRoom) {
  start(2, 2);
  ASSERT_GE(hold(1), 0);
  ASSERT_GE(hold(2), 0);
  ASSERT_GE(hold(3), 0);  // queued
  const auto started = SteadyClock::now();
  EXPECT_TRUE(server_->Shutdown(seconds(5)));
  EXPECT_LT(SteadyClock::now() - started, seconds(3));
  EXPECT_TRUE(server_->Stopped());
  server_.reset();
}

// A stream handing out its chunks one read at a time.
struct ChunkStream {
  using executor_type = boost::asio::io_context::executor_type;
  boost::asio::io_context& ioc;
  std::vector<std::string> chunks;
  executor_type get_executor() { return ioc.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          size_t n = 0;
          if (!chunks.empty()) {
            n = boost::asio::buffer_copy(b, boost::asio::buffer(chunks.front()));
            chunks.front().erase(0, n);
            if (chunks.front().empty()) chunks.erase(chunks.begin());
          }
          boost::asio::post(ioc, [h = std::move(handler), n]() mutable {
            std::move(h)(n ? boost::system::error_code() : boost::asio::error::eof, n);
          });
        },
        token, buffers);
  }
};

// The admission counts a connection's bytes as looked at only once the
// parser asks for more: a whole request read while the server is busy, or
// one pipelined behind the last, still shows as unread, so the client is not
// taken for one that stopped sending.
TEST(CountingReadsTest, BytesCountOnceTheParserAsksForMore) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  const std::string first = "GET / HTTP/1.1\r\nHo", second = "st: x\r\n\r\nGET /next HTTP/1.1\r\n";
  ChunkStream stream{ioc, {first, second, "Host: x\r\n\r\n"}};
  std::atomic<uint64_t> seen{0};
  CountingReads reader(stream, seen);
  boost::beast::flat_buffer buf;
  auto readHeader = [&](uint64_t seen_at_end) {
    http::request_parser<http::empty_body> parser;
    bool done = false;
    http::async_read_header(reader, buf, parser, [&](boost::system::error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
      // Read off the socket, not looked at yet: the next request's start.
      EXPECT_EQ(seen.load(), seen_at_end);
      done = true;
    });
    ioc.run();
    ioc.restart();
    EXPECT_TRUE(done);
  };
  // The first read's bytes count once the parser asks for the rest of the
  // headers; the second read's, which end this request and begin the next,
  // do not yet.
  readHeader(first.size());
  EXPECT_GT(buf.size(), 0u);
  // The next request's parser takes what waits and asks for more.
  readHeader(first.size() + second.size());
}

}  // namespace
}  // namespace webadmin::internal
