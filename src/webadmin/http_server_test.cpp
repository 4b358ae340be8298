// The transport's connection caps, over real loopback sockets. Every
// address of 127.0.0.0/8 reaches this machine, so a client bound to
// 127.0.0.N stands for another machine.
#include "webadmin/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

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

// A keep-alive request on fd, answered.
bool servedKeepingAlive(int fd) {
  constexpr std::string_view kKeepAlive = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, kKeepAlive.data(), kKeepAlive.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kKeepAlive.size())) {
    return false;
  }
  bool closed = false;
  std::string got;
  for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until && !closed;) {
    got += readFor(fd, milliseconds(50), &closed);
    if (got.size() >= 2 && got.compare(got.size() - 2, 2, "ok") == 0) break;
  }
  return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && !closed;
}

class Caps : public ::testing::Test {
 protected:
  // Connections count as idle after idle_grace; by default never within a
  // test, so that the caps alone decide.
  void start(
      size_t total, size_t per_address, milliseconds idle_grace = seconds(600),
      HttpServer::Serve serve = [](Request&, Response& resp) { resp.body = "ok"; }) {
    int fd = listenLoopback(&port_);
    ASSERT_GE(fd, 0);
    HttpLimits limits;
    limits.header = seconds(60);  // idle holders stay for the whole test
    limits.max_connections = total;
    limits.max_connections_per_address = per_address;
    limits.idle_grace = idle_grace;
    limits.address_grace = idle_grace;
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
  // The server holds n connections, within a generous bound.
  bool acceptedAll(size_t n) {
    for (auto until = SteadyClock::now() + seconds(30); SteadyClock::now() < until;) {
      if (server_->Connections() == n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return server_->Connections() == n;
  }
  // Connections from holders (hosts) fill a cap; once they have idled past
  // the grace, one from newcomer is served, and the one that has waited
  // longest for a request is the one closed for it.
  void idleMakeRoom(size_t total, size_t per_address, const std::vector<int>& holders, int newcomer) {
    start(total, per_address, milliseconds(300));
    // Each holder is accepted before the next connects, and the first is
    // answered only after all are: a connection waits from its accept, so
    // otherwise the accept order, not the test, would decide which is oldest.
    std::vector<int> held;
    for (int host : holders) {
      held.push_back(hold(host));
      ASSERT_GE(held.back(), 0);
      ASSERT_TRUE(acceptedAll(held.size()));
    }
    // The first one is answered after the others were accepted: it has
    // waited for a request for less long than they have.
    ASSERT_TRUE(servedKeepingAlive(held[0]));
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
    EXPECT_EQ(readFor(held[1], seconds(10), &closed), "");
    EXPECT_TRUE(closed) << "the longest idle connection is closed";
    EXPECT_TRUE(servedKeepingAlive(held[0])) << "a more recent one stays";
    EXPECT_TRUE(servedKeepingAlive(held[2]));
    EXPECT_TRUE(servedKeepingAlive(fd));
  }

  int port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::vector<int> open_;
};

TEST_F(Caps, OneAddressGetsItsShareOnly) {
  start(100, 3);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(hold(1));
  for (int fd : held) ASSERT_GE(fd, 0);
  // The idle connections hold their places; the next ones from the same
  // address are closed at once, without an answer.
  for (int i = 0; i < 5; ++i) {
    int extra = hold(1);
    ASSERT_GE(extra, 0);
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

TEST_F(Caps, IdleConnectionsGiveTheirPlacesToNewOnesAtTheAddressCap) { idleMakeRoom(100, 3, {1, 1, 1}, 1); }

TEST_F(Caps, IdleConnectionsGiveTheirPlacesToNewOnesAtTheTotal) { idleMakeRoom(3, 3, {1, 2, 3}, 4); }

TEST_F(Caps, AConnectionHandlingARequestIsNeverClosedForRoom) {
  base::Event entered, release;
  // Every connection that waits for a request counts as idle at once.
  start(100, 1, milliseconds(0), [&](Request&, Response& resp) {
    entered.Set();
    release.WaitFor(seconds(30));
    resp.body = "ok";
  });
  int busy = hold(1);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::send(busy, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
  ASSERT_TRUE(entered.WaitFor(seconds(30)));
  // The busy connection keeps its place: a new one from the same address is
  // closed at once.
  int extra = hold(1);
  ASSERT_GE(extra, 0);
  expectClosedUnanswered(extra);
  release.Set();
  bool closed = false;
  const std::string answer = readFor(busy, seconds(30), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

TEST_F(Caps, ConnectionsStillSendingTheirRequestGiveTheirPlaces) {
  std::atomic<int> entered{0};
  base::Event release;
  // The transport's own grace at the per-address count: none.
  start(100, 2, HttpLimits{}.address_grace, [&](Request&, Response& resp) {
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
  // A new connection whose request is being handled; one closed at once
  // (the server had not read the slow ones' bytes yet) tries again.
  auto admitted = [&] {
    for (auto until = SteadyClock::now() + seconds(20); SteadyClock::now() < until;) {
      const int before = entered.load();
      int fd = hold(1);
      if (fd < 0) return -1;
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      bool closed = false;
      while (!closed && SteadyClock::now() < until) {
        if (entered.load() > before) return fd;
        readFor(fd, milliseconds(20), &closed);
      }
      drop(fd);
    }
    return -1;
  };
  const int first = admitted();
  const int second = admitted();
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

}  // namespace
}  // namespace webadmin::internal
