/*
 * Drives the console server over real loopback sockets, from construction to shutdown. Server::New
 * checks the token, Start binds the port and BoundPort tells the clients where to connect.
 * Handlers and time limits are set between New and Start. The tests cover plain requests, a taken
 * port, a listener that dies while serving and clients that stall. The stores and the framework
 * are passed as null, so the requests made here need none of them.
 */
#include "webadmin/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/testing_log.h"
#include "webadmin/testing_http.h"

namespace webadmin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Port 0 lets the kernel pick a free port, which the tests read back through BoundPort, so runs
// side by side do not collide.
config::Config consoleConfig(int64_t port) {
  config::Config cfg;
  cfg.WebAdmin.Host = "127.0.0.1";
  cfg.WebAdmin.Port = port;
  return cfg;
}

// Exactly 24 characters, the shortest token that Server::New accepts.
const std::string kToken(24, 'a');

using testing::connectTo;
using testing::request;

TEST(ConsoleServer, TokenLengthIsCheckedOnlyWithTheConsoleEnabled) {
  struct Case {
    std::string token;
    bool enabled;
    bool ok;
  };
  // The second case is 28 bytes long, 3 blanks, 23 letters and 2 blanks, yet it is refused: blanks
  // at the ends do not count towards the 24. An empty token passes when the console is disabled.
  const std::vector<Case> cases = {
      {std::string(23, 'x'), true, false},
      {"  \n" + std::string(23, 'x') + " \t", true, false},
      {std::string(24, 'x'), true, true},
      {" " + std::string(24, 'x') + "\n", true, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    // The port is never bound, as no case calls Start.
    config::Config cfg = consoleConfig(18082);
    cfg.WebAdmin.Enabled = c.enabled;
    auto s = Server::New(nullptr, nullptr, nullptr, nullptr, c.token, cfg);
    EXPECT_EQ(bool(s), c.ok) << "[" << c.token << "]";
    if (!s) {
      EXPECT_EQ(s.error().message(), "WebUI 管理令牌至少需要 24 个字符");
    }
  }
}

TEST(ConsoleServer, ServesOverTheNetworkAndShutsDownQuickly) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  auto s = Server::New(nullptr, nullptr, nullptr, log, kToken, consoleConfig(0));
  ASSERT_TRUE(s);
  bool failed = false;
  (*s)->failureHandler = [&](const base::Error&) { failed = true; };
  ASSERT_TRUE((*s)->Start());
  const int port = (*s)->BoundPort();
  ASSERT_GT(port, 0);
  {
    // The logged address shows the configured port 0, not the port the kernel picked.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("msg=\"群管 Web 控制台已启动\" address=http://127.0.0.1:0"), std::string::npos) << lines[0];
  }

  const std::string get = request(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
  EXPECT_NE(get.find("\"status\":\"ok\""), std::string::npos) << get;
  EXPECT_NE(get.find("X-Frame-Options: DENY\r\n"), std::string::npos) << get;
  // HEAD must give the status of GET with no JSON body after the headers.
  const std::string head = request(port, "HEAD /api/health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(head.find("\"status\""), std::string::npos);
  // %2e%2e decodes to "..", so the path would leave /updates/ if it were resolved after decoding.
  const std::string bad = request(port, "GET /updates/%2e%2e/config.json HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 404", 0), 0u) << bad;

  // A client that connects and says nothing does not hold the shutdown up.
  int idle = connectTo(port);
  ASSERT_GE(idle, 0);
  // Gives the server time to accept the connection, so that Shutdown meets an open client and not
  // one still in the backlog.
  std::this_thread::sleep_for(milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Shutdown(seconds(5)));
  // Ending within 3 of the 5 seconds shows that Shutdown did not wait out its full limit for the
  // idle client.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(3));
  EXPECT_TRUE((*s)->Stopped());
  ::close(idle);
  EXPECT_FALSE(failed);
  EXPECT_LT(connectTo(port), 0);  // no longer listening
}

