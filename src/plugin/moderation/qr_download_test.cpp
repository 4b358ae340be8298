#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing_support.h"
#include "httpclient/testing_server.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"
#include "plugin/moderation/testing_qr.h"
#include "plugin/services/address_guard.h"

namespace plugin::moderation {
namespace {

using namespace std::chrono_literals;

class QRDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test server listens on loopback, which only the test switch admits.
    setenv(services::kAllowLoopbackEnv, "1", 1);
    log_dir_ = new base::testing::TempDir("zv-qr-download");
    server_ = new httpclient::testing::TestServer(
        {.root = moderation::qrtesting::fixtureDir(), .tls = nullptr, .log = log_dir_->path() / "requests.log"});
  }
  static void TearDownTestSuite() {
    unsetenv(services::kAllowLoopbackEnv);
    delete server_;
    delete log_dir_;
  }
  static std::string url(const std::string& path) { return server_->base() + path; }
  static std::string requests() { return base::testing::readFile(log_dir_->path() / "requests.log"); }

  static base::testing::TempDir* log_dir_;
  static httpclient::testing::TestServer* server_;
};
base::testing::TempDir* QRDownload::log_dir_ = nullptr;
httpclient::testing::TestServer* QRDownload::server_ = nullptr;

std::string describe(const base::Result<bool>& r) { return r ? (*r ? "found" : "not found") : r.error().message(); }

TEST_F(QRDownload, Answers) {
  struct Case {
    std::string path;
    std::string want;  // "found", "not found", or the error's start
  };
  const std::string limit = std::to_string(kQRMaxImageBytes);
  const std::string over = std::to_string(kQRMaxImageBytes + 1);
  const Case cases[] = {
      {"/code.png", "found"},
      {"/code_noisy.jpg", "found"},
      {"/nocode_photo.jpg", "not found"},
      {"/missing.png", "图片下载返回 HTTP 404"},
      {"/__status/500", "图片下载返回 HTTP 500"},
      {"/__status/304", "图片下载返回 HTTP 304"},
      // Declared, chunked and close-delimited bodies over the limit.
      {"/__len/" + over, "图片超过 8MB 限制"},
      {"/__chunked/" + over, "图片超过 8MB 限制"},
      {"/__close/" + over, "图片超过 8MB 限制"},
      {"/__close/20000000", "图片超过 8MB 限制"},
      // Exactly at the limit: read whole, then refused as no picture.
      {"/__len/" + limit, "解析图片尺寸: "},
      {"/__close/" + limit, "解析图片尺寸: "},
      {"/__redirect?to=/code.png", "found"},
      {"/__redirect?code=301&to=/__redirect%3Fto%3D/code.png", "found"},
      {"/__redirect?to=ftp://127.0.0.1/code.png", "GET"},
      {"/__redirect?to=file:///etc/passwd", "GET"},
      {"/__loop", "GET"},
      {"/__cut/100000", "GET"},
  };
  for (const Case& c : cases) {
    const auto r = detectQRCodeURL(base::Background(), url(c.path));
    EXPECT_TRUE(describe(r).starts_with(c.want)) << c.path << " -> " << describe(r);
  }
  for (const char* bad : {"ftp://127.0.0.1/code.png", "file:///etc/passwd", "http://", "not an address"}) {
    EXPECT_FALSE(detectQRCodeURL(base::Background(), bad)) << bad;
  }
}

TEST_F(QRDownload, ContextEndsSlowAnswersAtOnce) {
  for (const char* path : {"/__hang", "/__stall/4000000"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    const auto started = std::chrono::steady_clock::now();
    const auto r = detectQRCodeURL(ctx, url(path));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::DeadlineExceeded)) << r.error().message();
    EXPECT_LT(took, 3s) << path;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  const auto r = detectQRCodeURL(ctx, url("/__stall/4000000"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled)) << r.error().message();
}

TEST_F(QRDownload, AServerThatNeverAnswersDoesNotHoldUpTheNextAddress) {
  // /__hang takes the request and says nothing for 30 s.
  const auto started = std::chrono::steady_clock::now();
  const auto r = detectQRCodeURLs(base::Background(), {url("/__hang?first"), url("/code.png?after-hang")});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(describe(r), "found");
  // Fetched beside the hanging one, the code is found and ends it: well
  // short of the 30-s hang.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_NE(requests().find("after-hang"), std::string::npos);
}

