// The transport's connection rules over real loopback sockets: places at
// the total, each reply's time, what a connection may send and hold. Every
// address of 127.0.0.0/8 reaches this machine, so a client bound to
// 127.0.0.N stands for another machine.
#include "webadmin/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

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

// A connection from 127.0.0.<host>; rcvbuf: its receive buffer, when not 0.
int connectFrom(int host, int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

// Serves "/big" with a reply of 1 MiB, far larger than the socket buffers,
// "ok" else.
constexpr size_t kBigSize = size_t{1} << 20;
void bigOrOk(Request& req, Response& resp) { resp.body = req.target == "/big" ? std::string(kBigSize, 'x') : "ok"; }

constexpr std::string_view kBig = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// How the server's side of the connection of the client on fd stands:
// whether the kernel still has it, and the reply bytes queued there.
struct ServerSide {
  bool present = false;
  long queued = 0;
};
ServerSide serverSideOf(int fd, int server_port) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(server_port));
  std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(ntohs(own.sin_port)));
  for (const auto& r : tcpRows()) {
    if (!endsWith(r.local, local) || !endsWith(r.remote, remote)) continue;
    return {true, std::stol(r.queues.substr(0, r.queues.find(':')), nullptr, 16)};
  }
  return {};
}

// How fd's connection ended once everything sent before was read: 0 for a
// plain end, the error (ECONNRESET) for a reset, -1 when it has not ended
// within the wait.
int endOf(int fd, milliseconds wait = seconds(10)) {
  std::vector<char> buf(64 * 1024);
  for (auto until = SteadyClock::now() + wait; SteadyClock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) continue;
    return n == 0 ? 0 : errno;
  }
  return -1;
}