TEST(ConsoleServer, PortInUseFailsTheStart) {
  auto first = Server::New(nullptr, nullptr, nullptr, nullptr, kToken, consoleConfig(0));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Start());
  const int port = (*first)->BoundPort();
  // Takes the port the first server really holds, so New succeeds and the conflict shows only in
  // Start.
  auto second = Server::New(nullptr, nullptr, nullptr, nullptr, kToken, consoleConfig(port));
  ASSERT_TRUE(second);
  auto st = (*second)->Start();
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the text after it depends on the system.
  const std::string prefix = "监听群管 Web 控制台 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  // A server whose start failed counts as stopped, and shutting it down still succeeds.
  EXPECT_TRUE((*second)->Stopped());
  EXPECT_TRUE((*second)->Shutdown(seconds(1)));
}

// The listening socket of this process bound to port, found through /proc.
int findListener(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Entries are named by descriptor number. The one the directory scan itself holds is listed
    // too, but it is no socket, so getsockopt fails and it is skipped.
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    // Accepted connections share the listener's local port; SO_ACCEPTCONN tells the listener from
    // them.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(ConsoleServer, ListenerFailureAfterStartCallsTheFailureHandler) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  auto s = Server::New(nullptr, nullptr, nullptr, log, kToken, consoleConfig(0));
  ASSERT_TRUE(s);
  base::Event called;
  std::string reported;
  (*s)->failureHandler = [&](const base::Error& err) {
    // The text is written before Set, so the test may read it once WaitFor has returned.
    reported = err.message();
    called.Set();
  };
  ASSERT_TRUE((*s)->Start());
  const int fd = findListener((*s)->BoundPort());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails for good
  ASSERT_TRUE(called.WaitFor(seconds(30)));
  EXPECT_FALSE(reported.empty());
  EXPECT_TRUE((*s)->Shutdown(seconds(5)));
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("level=ERROR msg=\"群管 Web 控制台停止\" error="), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace webadmin

namespace webadmin {
namespace {

// Milliseconds from t0 until the server closes a connection that got
// partial. t0 is taken before the server can have started its timer, so a
// slow test thread cannot make the limit look shorter than it is.
long closedAfterMs(int fd, std::chrono::steady_clock::time_point t0) {
  char buf[4096];
  std::string got;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as the end
    // of the connection.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST(ConsoleServer, TimeLimitsCutSlowAndIdleClients) {
  auto s = Server::New(nullptr, nullptr, nullptr, nullptr, kToken, consoleConfig(0));
  ASSERT_TRUE(s);
  (*s)->timeouts.header = milliseconds(300);
  (*s)->timeouts.request = milliseconds(600);
  (*s)->timeouts.idle = milliseconds(400);
  ASSERT_TRUE((*s)->Start());
  const int port = (*s)->BoundPort();

  // Headers that never end.
  auto t0 = std::chrono::steady_clock::now();
  int slow = connectTo(port);
  ::send(slow, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);
  long ms = closedAfterMs(slow, t0);
  // The header limit is 300 ms. The lower bound leaves 100 ms of tolerance, and the upper one
  // allows for a busy machine.
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2000);
  ::close(slow);

  // A body that trickles: the request limit ends it.
  int body = connectTo(port);
  // Announces 100 body bytes but sends one. The loop adds at most 20, so the body is never
  // complete and the request cannot end normally.
  const std::string head = "POST /api/admin/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  ::send(body, head.data(), head.size(), MSG_NOSIGNAL);
  t0 = std::chrono::steady_clock::now();
  // 20 steps of 50 ms make about 1 second, longer than the 600 ms request limit, though no single
  // pause comes near a limit. A failed send means the server has already closed.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    if (::send(body, " ", 1, MSG_NOSIGNAL) != 1) break;
  }
  const long total = closedAfterMs(body, t0);
  EXPECT_LT(total, 2000);
  ::close(body);

  // A kept-alive connection without a next request.
  int idle = connectTo(port);
  // HTTP/1.1 without "Connection: close" keeps the connection open after the answer.
  const std::string get = "GET /api/health HTTP/1.1\r\n\r\n";
  t0 = std::chrono::steady_clock::now();  // the idle timer starts after the answer
  ::send(idle, get.data(), get.size(), MSG_NOSIGNAL);
  char buf[4096];
  // Proves that the answer came before the wait, so the close measured next is the idle limit of
  // 400 ms.
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  ms = closedAfterMs(idle, t0);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2000);
  ::close(idle);

  // Still serving.
  EXPECT_EQ(request(port, "GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE((*s)->Shutdown(seconds(5)));
}

}  // namespace
}  // namespace webadmin