TEST_F(QRDownload, MemberAddressesMeetTheAddressGuard) {
  std::vector<std::string> lines;
  base::Logger log(base::LogLevel::Info, [&](std::string_view l) { lines.emplace_back(l); });
  // Admitted loopback is a warning each time.
  EXPECT_EQ(describe(detectQRCodeURL(base::Background(), url("/code.png?guarded"), &log)), "found");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=测试开关已放行回环地址 ip=127.0.0.1"), std::string::npos) << lines[0];

  // A redirect into a private, link-local or special-purpose network is
  // refused before any connection is made.
  for (const char* to : {"http://10.1.2.3/x.png", "http://169.254.169.254/latest/meta-data",
                         "http://198.18.0.1/x.png", "http://[fd00::1]/x.png"}) {
    const auto r = detectQRCodeURL(base::Background(), url(std::string("/__redirect?to=") + to));
    ASSERT_FALSE(r) << to;
    EXPECT_NE(r.error().message().find(std::string(services::kWebmasterRefused)), std::string::npos)
        << to << ": " << r.error().message();
  }

  // Without the switch loopback itself is refused; nothing reaches the server.
  unsetenv(services::kAllowLoopbackEnv);
  const auto r = detectQRCodeURL(base::Background(), url("/code.png?unguarded"));
  setenv(services::kAllowLoopbackEnv, "1", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "图片地址 127.0.0.1 已拒绝：" + std::string(services::kWebmasterRefused));
  EXPECT_EQ(requests().find("unguarded"), std::string::npos);
}

TEST_F(QRDownload, SeveralAddresses) {
  // The first hit ends the call: a download still running is cut short
  // (here well before the 30-s hang, with a minute allowed for each).
  const auto started = std::chrono::steady_clock::now();
  auto r = qrinternal::DetectURLs(base::Background(), {url("/nocode_text.png"), url("/code.gif"), url("/__hang?cut")},
                                  nullptr, 60s);
  EXPECT_EQ(describe(r), "found");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // One failure and one clean scan: not found, no error.
  r = detectQRCodeURLs(base::Background(), {url("/missing.png"), url("/nocode_photo.jpg")});
  EXPECT_EQ(describe(r), "not found");

  // Every address failed: all failures, one per line.
  r = detectQRCodeURLs(base::Background(), {url("/missing.png"), url("/__status/503")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "图片下载返回 HTTP 404\n图片下载返回 HTTP 503");

  EXPECT_EQ(describe(detectQRCodeURLs(base::Background(), {})), "not found");
}

// A loopback server that answers nobody until `expected` requests are open
// at once (or a bound passes): only downloads made together get answers.
class Rendezvous {
 public:
  explicit Rendezvous(size_t expected) : expected_(expected) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("rendezvous server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Rendezvous() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The most requests that were open at once.
  size_t together() const { return together_; }

 private:
  void serve() {
    std::vector<std::pair<int, std::string>> open;  // socket, request path
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (open.size() < expected_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = head.find(' ');
      open.emplace_back(c, head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
    }
    together_ = open.size();
    for (auto& [c, path] : open) {
      const std::string body =
          path == "/code.png" ? base::testing::readFile(qrtesting::fixtureDir() / "code.png") : std::string("no");
      const std::string reply = (path == "/code.png" ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                                std::string("Content-Length: ") + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  const size_t expected_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> together_{0};
  std::thread thread_;
};

TEST_F(QRDownload, APicturesDownloadsRunTogether) {
  // The code is the last of four, each address waiting for the others: one
  // download at a time would see the first one time out, and the code never.
  Rendezvous server(4);
  const auto r = qrinternal::DetectURLs(
      base::Background(), {server.url("/a.png"), server.url("/b.png"), server.url("/c.png"), server.url("/code.png")},
      nullptr, 30s);
  EXPECT_EQ(describe(r), "found");
  EXPECT_EQ(server.together(), 4u);
}

TEST_F(QRDownload, AllAddressesFailTogetherWithTheirErrorsInListOrder) {
  Rendezvous server(3);
  const auto r = qrinternal::DetectURLs(
      base::Background(), {server.url("/a.png"), url("/__status/503"), server.url("/b.png"), server.url("/c.png")},
      nullptr, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "图片下载返回 HTTP 404\n图片下载返回 HTTP 503\n图片下载返回 HTTP 404\n图片下载返回 HTTP 404");
  EXPECT_EQ(server.together(), 3u);
}

}  // namespace
}  // namespace plugin::moderation
