#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing_support.h"
#include "httpclient/testing_server.h"
#include "plugin/moderation/qr_detect.h"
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

TEST_F(QRDownload, AServerThatNeverAnswersEndsWithinSecondsAndLeavesTimeForTheNextAddress) {
  // /__hang takes the request and says nothing for 30 s.
  const auto started = std::chrono::steady_clock::now();
  const auto r = detectQRCodeURLs(base::Background(), {url("/__hang?first"), url("/code.png?after-hang")});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(describe(r), "found");
  // Well short of the 30-s hang; the found code shows the budget left time for it.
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
  // The first hit ends the call: the address after it is never fetched.
  const std::string after = "/never-" + std::to_string(::getpid()) + ".png";
  auto r = detectQRCodeURLs(base::Background(), {url("/nocode_text.png"), url("/code.gif"), url(after)});
  EXPECT_EQ(describe(r), "found");
  EXPECT_EQ(requests().find(after), std::string::npos);

  // One failure and one clean scan: not found, no error.
  r = detectQRCodeURLs(base::Background(), {url("/missing.png"), url("/nocode_photo.jpg")});
  EXPECT_EQ(describe(r), "not found");

  // Every address failed: all failures, one per line.
  r = detectQRCodeURLs(base::Background(), {url("/missing.png"), url("/__status/503")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "图片下载返回 HTTP 404\n图片下载返回 HTTP 503");

  EXPECT_EQ(describe(detectQRCodeURLs(base::Background(), {})), "not found");
}

}  // namespace
}  // namespace plugin::moderation