class Conn : public ::testing::Test {
 protected:
  void start(size_t total, HttpServer::Serve serve = [](Request&, Response& resp) { resp.body = "ok"; }) {
    int fd = listenLoopback(&port_);
    ASSERT_GE(fd, 0);
    HttpLimits limits = limits_;
    limits.max_connections = total;
    server_ = HttpServer::Start(fd, std::move(serve), nullptr, limits, body_limit_);
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    open_.clear();
    if (server_) EXPECT_TRUE(server_->Shutdown(seconds(5)));
    server_.reset();
  }
  int hold(int host) {
    int fd = connectFrom(host, port_);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  int holdSmall(int host, int rcvbuf) {
    int fd = connectFrom(host, port_, rcvbuf);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  void drop(int fd) {
    ::close(fd);
    std::erase(open_, fd);
  }
  // Waits, within a generous bound, until cond holds.
  template <class Cond>
  static bool eventually(Cond cond, milliseconds most = seconds(30)) {
    for (auto until = SteadyClock::now() + most; SteadyClock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return cond();
  }
  bool acceptedAll(size_t n) {
    return eventually([&] { return server_->Connections() == n; });
  }
  // A new connection whose request is being handled (the serve function
  // counts it in entered).
  int handled(int host, const std::atomic<int>& entered, std::string_view request = kRequest) {
    const int before = entered.load();
    int fd = hold(host);
    if (fd < 0 || !sendText(fd, request)) return -1;
    return eventually([&] { return entered.load() > before; }) ? fd : -1;
  }
  // Connections from hosts, each accepted before the next connects (a new
  // connection's age counts from its accept).
  std::vector<int> holdInTurn(const std::vector<int>& hosts) {
    std::vector<int> out;
    for (int host : hosts) {
      const size_t before = server_->Connections();
      out.push_back(hold(host));
      EXPECT_GE(out.back(), 0);
      EXPECT_TRUE(acceptedAll(before + 1));
    }
    return out;
  }
  // The server closes fd without a word.
  static bool closedUnanswered(int fd) {
    bool closed = false;
    return readFor(fd, seconds(10), &closed).empty() && closed;
  }

  HttpLimits limits_;
  HttpServer::BodyLimit body_limit_;
  // For the tests that move time themselves (limits_.clock = fake_).
  std::shared_ptr<base::FakeClock> fake_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1700000000));
  int port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::vector<int> open_;
};

// The server's steps are not observable from here; this long enough for
// each to be taken before the next one starts.
void settle() { std::this_thread::sleep_for(milliseconds(200)); }

TEST_F(Conn, AtTheTotalANewcomerClosesTheStalest) {
  // Every progress counts here: the steps are settle() apart.
  limits_.progress_credit = milliseconds(50);
  std::atomic<int> entered{0};
  base::Event release;
  start(5, [&](Request& req, Response& resp) {
    if (req.target == "/wait") {
      entered++;
      release.WaitFor(seconds(30));
      resp.body = std::string(kBigSize, 'x');
      return;
    }
    resp.body = "ok";
  });
  // e: its handler runs until released, then its reply is never taken.
  const int e = holdSmall(5, 4096);
  ASSERT_TRUE(sendText(e, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  const auto ad = holdInTurn({1, 4});
  settle();
  // a: a whole reply after d's accept.
  ASSERT_TRUE(servedKeepingAlive(ad[0]));
  settle();
  const auto cb = holdInTurn({3, 2});
  settle();
  // c: whole headers after b's accept, its body still to come.
  ASSERT_TRUE(sendText(cb[0], "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"));
  settle();
  // d: a trickle of its headers, after everyone's progress.
  ASSERT_TRUE(sendText(ad[1], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  settle();
  release.Set();
  ASSERT_TRUE(arriving(e));
  settle();
  // Stalest first: d (accept), a (end of its reply), b (accept), c (its
  // headers), e (its handler done).
  const std::vector<std::pair<const char*, int>> order = {
      {"d", ad[1]}, {"a", ad[0]}, {"b", cb[1]}, {"c", cb[0]}, {"e", e}};
  std::vector<int> newcomers;
  for (const auto& [name, fd] : order) {
    newcomers.push_back(hold(9));
    ASSERT_GE(newcomers.back(), 0);
    bool closed = false;
    readFor(fd, seconds(10), &closed);
    EXPECT_TRUE(closed) << name << " gave its place";
    EXPECT_EQ(server_->Connections(), 5u) << name;
  }
  for (int fd : newcomers) EXPECT_TRUE(servedKeepingAlive(fd));
}

TEST_F(Conn, ConnectionsStillSendingTheirRequestGiveTheirPlacesOldestFirst) {
  std::atomic<int> entered{0};
  base::Event release;
  start(3, [&](Request&, Response& resp) {
    entered++;
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  // One still sends its headers, the other its body.
  const auto slow = holdInTurn({1, 1});
  ASSERT_TRUE(sendText(slow[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  ASSERT_TRUE(sendText(slow[1], "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"));
  const int first = handled(2, entered);
  ASSERT_GE(first, 0);
  const int second = handled(3, entered);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(closedUnanswered(slow[0])) << "the one still sending its headers gave its place";
  const int third = handled(4, entered);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closedUnanswered(slow[1])) << "the one still sending its body gave its place";
  release.Set();
  for (int fd : {first, second, third}) {
    bool closed = false;
    const std::string answer = readFor(fd, seconds(30), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
}

TEST_F(Conn, AConnectionHandlingARequestIsNeverClosedForRoom) {
  std::atomic<int> entered{0};
  base::Event release_a, release_b;
  start(2, [&](Request& req, Response& resp) {
    if (req.target == "/a" || req.target == "/b") {
      entered++;
      (req.target == "/a" ? release_a : release_b).WaitFor(seconds(30));
    }
    resp.body = "ok";
  });
  const int a = handled(1, entered, "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const int b = handled(2, entered, "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Nothing can go: a newcomer waits, open and unanswered, until a handler
  // is done; then it has the place of the stalest that is not handled.
  const int w = hold(3);
  ASSERT_TRUE(sendText(w, kRequest));
  bool closed = false;
  // 300 ms: an answer comes within milliseconds; one later than this passes
  // unseen here, and b's answer below still shows that b kept its place.
  EXPECT_TRUE(readFor(w, milliseconds(300), &closed).empty());
  EXPECT_FALSE(closed) << "a newcomer waits for room";
  EXPECT_EQ(server_->Connections(), 2u);
  release_a.Set();
  std::string answer = readFor(w, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  release_b.Set();
  answer = readFor(b, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "b, being handled, kept its place: " << answer;
}

TEST_F(Conn, AKeptAliveConnectionEndsAfterItsRequestsOrItsLifetime) {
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
    start(100);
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
  }
}

TEST_F(Conn, AConnectionClosedForRoomIsReset) {
  start(2, bigOrOk);
  // A reply that waits in the kernel for a client that does not read.
  const int deaf = holdSmall(1, 4096);
  ASSERT_TRUE(sendText(deaf, kBig));
  ASSERT_TRUE(arriving(deaf));
  const int other = hold(2);
  ASSERT_TRUE(servedKeepingAlive(other));
  settle();
  const int newcomer = hold(3);
  ASSERT_GE(newcomer, 0);
  // The kernel dropped what it held for it: a reset, not the rest of the
  // reply followed by an end.
  EXPECT_EQ(endOf(deaf, seconds(30)), ECONNRESET);
  EXPECT_TRUE(servedKeepingAlive(other));
  EXPECT_TRUE(servedKeepingAlive(newcomer));
  // One waiting for its next request, its replies all taken, gets a plain
  // end.
  settle();
  ASSERT_GE(hold(4), 0);
  EXPECT_EQ(endOf(other), 0);
}

TEST_F(Conn, ShortBodiesAndLongOnesArriveWhole) {
  // A request for "/short" may send 8 KiB of body (kept in the
  // connection's request memory), any other 1 MiB (kept on the heap).
  body_limit_ = [](const Request& head) -> size_t { return head.target == "/short" ? 8192 : 1 << 20; };
  start(10, [](Request& req, Response& resp) {
    resp.body = req.body_too_large ? "too large" : std::to_string(req.body.size()) + " " +
                                                       std::to_string(std::hash<std::string>{}(req.body));
  });
  std::string pattern;
  for (size_t i = 0; pattern.size() <= (1u << 20) + 1; ++i) pattern += std::to_string(i * 7919) + ",";
  struct Case {
    const char* name;
    std::string target;
    size_t size;
    bool chunked;
    bool whole;
  };
  for (const auto& c : std::vector<Case>{
           {"short, at the limit", "/short", 8192, false, true},
           {"short, a byte over", "/short", 8193, false, false},
           {"short, chunked", "/short", 5000, true, true},
           {"short, chunked over", "/short", 9000, true, false},
           {"long", "/long", 150000, false, true},
           {"long, chunked", "/long", 150000, true, true},
           {"longer than any body may be", "/long", (1u << 20) + 1, false, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern.substr(0, c.size);
    std::string req = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (c.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 3000) {
        const std::string piece = body.substr(at, 3000);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        req += len + piece + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const int fd = hold(1);
    ASSERT_TRUE(sendText(fd, req.substr(0, req.size() / 2)));
    std::this_thread::sleep_for(milliseconds(20));
    sendText(fd, req.substr(req.size() / 2));
    bool closed = false;
    const std::string answer = readFor(fd, seconds(10), &closed);
    const std::string want = c.whole ? std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body))
                                     : "too large";
    EXPECT_TRUE(endsWith(answer, "\r\n\r\n" + want)) << answer.substr(0, 200);
    drop(fd);
  }
}

// Reads one whole "/big" reply from fd.
bool readBig(int fd, milliseconds pause = milliseconds(0)) {
  bool closed = false;
  std::string head;
  // The head, then the body: the head is short and "x" does not occur in it.
  size_t got = 0;
  std::vector<char> buf(64 * 1024);
  size_t want = 0;
  for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until && !closed;) {
    const size_t room = want == 0 ? 1 : std::min(buf.size(), want - got);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), room, 0);
    if (n <= 0) return false;
    if (want == 0) {
      head.push_back(buf[0]);
      if (endsWith(head, "\r\n\r\n")) want = kBigSize;
      continue;
    }
    got += static_cast<size_t>(n);
    if (got == want) return head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return false;
}

// A reply of 40 KiB: with a 4-KiB receive buffer at the client, all of it
// is handed to the kernel at once, and most of it stays queued there.
constexpr size_t kMidSize = 40 * 1024;
void bigMidOrOk(Request& req, Response& resp) {
  resp.body = req.target == "/big" ? std::string(kBigSize, 'x') : req.target == "/mid" ? std::string(kMidSize, 'x')
                                                                                        : "ok";
}

// A reply of a body and parts (text, the program's own bytes, a file's
// range) arrives whole and in order; a HEAD request gets its head alone,
// and the connection goes on after either.
TEST_F(Conn, AReplyOfPartsArrivesInOrderAndHeadGetsItsHeadAlone) {
  char path[] = "/tmp/zv-parts-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ASSERT_EQ(::write(file, "0123456789", 10), 10);
  static constexpr std::string_view kOwn = "own";
  start(10, [file](Request&, Response& resp) {
    resp.body = "body-";
    resp.parts.push_back({.text = "text-"});
    resp.parts.push_back({.embedded = kOwn});
    resp.parts.push_back({.file = std::make_shared<FileBody>(::dup(file)), .offset = 2, .length = 5});
    resp.parts.push_back({.text = "-end"});
  });
  const int fd = hold(1);
  const auto ask = [&](std::string_view method) {
    const std::string req = std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_TRUE(sendText(fd, req));
    bool closed = false;
    std::string got = readFor(fd, milliseconds(500), &closed);
    EXPECT_FALSE(closed);
    return got;
  };
  for (int round = 0; round < 2; ++round) {
    const std::string get = ask("GET");
    EXPECT_NE(get.find("Content-Length: 22\r\n"), std::string::npos) << get;
    EXPECT_TRUE(endsWith(get, "\r\n\r\nbody-text-own23456-end")) << get;
    const std::string head = ask("HEAD");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_TRUE(endsWith(head, "\r\n\r\n")) << "the head alone: " << head;
  }
  ::close(file);
}

TEST_F(Conn, ReplyBytesLeftPastTheirTimeAreReset) {
  struct Case {
    const char* name;
    std::string request;
  };
  for (const auto& c : std::vector<Case>{
           {"still being written", "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
           {"written, waiting for the next request", "GET /mid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
           {"written, the server's side closed", "GET /mid HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    limits_.reply = seconds(10);
    limits_.clock = fake_;
    start(10, bigMidOrOk);
    const int deaf = holdSmall(1, 4096);
    ASSERT_TRUE(sendText(deaf, c.request));
    ASSERT_TRUE(eventually([&] { return serverSideOf(deaf, port_).queued > 0; }));
    // Within its time the bytes wait for the client. 1.5 s: the watch looks
    // at least once a second; a network thread held up longer leaves this
    // check unproven, and the reset below must come all the same.
    fake_->Advance(milliseconds(9900));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_GT(serverSideOf(deaf, port_).queued, 0) << "reset before its time";
    // Past it, the kernel holds none of them a second later.
    fake_->Advance(milliseconds(200));
    std::this_thread::sleep_for(milliseconds(1500));
    const ServerSide after = serverSideOf(deaf, port_);
    EXPECT_FALSE(after.present && after.queued > 0) << after.queued << " bytes still queued";
    EXPECT_EQ(endOf(deaf), ECONNRESET);
    TearDown();
  }
}

// A client that takes a reply through a small buffer at its own pace is
// never reset while the reply's time runs.
TEST_F(Conn, AClientTakingItsReplyInItsTimeIsNeverReset) {
  limits_.reply = seconds(10);
  limits_.clock = fake_;
  start(10, bigOrOk);
  const int slow = holdSmall(1, 1024);
  ASSERT_TRUE(sendText(slow, kBig));
  ASSERT_TRUE(arriving(slow));
  fake_->Advance(milliseconds(9900));
  // 1 KiB at a time, every 2 ms: about 2 s, the watch looking in between.
  EXPECT_TRUE(readBig(slow, milliseconds(2))) << "the whole reply";
}

TEST_F(Conn, EachReplyHasItsTimeFromItsOwnHeaders) {
  limits_.reply = seconds(10);
  limits_.clock = fake_;
  start(100, bigOrOk);
  // Two requests at once, receive buffers fixed so that a reply never fits
  // the kernel's buffers. The first reply is taken after 6 s: the second
  // request's headers are read then, and its reply has until 16 s.
  const int fd = holdSmall(1, 64 * 1024);
  ASSERT_TRUE(sendText(fd, std::string(kBig) + std::string(kBig)));
  ASSERT_TRUE(arriving(fd));
  fake_->Advance(seconds(6));
  ASSERT_TRUE(readBig(fd));
  ASSERT_TRUE(arriving(fd));  // the second reply is being written
  // 1.5 s: the watch looks at least once a second; a network thread held up
  // longer leaves this check unproven (the reading takes a while more).
  fake_->Advance(seconds(5));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(readBig(fd)) << "past the first request's time, within the second's";
  // A third, left unread past its own time.
  ASSERT_TRUE(sendText(fd, kBig));
  ASSERT_TRUE(arriving(fd));
  fake_->Advance(milliseconds(10100));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(endOf(fd), ECONNRESET);
}

TEST_F(Conn, RequestMemoryIsGivenBackWhileTheRequestIsHandled) {
  std::atomic<int> entered{0};
  base::Event release;
  start(10, [&](Request&, Response& resp) {
    entered++;
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  struct Case {
    const char* name;
    size_t behind;  // bytes of a further request sent behind it
    size_t held;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing behind it", 0, 0},
           {"a few bytes of the next one behind it", 4000, 0},
           {"more than 4 KiB of the next one behind it", 5000, 1},
       }) {
    SCOPED_TRACE(c.name);
    release.Reset();
    const int fd = hold(1);
    std::string text = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (c.behind > 0) text += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(c.behind - 45, 'p');
    const int before = entered.load();
    ASSERT_TRUE(sendText(fd, text));
    ASSERT_TRUE(eventually([&] { return entered.load() > before; }));
    settle();
    EXPECT_EQ(server_->RequestMemories(), c.held);
    release.Set();
    drop(fd);
    ASSERT_TRUE(eventually([&] { return server_->Connections() == 0; }));
  }
}

TEST_F(Conn, RequestMemoriesAFloodLeftAreUnmapped) {
  start(200);
  // 100 connections each with part of a request: a region each.
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    fds.push_back(hold(1 + i % 50));
    ASSERT_TRUE(sendText(fds.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  ASSERT_TRUE(eventually([&] { return server_->RequestMemories() == 100; }));
  for (int fd : fds) drop(fd);
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 0; }));
  EXPECT_GE(server_->MappedRequestMemories(), 100u) << "kept for reuse at first";
  // Two trims, a second apart, give back what is beyond a few.
  EXPECT_TRUE(eventually([&] { return server_->MappedRequestMemories() <= 16; }, seconds(10)))
      << server_->MappedRequestMemories();
}

// Progress counts at most once per credit: a connection asking again
// within it stays where its last counted progress put it.
TEST_F(Conn, ProgressCountsOncePerCredit) {
  limits_.clock = fake_;
  start(2);
  const auto ab = holdInTurn({1, 2});
  fake_->Advance(seconds(2));
  ASSERT_TRUE(servedKeepingAlive(ab[1]));  // b: counted at 2 s
  fake_->Advance(milliseconds(500));
  ASSERT_TRUE(servedKeepingAlive(ab[0]));  // a: counted at 2.5 s
  ASSERT_TRUE(servedKeepingAlive(ab[1]));  // b again: within its credit
  fake_->Advance(milliseconds(100));
  const int newcomer = hold(3);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(closedUnanswered(ab[1])) << "b, stalest by what counted";
  EXPECT_TRUE(servedKeepingAlive(ab[0]));
  EXPECT_TRUE(servedKeepingAlive(newcomer));
}

// An accept counts a credit ahead: progress made within a credit of a
// newcomer's accept does not make the others fresher than it.
TEST_F(Conn, ANewcomerIsFresherThanProgressWithinItsCredit) {
  limits_.clock = fake_;
  start(3);
  const auto ab = holdInTurn({1, 2});
  fake_->Advance(milliseconds(3500));
  const auto o = holdInTurn({3});
  fake_->Advance(milliseconds(500));
  ASSERT_TRUE(servedKeepingAlive(ab[0]));
  ASSERT_TRUE(servedKeepingAlive(ab[1]));
  fake_->Advance(milliseconds(100));
  const int newcomer = hold(4);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(closedUnanswered(ab[0])) << "a, asked before b";
  EXPECT_TRUE(servedKeepingAlive(o[0])) << "the newcomer before kept its place";
  EXPECT_TRUE(servedKeepingAlive(newcomer));
}

// Newcomers that waited because every place was being handled take the
// places the handlers free, one each, and keep them: none is closed for a
// newcomer after it, whether it waited in the accept or behind it in the
// listen queue.
TEST_F(Conn, ConnectionsThatWaitedForRoomAreEachAnswered) {
  std::atomic<int> entered{0};
  base::Event release;
  start(2, [&](Request& req, Response& resp) {
    if (req.target == "/held") {
      entered++;
      release.WaitFor(seconds(30));
    }
    resp.body = "ok";
  });
  constexpr std::string_view kHeld = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int a = handled(1, entered, kHeld);
  const int b = handled(2, entered, kHeld);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // w1 and w2 wait without sending yet; w3 behind them sends at once.
  std::vector<int> w;
  for (int host : {3, 4, 5}) {
    w.push_back(hold(host));
    settle();
  }
  ASSERT_TRUE(sendText(w[2], kRequest));
  settle();
  EXPECT_EQ(server_->Connections(), 2u);
  release.Set();
  settle();
  for (int fd : {a, b}) {
    bool closed = false;
    const std::string answer = readFor(fd, seconds(10), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "a handled one's reply: " << answer;
  }
  // w1's request comes in two parts: it keeps its place through both.
  ASSERT_TRUE(sendText(w[0], "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{"));
  ASSERT_TRUE(sendText(w[1], kRequest));
  settle();
  ASSERT_TRUE(sendText(w[0], "}"));
  for (size_t i = 0; i < w.size(); ++i) {
    bool closed = false;
    const std::string answer = readFor(w[i], seconds(10), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "w" << i + 1 << ": " << answer;
  }
}

// A hold is for a connection that makes progress: held ones that send
// nothing go back into the order half a credit after they were taken in,
// and a newcomer that finds only them is taken in then, closing the
// stalest, rather than wait for their header time.
TEST_F(Conn, HeldConnectionsThatSendNothingKeepNobodyOut) {
  limits_.clock = fake_;
  std::atomic<int> entered{0};
  base::Event release;
  start(2, [&](Request& req, Response& resp) {
    if (req.target == "/held") {
      entered++;
      release.WaitFor(seconds(30));
    }
    resp.body = "ok";
  });
  constexpr std::string_view kHeld = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int a = handled(1, entered, kHeld);
  const int b = handled(2, entered, kHeld);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Two silent ones wait for room, and take the two places freed.
  std::vector<int> silent;
  for (int host : {3, 4}) {
    silent.push_back(hold(host));
    settle();
  }
  release.Set();
  for (int fd : {a, b}) {
    bool closed = false;
    EXPECT_EQ(readFor(fd, seconds(10), &closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  ASSERT_TRUE(acceptedAll(2));
  // Held, they keep their places from a newcomer within their half credit.
  const int newcomer = hold(5);
  ASSERT_TRUE(sendText(newcomer, kRequest));
  bool closed = false;
  // 300 ms: a newcomer let in is answered within milliseconds; one answered
  // later than this passes unseen here.
  EXPECT_TRUE(readFor(newcomer, milliseconds(300), &closed).empty());
  EXPECT_FALSE(closed) << "the newcomer waits while the holds last";
  // Past it, without progress: the newcomer is taken in at once, closing
  // the stalest of them (their header time is still 4 s away).
  fake_->Advance(milliseconds(600));
  const auto t0 = SteadyClock::now();
  const std::string answer = readFor(newcomer, seconds(10), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_LT(SteadyClock::now() - t0, seconds(2)) << "answered only at the held ones' header time";
  EXPECT_TRUE(closedUnanswered(silent[0])) << "the stalest held one gave its place";
}

// A hold is only for a place freed while a newcomer waited: once the
// waiters are in (the listen queue empty), a place freed later holds
// nobody, and a newcomer that never waited takes its place in the order.
TEST_F(Conn, APlaceFreedOnceTheWaitersAreInHoldsNobody) {
  limits_.clock = fake_;  // no hold lapses here
  std::atomic<int> entered{0};
  base::Event release_a, release_b;
  start(2, [&](Request& req, Response& resp) {
    if (req.target == "/a" || req.target == "/b") {
      entered++;
      (req.target == "/a" ? release_a : release_b).WaitFor(seconds(30));
    }
    resp.body = "ok";
  });
  const int a = handled(1, entered, "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const int b = handled(2, entered, "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // w waits, then takes the place a frees, held; nobody waits behind it.
  ASSERT_GE(hold(3), 0);
  settle();
  release_a.Set();
  bool closed = false;
  ASSERT_EQ(readFor(a, seconds(10), &closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 2; }));
  settle();
  // b's place, freed now, is nobody's: n1 takes it in the order, and n2
  // closes it rather than wait for w's header time.
  release_b.Set();
  ASSERT_EQ(readFor(b, seconds(10), &closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const int n1 = hold(4);
  ASSERT_TRUE(acceptedAll(2));
  settle();
  const int n2 = hold(5);
  const auto t0 = SteadyClock::now();
  ASSERT_TRUE(sendText(n2, kRequest));
  const std::string answer = readFor(n2, seconds(10), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_LT(SteadyClock::now() - t0, seconds(2)) << "n2 waited for a held place";
  EXPECT_TRUE(closedUnanswered(n1)) << "n1, in the order, gave its place";
}

// Connections closed for room close on their own strands: the accept loop
// lets them close before it takes in more, so that the descriptors the
// server holds stay within a few of its places even while one network
// thread takes a queue of newcomers in.
TEST_F(Conn, ConnectionsClosedForRoomLeaveTheirDescriptorsBeforeMoreComeIn) {
  constexpr size_t kPlaces = 16;
  constexpr int kQueued = 400;
  limits_.io_threads = 1;
  int port = 0;
  const int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, kQueued + 16), 0);
  port_ = port;
  // Every newcomer is in the listen queue before the server takes any in.
  std::vector<int> queued;
  for (int i = 0; i < kQueued; ++i) {
    const int fd = hold(10 + i % 50);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
  }
  const auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (!done.load()) most = std::max(most.load(), descriptors());
  });
  HttpLimits limits = limits_;
  limits.max_connections = kPlaces;
  server_ = HttpServer::Start(lfd, [](Request&, Response& resp) { resp.body = "ok"; }, nullptr, limits);
  const bool all_in = eventually([&] { return listenQueued(port_) == 0; });
  settle();
  done = true;
  watch.join();
  ASSERT_TRUE(all_in);
  EXPECT_EQ(server_->Connections(), kPlaces);
  const size_t settled = descriptors();
  // Beyond the places: the connections closed for room whose close has
  // yet to run (the loop waits past eight) and a few more meanwhile.
  EXPECT_LE(most.load(), settled + 16);
  std::printf("descriptors: at most %zu while the queue was taken in, %zu after\n", most.load(), settled);
}

// A listen queue holding more newcomers than places: each is taken in and
// the stalest closed for the next, but a newcomer whose request came with
// its connect is read and handled before a newcomer after it can close it.
// One network thread: nothing runs beside the accept loop.
TEST_F(Conn, NewcomersWhoseRequestCameWithTheirConnectAreAnswered) {
  limits_.io_threads = 1;
  int port = 0;
  const int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 256), 0);
  port_ = port;
  std::vector<int> asking;
  for (int i = 0; i < 60; ++i) {
    const int fd = hold(10 + i % 50);
    ASSERT_GE(fd, 0);
    if (i % 5 == 4) {
      ASSERT_TRUE(sendText(fd, kRequest));
      asking.push_back(fd);
    }
  }
  HttpLimits limits = limits_;
  limits.max_connections = 4;
  server_ = HttpServer::Start(lfd, [](Request&, Response& resp) { resp.body = "ok"; }, nullptr, limits);
  for (size_t i = 0; i < asking.size(); ++i) {
    bool closed = false;
    const std::string answer = readFor(asking[i], seconds(10), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the " << i + 1 << "th asking: " << answer;
  }
}

// A kept-alive connection waits its idle time for its next request, also
// when the network threads report the bytes of its first request (sent
// with its connect, read at once) only after it was answered: it is not
// taken for sending a next one and cut at that one's header time. Hundreds
// of connections and four network threads make the late report likely:
// before the server waited past it, this failed in most runs.
TEST_F(Conn, AKeptAliveConnectionWaitsItsIdleTimeAfterARequestThatCameWithItsConnect) {
  limits_.header = milliseconds(100);
  limits_.io_threads = 4;
  constexpr int kConnections = 400;
  int port = 0;
  const int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, kConnections), 0);
  port_ = port;
  constexpr std::string_view kKeepAlive = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = hold(10 + i % 50);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, kKeepAlive));
    fds.push_back(fd);
  }
  HttpLimits limits = limits_;
  limits.max_connections = kConnections + 1;  // and the probe below
  server_ = HttpServer::Start(lfd, [](Request&, Response& resp) { resp.body = "ok"; }, nullptr, limits);
  for (size_t i = 0; i < fds.size(); ++i) {
    std::string got;
    for (auto until = SteadyClock::now() + seconds(30); !endsWith(got, "ok") && SteadyClock::now() < until;) {
      pollfd p{fds[i], POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && endsWith(got, "ok")) << "the " << i + 1 << "th: " << got;
  }
  // Ten header times after the last answer (the late reports come within
  // them), and the header times given by then have run out: a connection
  // sending half its headers after them goes at its own, far within the
  // idle time.
  std::this_thread::sleep_for(limits_.header * 10);
  const int probe = hold(9);
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(sendText(probe, "GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(closedUnanswered(probe));
  size_t gone = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++gone;
  }
  EXPECT_EQ(gone, 0u) << "of " << fds.size() << " kept alive";
}

// The server's side of the connection of the client on fd, among this
// process's descriptors; -1 when there is none.
int serverSocketOf(int fd, int server_port) {
  sockaddr_in client{};
  socklen_t len = sizeof client;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int n = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (n == fd || ::getsockname(n, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server_port ||
        ::getpeername(n, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      continue;
    }
    if (peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) return n;
  }
  return -1;
}

// A listen queue filled before the server starts, for the tests of the
// accept loop: the listening socket, or -1.
int listenQueue(int* port, int backlog) {
  const int lfd = listenLoopback(port);
  if (lfd >= 0 && ::listen(lfd, backlog) != 0) {
    ::close(lfd);
    return -1;
  }
  return lfd;
}

// Sets the events at the end of a test, so that handlers still waiting
// on them end before the events go.
struct ReleasedAtEnd {
  std::vector<std::shared_ptr<base::Event>> events;
  ~ReleasedAtEnd() {
    for (auto& e : events) e->Set();
  }
};

// The accept loop takes newcomers in bursts of 65 (the first accept and 64
// more at once), and the end of a burst ends the shortage as an empty
// listen queue does. Here the queue holds 65 before the server starts: one
// answered at once, b handled until released, 62 that ask with their
// connect and find both places taken, each held in the place its elder
// frees, and w, silent, held in the last. The burst ends with the queue
// empty, though the loop never found it so; b's place, freed after it,
// holds nobody. One network thread: a request that came with its connect
// is being handled before the next accept.
TEST_F(Conn, APlaceFreedAfterABurstHoldsNobody) {
  limits_.clock = fake_;  // no hold lapses here
  limits_.io_threads = 1;
  limits_.header = seconds(60);  // a newcomer kept out is not let in within the test
  constexpr int kBurst = 65;
  const int lfd = listenQueue(&port_, 256);
  ASSERT_GE(lfd, 0);
  std::vector<int> queued;
  for (int i = 0; i < kBurst; ++i) {
    queued.push_back(hold(10 + i % 50));
    ASSERT_GE(queued.back(), 0);
    if (i < kBurst - 1) {
      const std::string target = i == 1 ? "/b" : "/";
      ASSERT_TRUE(sendText(queued.back(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
  }
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto release_b = std::make_shared<base::Event>();
  ReleasedAtEnd at_end{{release_b}};
  HttpLimits limits = limits_;
  limits.max_connections = 2;
  server_ = HttpServer::Start(
      lfd,
      [=](Request& req, Response& resp) {
        if (req.target == "/b") {
          release_b->WaitFor(seconds(30));
        } else {
          (*answered)++;
        }
        resp.body = "ok";
      },
      nullptr, limits);
  // The last that asked closed for w: the burst is over, w held.
  bool closed = false;
  readFor(queued[kBurst - 2], seconds(10), &closed);
  ASSERT_TRUE(closed);
  ASSERT_EQ(answered->load(), kBurst - 2) << "each that asked answered in turn";
  ASSERT_EQ(listenQueued(port_), 0);
  release_b->Set();
  ASSERT_EQ(readFor(queued[1], seconds(10), &closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  drop(queued[1]);
  ASSERT_TRUE(acceptedAll(1));
  // n1 takes b's place in the order, and n2 closes it rather than wait.
  const int n1 = hold(3);
  ASSERT_TRUE(acceptedAll(2));
  const int n2 = hold(4);
  ASSERT_TRUE(sendText(n2, kRequest));
  const std::string answer = readFor(n2, seconds(10), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "n2 waited for a held place: " << answer;
  EXPECT_TRUE(closedUnanswered(n1)) << "n1, in the order, gave its place";
}

// Every accepted connection sends without Nagle's wait (a reply's last
// small segment would wait for the client's delayed acknowledgement) and
// from a send buffer fixed at send_buffer_bytes, which the kernel doubles.
TEST_F(Conn, AcceptedConnectionsSendAtOnceFromAFixedBuffer) {
  start(10);
  const int fd = hold(1);
  ASSERT_TRUE(servedKeepingAlive(fd));
  const int side = serverSocketOf(fd, port_);
  ASSERT_GE(side, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "TCP_NODELAY";
  int most = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> most;
  int sndbuf = 0;
  len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(side, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_EQ(sndbuf, 2 * std::min(limits_.send_buffer_bytes, most > 0 ? most : limits_.send_buffer_bytes));
}

// The first segment with data that the server on port sends to the client
// port `to`, as it left the server (seen on the loopback device); nullopt
// when none came within the wait. capture: from packetCapture.
std::optional<std::string> firstSegment(int capture, int port, int to, milliseconds wait) {
  std::vector<unsigned char> packet(1 << 17);
  for (const auto until = SteadyClock::now() + wait; SteadyClock::now() < until;) {
    pollfd p{capture, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(capture, packet.data(), packet.size(), 0);
    if (n < 20) continue;
    const size_t ip = (packet[0] & 0x0f) * 4u;
    if (static_cast<size_t>(n) < ip + 20) continue;
    const unsigned char* tcp = packet.data() + ip;
    const size_t data = ip + (tcp[12] >> 4) * 4u;
    if (((tcp[0] << 8) | tcp[1]) != port || ((tcp[2] << 8) | tcp[3]) != to || static_cast<size_t>(n) <= data) {
      continue;
    }
    return std::string(reinterpret_cast<const char*>(packet.data() + data), static_cast<size_t>(n) - data);
  }
  return std::nullopt;
}

// A socket that sees the IPv4 TCP segments from port on the loopback
// device, each once or twice; -1 with errno when it cannot be had.
int packetCapture(int port) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return -1;
  // Only TCP from port: the other tests' traffic would fill the buffer.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 4),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(port), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0x40000),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  const int buffer = 8 << 20;
  sockaddr_ll lo{};
  lo.sll_family = AF_PACKET;
  lo.sll_protocol = htons(ETH_P_IP);
  lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  return fd;
}

TEST_F(Conn, AReplyGoesWithItsHeadWhenItFitsTheSendBufferAndHeadFirstWhenLarger) {
  struct Case {
    const char* name;
    size_t body;
    bool with_head;  // the first segment carries the body's first bytes too
  };
  for (const Case& c : std::vector<Case>{
           {"a small reply, one write", 1000, true},
           {"the send buffer's size with its head, one write", 64 * 1024 - 200, true},
           {"larger than the send buffer: its head alone first", 1 << 20, false},
       }) {
    SCOPED_TRACE(c.name);
    start(10, [&](Request&, Response& resp) { resp.body = std::string(c.body, 'x'); });
    const int capture = packetCapture(port_);
    if (capture < 0 && (errno == EPERM || errno == EACCES)) {
      GTEST_SKIP() << "seeing the server's segments needs CAP_NET_RAW (run as root): " << std::strerror(errno);
    }
    ASSERT_GE(capture, 0) << std::strerror(errno);
    const int fd = hold(1);
    ASSERT_GE(fd, 0);
    sockaddr_in client{};
    socklen_t len = sizeof client;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len), 0);
    // The client reads nothing: what the server wrote at once is what left.
    ASSERT_TRUE(sendText(fd, kRequest));
    const std::optional<std::string> first = firstSegment(capture, port_, ntohs(client.sin_port), seconds(30));
    ::close(capture);
    ASSERT_TRUE(first.has_value()) << "no segment of the reply seen";
    ASSERT_EQ(first->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *first;
    const size_t head_end = first->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *first;
    EXPECT_EQ(first->size() > head_end + 4, c.with_head) << "the first segment holds " << first->size() - head_end - 4
                                                          << " bytes of the body";
    drop(fd);
    TearDown();
  }
}

// Bytes sent as if by the client on fd, in segments made by hand: one byte
// at each of offsets past the client's next sequence number. The client's
// numbers come from the kernel (TCP_REPAIR), its timestamps and the
// server's (server_side: the server's socket of it) from each socket, and a
// raw socket sends them. "" when sent; else why not, starting "may not"
// when the process lacks the capabilities (CAP_NET_ADMIN, CAP_NET_RAW).
std::string sendAsClient(int fd, int server_side, const std::vector<uint32_t>& offsets, char byte) {
  const auto failed = [](std::string_view what) { return std::string(what) + ": " + std::strerror(errno); };
  const auto denied = [] { return errno == EPERM || errno == EACCES; };
  int on = TCP_REPAIR_ON;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
    return (denied() ? "may not: " : "") + failed("TCP_REPAIR");
  }
  // The next sequence number of a queue: the send queue's is the client's
  // next byte, the receive queue's what it acknowledges.
  const auto next = [fd](int queue, uint32_t* seq) {
    socklen_t len = sizeof *seq;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) == 0 &&
           ::getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, seq, &len) == 0;
  };
  uint32_t seq = 0, ack = 0;
  const bool numbered = next(TCP_SEND_QUEUE, &seq) && next(TCP_RECV_QUEUE, &ack);
  const std::string unnumbered = numbered ? "" : failed("TCP_QUEUE_SEQ");
  int off = TCP_REPAIR_OFF_NO_WP;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off) != 0) return failed("TCP_REPAIR off");
  if (!numbered) return unnumbered;
  uint32_t tsval = 0, tsecr = 0;
  socklen_t len = sizeof tsval;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_TIMESTAMP, &tsval, &len) != 0 ||
      ::getsockopt(server_side, IPPROTO_TCP, TCP_TIMESTAMP, &tsecr, &len) != 0) {
    return failed("TCP_TIMESTAMP");
  }
  sockaddr_in from{}, to{};
  socklen_t flen = sizeof from, tlen = sizeof to;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &flen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &tlen) != 0) {
    return failed("addresses");
  }
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return (denied() ? "may not: " : "") + failed("raw socket");
  // IPv4 (20 bytes, the kernel sums it), TCP with a timestamp option (32),
  // the byte.
  unsigned char packet[53] = {0x45, 0, 0, 53, 0, 0, 0x40, 0, 64, IPPROTO_TCP};
  std::memcpy(packet + 12, &from.sin_addr, 4);
  std::memcpy(packet + 16, &to.sin_addr, 4);
  unsigned char* tcp = packet + 20;
  const auto put32 = [](unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  std::memcpy(tcp, &from.sin_port, 2);
  std::memcpy(tcp + 2, &to.sin_port, 2);
  put32(tcp + 8, ack);
  tcp[12] = 8 << 4;
  tcp[13] = 0x18;  // PSH, ACK
  tcp[14] = tcp[15] = 0xff;
  tcp[20] = tcp[21] = 1;  // NOP, NOP
  tcp[22] = 8;            // timestamps
  tcp[23] = 10;
  put32(tcp + 24, tsval);
  put32(tcp + 28, tsecr);
  tcp[32] = static_cast<unsigned char>(byte);
  std::string out;
  for (uint32_t offset : offsets) {
    put32(tcp + 4, seq + offset);
    tcp[16] = tcp[17] = 0;
    // The one's-complement sum over the pseudo-header and the segment.
    uint32_t sum = IPPROTO_TCP + 33;
    for (int i = 12; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
    for (int i = 0; i < 33; i += 2) sum += (tcp[i] << 8) | (i + 1 < 33 ? tcp[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    tcp[16] = static_cast<unsigned char>(~sum >> 8);
    tcp[17] = static_cast<unsigned char>(~sum);
    if (::sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof packet) {
      out = failed("sendto");
      break;
    }
  }
  ::close(raw);
  return out;
}

// The CPU time of this process over a span of wall time, as a share of it.
double cpuShareOver(milliseconds span) {
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu0 = cpu();
  const auto wall0 = SteadyClock::now();
  std::this_thread::sleep_for(span);
  return std::chrono::duration<double>(cpu() - cpu0).count() /
         std::chrono::duration<double>(SteadyClock::now() - wall0).count();
}

// The bytes a socket has taken in order (the kernel's tcpi_bytes_received).
// glibc's tcp_info ends where the kernel's went on, so it is read at its
// place in the kernel's (two rates and tcpi_bytes_acked past glibc's end);
// nullopt when the kernel gives less.
std::optional<uint64_t> bytesReceivedInOrder(int fd) {
  static_assert(sizeof(tcp_info) == 104, "glibc's tcp_info ends at tcpi_total_retrans");
  constexpr size_t at = sizeof(tcp_info) + 3 * sizeof(uint64_t);
  unsigned char info[at + sizeof(uint64_t)] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < sizeof info) return std::nullopt;
  uint64_t n = 0;
  std::memcpy(&n, info + at, sizeof n);
  return n;
}

// Segments out of order fill the server's receive memory past seven eighths
// of its buffer, where the kernel reports a socket readable while any byte
// is in order, and the one byte in order is urgent: a read that leaves
// urgent bytes out of the stream finds nothing, and a wait for the socket
// to be readable would wake again at once, without end.
TEST_F(Conn, AWaitingConnectionCostsNoCpuWhenAnUrgentByteComesUnderReceivePressure) {
  limits_.header = seconds(60);  // no wait ends within the measure
  struct Case {
    const char* name;
    std::string_view request;  // sent first, answered from head to tail
    std::string_view head, tail;
  };
  for (const Case& c : std::vector<Case>{
           {"new, waiting for its first request", "", "", ""},
           {"kept alive, waiting for its next request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "HTTP/1.1 200 OK\r\n", "ok"},
           {"refused, what it sends dropped until its header time", "\x01\r\n\r\n", "HTTP/1.1 400 ",
            "400 Bad Request\n"},
       }) {
    SCOPED_TRACE(c.name);
    start(10);
    const int fd = hold(1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(acceptedAll(1));
    if (!c.request.empty()) {
      ASSERT_TRUE(sendText(fd, c.request));
      std::string got;
      bool closed = false;
      for (auto until = SteadyClock::now() + seconds(30);
           !closed && !endsWith(got, c.tail) && SteadyClock::now() < until;) {
        got += readFor(fd, milliseconds(50), &closed);
      }
      ASSERT_TRUE(got.rfind(c.head, 0) == 0 && endsWith(got, c.tail)) << got;
    }
    const int side = serverSocketOf(fd, port_);
    ASSERT_GE(side, 0);
    // A hole at offset 1, then 400 bytes each behind a hole of its own, so
    // that the kernel can merge none of them.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 400; ++i) offsets.push_back(2 + 2 * i);
    const std::string why = sendAsClient(fd, side, offsets, 'x');
    if (why.rfind("may not", 0) == 0) {
      GTEST_SKIP() << "making the client's segments needs CAP_NET_ADMIN and CAP_NET_RAW (run as root): " << why;
    }
    ASSERT_EQ(why, "");
    const auto pressed = [&] {
      uint32_t mem[SK_MEMINFO_VARS] = {};
      socklen_t len = sizeof mem;
      return ::getsockopt(side, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
             uint64_t{mem[SK_MEMINFO_RMEM_ALLOC]} * 8 > uint64_t{mem[SK_MEMINFO_RCVBUF]} * 7;
    };
    ASSERT_TRUE(eventually(pressed)) << "the segments did not fill the server's receive memory";
    const auto before = bytesReceivedInOrder(side);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(::send(fd, "G", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    // The urgent byte is the one the server takes in order (the hole at
    // offset 1 holds back the rest), and it is taken with the memory still
    // pressed: without both there was no attack to withstand.
    ASSERT_TRUE(eventually([&] { return bytesReceivedInOrder(side) == *before + 1; }))
        << "the urgent byte did not reach the server's socket in order: " << *before << " bytes before, "
        << bytesReceivedInOrder(side).value_or(0) << " now";
    ASSERT_TRUE(pressed()) << "the server's receive memory was freed to take the urgent byte";
    EXPECT_LT(cpuShareOver(seconds(1)), 0.05);
    drop(fd);
    TearDown();
  }
}

// A request ending its connection, of fields header fields ("a:" when
// empty), its last field padded so that its method, target and the names
// and values of its fields hold `held` bytes (when held is not 0).
std::string requestOf(size_t fields, size_t held, bool empty = false) {
  std::string out = "GET / HTTP/1.1\r\nConnection: close\r\n";
  size_t now = 4 + 15;
  for (size_t i = 1; i < fields; ++i) {
    const std::string name = empty ? "a" : "x" + std::to_string(i);
    const std::string value = empty ? "" : "v";
    out += name + ":" + value + "\r\n";
    now += name.size() + value.size();
  }
  if (held > now) out.insert(out.size() - 2, held - now, 'v');
  return out + "\r\n";
}

TEST_F(Conn, HeaderBytesAndFieldsAreCapped) {
  struct Case {
    const char* name;
    size_t fields, held;
    int status;
    bool empty = false;
  };
  const HttpLimits defaults;
  ASSERT_EQ(defaults.max_header_fields, 100u);
  ASSERT_EQ(defaults.max_header_bytes, 16u * 1024);
  // A refusal is answered at once, but its connection is closed only when
  // the header time is up: a client refused again and again holds its place
  // that long each time.
  limits_.header = milliseconds(400);
  for (const auto& c : std::vector<Case>{
           {"as many fields as allowed", 100, 0, 200},
           {"one field more", 101, 0, 431},
           {"empty fields past the count and the size", 16000, 0, 431, true},
           {"the whole size allowed", 20, 16 * 1024, 200},
           {"a byte more", 20, 16 * 1024 + 1, 431},
           {"a byte more in one field", 1, 16 * 1024 + 1, 431},
       }) {
    SCOPED_TRACE(c.name);
    start(10);
    const auto began = SteadyClock::now();
    const int fd = hold(1);
    sendText(fd, requestOf(c.fields, c.held, c.empty));
    bool closed = false;
    const std::string answer = readFor(fd, c.status == 431 ? limits_.header / 2 : seconds(10), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 80);
    if (c.status == 431) {
      EXPECT_FALSE(closed) << "kept until the header time is up";
      readFor(fd, seconds(10), &closed);
      EXPECT_GE(SteadyClock::now() - began, limits_.header);
    }
    EXPECT_TRUE(closed);
    TearDown();
  }
}

TEST_F(Conn, OnlyAConnectionWithARequestArrivingHoldsRequestMemory) {
  start(10);
  const auto held = holdInTurn({1, 2, 3});
  ASSERT_TRUE(servedKeepingAlive(held[0]));
  EXPECT_TRUE(eventually([&] { return server_->RequestMemories() == 0; })) << "silent and idle ones hold none";
  ASSERT_TRUE(sendText(held[1], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  ASSERT_TRUE(sendText(held[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  EXPECT_TRUE(eventually([&] { return server_->RequestMemories() == 2; }));
  ASSERT_TRUE(sendText(held[0], "1\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return server_->RequestMemories() == 1; })) << "answered, idle again";
  drop(held[1]);
  EXPECT_TRUE(eventually([&] { return server_->RequestMemories() == 0; }));
}

TEST_F(Conn, ThePlacesFitHalfTheOpenFileLimitInForce) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start(4096);
  const size_t at_128 = server_->MaxConnections();
  low.rlim_cur = 96;
  ::setrlimit(RLIMIT_NOFILE, &low);
  const size_t at_96 = server_->MaxConnections();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(at_128, 64u);
  EXPECT_EQ(at_96, 48u);
  EXPECT_EQ(server_->MaxConnections(), std::min<size_t>(4096, saved.rlim_cur / 2));
}

TEST_F(Conn, NewConnectionsPastTheTotalAreTakenInAtOnce) {
  start(64);
  // 80 silent ones: every one is taken in, the oldest give their places,
  // and none waits in the listen queue.
  const auto held = holdInTurn(std::vector<int>(64, 2));
  std::vector<int> more;
  for (int i = 0; i < 16; ++i) more.push_back(hold(3));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(closedUnanswered(held[static_cast<size_t>(i)])) << i;
  EXPECT_TRUE(eventually([&] { return listenQueued(port_) == 0; }));
  EXPECT_EQ(server_->Connections(), 64u);
  for (int fd : more) EXPECT_TRUE(servedKeepingAlive(fd));
}

TEST_F(Conn, AFloodOfConnectionsLeavesTheOperatorAnswered) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &raised);
  if (::getrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur < 4096) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    GTEST_SKIP() << "needs 4096 descriptors, the hard limit allows " << raised.rlim_cur;
  }
  start(1024);
  // 500 new silent connections a second from 100 addresses, each kept
  // until the server closes it.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> mine;
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      if (int fd = connectFrom(10 + i % 100, port_); fd >= 0) mine.push_back(fd);
      opened++;
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(2) * (i + 1));
      if (i % 256 == 255) {  // let go of those the server closed
        std::erase_if(mine, [](int fd) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) return false;
          ::close(fd);
          return true;
        });
      }
    }
    for (int fd : mine) ::close(fd);
  });
  // The operator: one call after another for 3 s while the flood runs
  // (once it has filled every place), each answered.
  ASSERT_TRUE(eventually([&] { return opened.load() > 1500; }));
  int answered = 0, asked = 0;
  for (const auto until = SteadyClock::now() + seconds(3); SteadyClock::now() < until;) {
    const int fd = connectFrom(1, port_);
    ASSERT_GE(fd, 0);
    ++asked;
    const auto t0 = SteadyClock::now();
    if (served(fd, seconds(10)) && SteadyClock::now() - t0 < seconds(5)) ++answered;
    ::close(fd);
  }
  const bool flooding = !stop.exchange(true) && opened.load() < 100000;
  flood.join();
  TearDown();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(flooding) << "the flood ran out before the operator was done";
  EXPECT_GT(asked, 0);
  EXPECT_EQ(answered, asked);
  std::printf("flood: %d connections opened; the operator asked %d times, answered %d\n", opened.load(), asked,
              answered);
}

TEST_F(Conn, ShutdownAtTheTotalEndsAtOnce) {
  start(2);
  ASSERT_GE(hold(1), 0);
  ASSERT_GE(hold(2), 0);
  ASSERT_GE(hold(3), 0);
  const auto started = SteadyClock::now();
  EXPECT_TRUE(server_->Shutdown(seconds(5)));
  EXPECT_LT(SteadyClock::now() - started, seconds(3));
  EXPECT_TRUE(server_->Stopped());
  server_.reset();
}

}  // namespace
}  // namespace webadmin::internal
