// The transport's connection rules over real loopback sockets: places at
// the total, the reply rate, the chain budget, the bytes held. Every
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

// Reads from fd, take bytes every pause, until want bytes came or the peer
// closed: what came.
size_t readPaced(int fd, size_t take, milliseconds pause, size_t want, bool* closed,
                 milliseconds most = seconds(60)) {
  size_t got = 0;
  *closed = false;
  std::vector<char> buf(take);
  for (auto until = SteadyClock::now() + most; got < want && SteadyClock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  return got;
}

class Conn : public ::testing::Test {
 protected:
  void start(size_t total, HttpServer::Serve serve = [](Request&, Response& resp) { resp.body = "ok"; }) {
    int fd = listenLoopback(&port_);
    ASSERT_GE(fd, 0);
    HttpLimits limits = limits_;
    limits.admission.max_connections = total;
    server_ = HttpServer::Start(fd, std::move(serve), nullptr, limits);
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
  // For the tests that move time themselves (limits_.clock = fake_).
  std::shared_ptr<base::FakeClock> fake_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1700000000));
  int port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::vector<int> open_;
};

TEST_F(Conn, AtTheTotalANewcomerClosesTheOldestWithoutARequest) {
  start(3);
  // A kept-alive one, older than the two silent ones: they go first, the
  // oldest of them first.
  const auto held = holdInTurn({1, 2, 3});
  ASSERT_TRUE(servedKeepingAlive(held[0]));
  const int newcomer = hold(4);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(servedKeepingAlive(newcomer));
  EXPECT_TRUE(closedUnanswered(held[1])) << "the oldest silent one gave its place";
  // The next newcomer takes the other silent one's place, the one after it
  // the kept-alive one idle longest.
  const int second = hold(5);
  EXPECT_TRUE(servedKeepingAlive(second));
  EXPECT_TRUE(closedUnanswered(held[2]));
  const int third = hold(6);
  EXPECT_TRUE(servedKeepingAlive(third));
  bool closed = false;
  readFor(held[0], seconds(10), &closed);
  EXPECT_TRUE(closed) << "the kept-alive one idle longest gave its place";
  EXPECT_TRUE(servedKeepingAlive(second));
  EXPECT_TRUE(servedKeepingAlive(third));
  EXPECT_EQ(server_->Connections(), 3u);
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
  base::Event release;
  start(2, [&](Request&, Response& resp) {
    entered++;
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  const int a = handled(1, entered);
  const int b = handled(2, entered);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Nothing can go: each newcomer is closed at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closedUnanswered(hold(3)));
  release.Set();
  for (int fd : {a, b}) {
    bool closed = false;
    const std::string answer = readFor(fd, seconds(30), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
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

// The rate rule, fast: 64 KiB/s over windows of 0.2 s, 12.8 KiB a window.
void fastRate(HttpLimits& l) {
  l.admission.min_reply_rate = 64 * 1024;
  l.admission.rate_window = milliseconds(200);
}

TEST_F(Conn, TheRateRuleResetsASlowReaderAndKeepsAFastOne) {
  fastRate(limits_);
  start(100, bigOrOk);
  // Pipelined replies through a 1 KiB receive buffer, 1 KiB taken every 0.3 s.
  const int slow = holdSmall(1, 1024);
  ASSERT_GE(slow, 0);
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += kBig;
  ASSERT_TRUE(sendText(slow, pipelined));
  // Another that pipelines and never reads (its receive buffer fixed, so
  // that the kernel does not take megabytes for it).
  const int deaf = holdSmall(2, 4096);
  ASSERT_TRUE(sendText(deaf, pipelined));
  // A reader well above the rate: 16 KiB every 10 ms.
  const int fast = hold(3);
  ASSERT_TRUE(sendText(fast, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  bool fast_closed = false;
  const size_t fast_got = readPaced(fast, 16 * 1024, milliseconds(10), kBigSize + 4096, &fast_closed);
  EXPECT_TRUE(fast_closed);
  EXPECT_GT(fast_got, kBigSize) << "the whole reply and its head";
  bool closed = false;
  const size_t slow_got = readPaced(slow, 1024, milliseconds(300), 4 * kBigSize, &closed, seconds(30));
  EXPECT_TRUE(closed) << "the slow reader was reset";
  EXPECT_LT(slow_got, kBigSize);
  readFor(deaf, seconds(30), &closed);
  EXPECT_TRUE(closed) << "the one that never reads was reset";
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 0; }));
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

TEST_F(Conn, PipelinedRequestsShareOneReplyBudget) {
  // The rate rule off: only the budget ends a reply here.
  limits_.admission.min_reply_rate = 0;
  limits_.admission.rate_window = milliseconds(100);
  limits_.reply = seconds(10);
  limits_.clock = fake_;
  start(100, bigOrOk);
  // A chain: two requests at once. The first reply is taken after 6 s, so
  // the second request's headers end 6 s after the first's; 5 s later the
  // chain's 10 s have passed, though the second reply has had only 5.
  // Receive buffers fixed, so that a reply never fits the kernel's buffers.
  const int chain = holdSmall(1, 64 * 1024);
  ASSERT_TRUE(sendText(chain, std::string(kBig) + std::string(kBig)));
  ASSERT_TRUE(arriving(chain));
  fake_->Advance(seconds(6));
  ASSERT_TRUE(readBig(chain));
  ASSERT_TRUE(arriving(chain));  // the second reply is being written
  fake_->Advance(seconds(5));
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 0; })) << "the chain's budget ended it";
  // A request sent after its connection went idle starts a new chain.
  const int kept = holdSmall(2, 64 * 1024);
  ASSERT_TRUE(sendText(kept, kBig));
  ASSERT_TRUE(readBig(kept));
  // Idle again (it holds no buffer then) before the next request.
  ASSERT_TRUE(eventually([&] { return server_->HeldBytes() == 0; }));
  fake_->Advance(seconds(11));
  ASSERT_TRUE(sendText(kept, kBig));
  ASSERT_TRUE(arriving(kept));
  fake_->Advance(seconds(5));
  EXPECT_TRUE(readBig(kept, milliseconds(20))) << "the new chain has its own budget";
}

TEST_F(Conn, BytesBeyondTheBoundCloseTheLargestHolder) {
  // The rate rule off; 512 KiB in all, less than one big reply.
  limits_.admission.min_reply_rate = 0;
  limits_.admission.max_held_bytes = 512 * 1024;
  start(100, bigOrOk);
  // Silent connections and idle ones hold nothing.
  const auto silent = holdInTurn({1, 2, 3});
  ASSERT_TRUE(servedKeepingAlive(silent[0]));
  EXPECT_EQ(server_->HeldBytes(), 0u);
  const int big = hold(4);
  ASSERT_TRUE(sendText(big, kBig));
  bool closed = false;
  readPaced(big, 1024, milliseconds(0), 4 * kBigSize, &closed, seconds(30));
  EXPECT_TRUE(closed) << "the reply over the bound was dropped";
  EXPECT_TRUE(servedKeepingAlive(silent[0]));
  EXPECT_TRUE(servedKeepingAlive(silent[1]));
  EXPECT_TRUE(eventually([&] { return server_->HeldBytes() == 0; }));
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
