/*
 * Tests the webmaster probe from its pure parts up to real connections: target clean-up, the
 * address guard, the time-out rule, the result text, and then whole probes against sockets on
 * loopback. The guard and the probe depend on one process-wide environment variable,
 * kAllowLoopbackEnv, which decides whether loopback may be dialled. Each test that needs it
 * therefore sets or clears it before probing, and the ProbeTest fixture does so around every probe
 * test. Probe results are checked both as fields and through formatWebmasterProbe, so the two must
 * stay in step.
 */
#include "plugin/tools/webmaster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace plugin::tools {
namespace {

using namespace std::chrono_literals;

// Lookups and dials on loopback take milliseconds; the deadline only ends a
// probe that hangs, so a slow sanitizer run must never reach it.
constexpr auto kProbeBudget = 30s;

// Accepted targets come back as written, apart from leading plus signs (ASCII or full-width) and
// outer blanks. The length rows isolate one limit each: 64 letters overrun a DNS label by one. The
// 250-letter row gets dots at 63, 127 and 191, so its labels are 63, 63, 63 and 58 long and valid;
// with ".com" the name reaches 254 characters, and just the total can refuse it.
TEST(WebmasterTest, NormalizeTargets) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"+example.com", "example.com"},
      {"＋＋ example.com ", "example.com"},
      {"+＋example.com", "example.com"},
      {"http://example.com/a?b", "http://example.com/a?b"},
      {"example.com:8080", "example.com:8080"},
      {"HTTPS://Example.COM", "HTTPS://Example.COM"},
      {"8.8.8.8", "8.8.8.8"},
      {"[2606:4700::1111]:443", "[2606:4700::1111]:443"},
      {"a-b.c0m", "a-b.c0m"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {"", ""},
      {"+", ""},
      {"exa mple.com", ""},
      {"example.com\r\nX", ""},
      {"a\tb", ""},
      {"ftp://example.com", ""},
      {"example.com:0", ""},
      {"example.com:65536", ""},
      {"example.com:8o", ""},
      {"exa_mple.com", ""},
      {"a..com", ""},
      {".example.com", ""},
      {"example.com.", ""},
      {"-a.com", ""},
      {"a-.com", ""},
      {std::string(64, 'a') + ".com", ""},
      {std::string(250, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".") + ".com", ""},
      {"user@example.com", ""},
      {"https://user:pw@example.com", ""},
      {"http://", ""},
      {"https://:80", ""},
      {"127.0.0.1", ""},
      {"10.1.2.3", ""},
      {"100.64.0.1", ""},
      {"[::1]", ""},
      {"[::ffff:192.168.1.1]", ""},
      {"[fe80::1%25eth0]", ""},
      {"example.com/" + std::string(2040, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeWebmasterTarget(c.in);
    if (c.want.empty()) {
      // A wrongly accepted input is printed with what it became, and EXPECT lets the remaining
      // rows run.
      EXPECT_FALSE(got) << c.in << " gave " << (got ? *got : "");
    } else {
      // ASSERT, because the next line dereferences got, which holds no value after a refusal.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(WebmasterTest, AddressGuard) {
  // The variable may be inherited from the shell that runs the tests; left set, it would let the
  // loopback rows through.
  unsetenv(services::kAllowLoopbackEnv);
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},         {"2606:4700::1111", true},
      {"0.0.0.0", false},         {"0.1.2.3", false},        {"10.0.0.1", false},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},
      {"127.0.0.1", false},       {"127.9.9.9", false},      {"169.254.1.1", false},
      {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.1.1", false},     {"224.0.0.1", false},      {"239.255.255.255", false},
      {"240.0.0.1", false},       {"255.255.255.255", false}, {"::", false},
      {"::1", false},             {"fe80::1", false},        {"febf::1", false},
      {"ff02::1", false},         {"fc00::1", false},        {"fd12:3456::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},  {"::ffff:127.0.0.1", false},
      {"64:ff9b::a00:1", false},  {"64:ff9b::808:808", true}, {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},  {"::10.0.0.1", false},     {"::8.8.8.8", true},
      {"::127.0.0.1", false},     {"not-an-ip", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(services::webmasterAddressAllowed(c.ip), c.allowed) << c.ip;

  // Special-purpose ranges, with the addresses just outside each.
  const Case special[] = {
      {"192.0.0.1", false},         {"192.0.0.255", false},       {"192.0.1.1", true},
      {"192.0.2.1", false},         {"192.0.3.1", true},          {"198.17.255.255", true},
      {"198.18.0.1", false},        {"198.19.255.255", false},    {"198.20.0.1", true},
      {"198.51.100.7", false},      {"198.51.101.1", true},       {"203.0.113.9", false},
      {"203.0.112.255", true},      {"203.0.114.1", true},        {"::ffff:198.18.0.1", false},
      {"::ffff:203.0.113.1", false}, {"64:ff9b::c000:201", false}, {"2002:c612:1::1", false},
      {"fec0::1", false},           {"feff::1", false},           {"fe7f::1", true},
      {"2001:db8::1", false},       {"2001:db8:ffff::1", false},  {"2001:db9::1", true},
      {"100::1", false},            {"100::ffff:ffff:ffff:ffff", false}, {"100:0:0:1::1", true},
      {"64:ff9b:1::1", false},      {"64:ff9b:1:ffff::1", false}, {"64:ff9b:2::1", true},
      {"2001::1", false},           {"2001:1ff::1", false},       {"2001:200::1", true},
  };
  for (const auto& c : special) EXPECT_EQ(services::webmasterAddressAllowed(c.ip), c.allowed) << c.ip;

  setenv(services::kAllowLoopbackEnv, "1", 1);
  std::vector<std::string> lines;
  // The sink captures lines by reference, so lines has to be declared before the logger and
  // outlive it.
  base::Logger log(base::LogLevel::Info, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(services::webmasterAddressAllowed("127.0.0.1", &log));
  EXPECT_TRUE(services::webmasterAddressAllowed("::1", &log));
  EXPECT_TRUE(services::webmasterAddressAllowed("::ffff:127.0.0.1", &log));
  // Only loopback: private and the embedded forms of loopback stay refused.
  EXPECT_FALSE(services::webmasterAddressAllowed("10.0.0.1", &log));
  EXPECT_FALSE(services::webmasterAddressAllowed("64:ff9b::7f00:1", &log));
  // One line for each of the three allowed calls and none for the two refusals. ASSERT protects
  // the indexing below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  unsetenv(services::kAllowLoopbackEnv);
}

TEST(WebmasterTest, Timeouts) {
  // Zero, negative and NaN input all give the default of 15 s. NaN needs its own row because it
  // compares false with any number, so a plain "less than or equal to zero" test would not catch
  // it.
  EXPECT_EQ(webmasterTimeout(0), 15s);
  EXPECT_EQ(webmasterTimeout(-3), 15s);
  EXPECT_EQ(webmasterTimeout(std::nan("")), 15s);
  // Larger values are capped at 60 s, and fractions are cut to whole seconds: 2.9 gives 2 s, not 3
  // s.
  EXPECT_EQ(webmasterTimeout(300), 60s);
  EXPECT_EQ(webmasterTimeout(2.9), 2s);
  EXPECT_EQ(webmasterTimeout(60), 60s);
}

TEST(WebmasterTest, Format) {
  webmasterProbeResult a;
  a.Target = "example.com:80";
  a.Addresses = {"93.184.216.34", "2606:2800::1"};
  // 12.9 ms has to print as 12 and the 33.4 ms below as 33: durations are truncated, not rounded.
  a.DNS = 12'900us;
  a.TCP = 33'400us;
  a.Reachable = true;
  // The copy shares addresses and DNS time with a, and the expected text shows those once for
  // both. Its copied TCP time must not appear, since b is not reachable.
  webmasterProbeResult b = a;
  b.Target = "example.com:3001";
  b.Reachable = false;
  // The error is cut to 240 characters plus an ellipsis, counted in characters and not bytes. The
  // prefix takes 9 of them (TCP, a space, four Chinese characters and the full-width colon), which
  // leaves 231 of the 300 x.
  b.Error = "TCP 连接失败：" + std::string(300, 'x');
  EXPECT_EQ(formatWebmasterProbe("超级ping", {a, b}),
            "超级ping 结果\n解析：93.184.216.34、2606:2800::1\nDNS：12 ms\nexample.com:80：可达（33 ms）\n"
            "example.com:3001：不可达\n错误：TCP 连接失败：" + std::string(240 - 9, 'x') + "…");
  // Without addresses, the lines for the resolution and its time are left out altogether.
  webmasterProbeResult c;
  c.Target = "nowhere.invalid:443";
  c.Error = "DNS 解析失败：lookup nowhere.invalid: Name or service not known";
  EXPECT_EQ(formatWebmasterProbe("ping", {c}),
            "ping 结果\nnowhere.invalid:443：不可达\n错误：DNS 解析失败：lookup nowhere.invalid: Name or service not known");
}

// Opens the loopback switch for each test and closes it afterwards; TearDown runs even when an
// ASSERT ends the test body early. listenLocal hands the socket to the test, which has to close
// it.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(services::kAllowLoopbackEnv, "1", 1); }
  void TearDown() override { unsetenv(services::kAllowLoopbackEnv); }
  // A listening socket on 127.0.0.1; returns its port.
  int listenLocal(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT: fatal gtest assertions can be used only in functions that return
    // void.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  base::ContextPtr withTimeout(std::chrono::nanoseconds d) {
    auto [ctx, cancel] = base::WithDeadline(base::Background(), std::chrono::steady_clock::now() + d);
    // Kept in the fixture so that the cancel function outlives this call; a second call in the
    // same test replaces it.
    cancel_ = cancel;
    return ctx;
  }
  base::CancelFunc cancel_;
};

TEST_F(ProbeTest, ReachableAndClosedPorts) {
  int fd;
  int port = listenLocal(fd);
  // Nothing accepts the connection. The kernel completes the handshake from the listen backlog,
  // which is enough for a dial to succeed.
  auto results = probeWebmasterTarget(withTimeout(kProbeBudget), "127.0.0.1:" + std::to_string(port), false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Reachable) << results[0].Error;
  EXPECT_EQ(results[0].Addresses, std::vector<std::string>{"127.0.0.1"});
  std::string text = formatWebmasterProbe("ping", results);
  // rfind with position 0 tests for a prefix. The measured times vary, so just the text around
  // them is compared.
  EXPECT_EQ(text.rfind("ping 结果\n解析：127.0.0.1\nDNS：", 0), 0u) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port) + "：可达（"), std::string::npos) << text;
  EXPECT_NE(text.find(" ms）"), std::string::npos) << text;
  ::close(fd);  // now nothing listens there

  results = probeWebmasterTarget(withTimeout(kProbeBudget), "http://127.0.0.1:" + std::to_string(port) + "/x", true);
  ASSERT_EQ(results.size(), 1u);  // an explicit port: only that one
  EXPECT_FALSE(results[0].Reachable);
  text = formatWebmasterProbe("超级ping", results);
  EXPECT_NE(text.find("：不可达\n错误：TCP 连接失败："), std::string::npos) << text;
}

TEST_F(ProbeTest, PortsByScheme) {
  // Reachability is left unchecked here, since the machine running the test may or may not serve
  // these ports.
  auto results = probeWebmasterTarget(withTimeout(kProbeBudget), "127.0.0.1", true);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Target, "127.0.0.1:80");
  EXPECT_EQ(results[1].Target, "127.0.0.1:443");
  EXPECT_EQ(results[2].Target, "127.0.0.1:3001");
  // With the flag off a single port is probed: 80 for http, 443 when no scheme is given, or the
  // explicit one. at(0) throws on an empty result instead of reading past its end.
  EXPECT_EQ(probeWebmasterTarget(withTimeout(kProbeBudget), "http://127.0.0.1", false).at(0).Target, "127.0.0.1:80");
  EXPECT_EQ(probeWebmasterTarget(withTimeout(kProbeBudget), "127.0.0.1", false).at(0).Target, "127.0.0.1:443");
  EXPECT_EQ(probeWebmasterTarget(withTimeout(kProbeBudget), "[::1]:9", false).at(0).Target, "[::1]:9");
}

TEST_F(ProbeTest, LoopbackRefusedWithoutTheSwitch) {
  // Undoes SetUp for this test.
  unsetenv(services::kAllowLoopbackEnv);
  int fd;
  // A live listener proves the point: without it, a closed port could also explain an unreachable
  // result.
  int port = listenLocal(fd);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto results =
        probeWebmasterTarget(withTimeout(kProbeBudget), std::string(host) + ":" + std::to_string(port), true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].Reachable);
    EXPECT_EQ(results[0].Error, services::kWebmasterRefused) << host;
    // A zero TCP time shows that no connection was timed.
    EXPECT_EQ(results[0].TCP, std::chrono::nanoseconds(0));
  }
  ::close(fd);
}

TEST_F(ProbeTest, DeadlineBoundsEverything) {
  // An expired deadline: the resolution fails at once with its time-out and
  // every port reports it. Only loopback names: tests never reach out.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the probe starts, so the lookup meets a context that is already done.
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto results = probeWebmasterTarget(ctx, "localhost", true);
  // Far below kProbeBudget and still generous for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_NE(r.Error.find("DNS 解析失败：lookup localhost: i/o timeout"), std::string::npos);
}

}  // namespace
}  // namespace plugin::tools
