/*
 * Runs Do against two local server processes, one plain HTTP with a request log and one TLS under
 * a throwaway CA, and checks both the answers and the exact errors. The servers live for the whole
 * suite, so tests share one log; a test that searches it puts a distinctive query in its path.
 * Some tests change SSL_CERT_FILE or http_proxy, which belong to the whole process, so the cases
 * must run one after another within it. Expected values rest on the server's special paths, such
 * as /__len/N answering N times the letter a.
 */
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_support.h"
#include "httpclient/testing_server.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::TestCA;
using testing::TestServer;

// Holds the servers as suite-wide statics because each one starts a Python process and the CA runs
// openssl several times; doing that per test would be slow.
class HTTPClientTest : public ::testing::Test {
 protected:
  // The order matters: the CA files and the log lie in the temporary directory, and the TLS
  // server's command line names the certificate and key that TestCA::Make has just written.
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("zv-http");
    ca_ = new TestCA(TestCA::Make(tmp_->path()));
    log_ = tmp_->path() / "requests.log";
    // The fields are root, CA and log. A null CA makes base() start with http, and the empty log
    // path given to the TLS server below means only this server records requests.
    server_ = new TestServer({tmp_->path(), nullptr, log_});
    tls_ = new TestServer({tmp_->path(), ca_, {}});
  }
  // Reverse order of set-up: deleting a server kills and reaps its process, so neither still runs
  // when the CA object and the directory go.
  static void TearDownTestSuite() {
    delete tls_;
    delete server_;
    delete ca_;
    delete tmp_;
  }
  static Request get(const std::string& path) {
    Request r;
    r.url = server_->base() + path;
    return r;
  }
  // Gives -1 for an error without a TransportDetail. CURLcode values are not negative, so a
  // comparison with a CURLE_ constant then fails the test instead of reading through null.
  static int curlCode(const base::Error& e) {
    auto* d = e.As<TransportDetail>();
    return d != nullptr ? d->curl_code : -1;
  }
  inline static base::testing::TempDir* tmp_ = nullptr;
  inline static TestCA* ca_ = nullptr;
  inline static std::filesystem::path log_;
  inline static TestServer* server_ = nullptr;
  inline static TestServer* tls_ = nullptr;
};

TEST_F(HTTPClientTest, SendsHeadersAndKeepsAnyStatus) {
  auto r = get("/__echo");
  // The echo path returns the request's header lines as its body, so the two searches below check
  // what really went over the wire.
  r.headers = {{"User-Agent", "Zever-Udizavaver-Suite/1.01"}, {"Authorization", "Bearer t"}};
  auto res = Do(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("User-Agent: Zever-Udizavaver-Suite/1.01\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("Authorization: Bearer t\n"), std::string::npos);
  // Asked for in lower case to show that the lookup ignores the case in which the server sent the
  // name.
  EXPECT_EQ(res->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->effective_url, server_->base() + "/__echo");

  auto missing = Do(base::Background(), get("/__status/404?body=nope"));
  // The result is a success although the status is 404, so callers have to look at status
  // themselves.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");

  Request post = get("/__echo");
  post.method = "POST";
  post.body = "a=1";
  auto posted = Do(base::Background(), post);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "POST a=1");
}

// Covers a declared length, chunked coding and a body that ends when the connection closes, since
// the limit can be known in advance only for the first.
TEST_F(HTTPClientTest, SizeLimitHoldsWithAndWithoutALength) {
  struct Case {
    std::string path;
    int64_t limit;
    bool ok;
  };
  // The limit is inclusive: 100000 bytes against 50000 fail, 50000 against 50000 pass. The last
  // row shows that a limit of 0 is a real limit that an empty body meets, unlike -1, which means
  // none.
  const Case cases[] = {
      {"/__len/100000", 50000, false},    // declared: refused before the body
      {"/__chunked/100000", 50000, false},
      {"/__close/100000", 50000, false},  // no length at all
      {"/__len/50000", 50000, true},      // exactly the limit
      {"/__chunked/50000", 50000, true},
      {"/__close/50000", 50000, true},
      {"/__len/0", 0, true},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    r.max_body_bytes = c.limit;
    auto res = Do(base::Background(), r);
    if (c.ok) {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message();
      // Works as a length check because every accepted row's body is exactly as long as its limit.
      EXPECT_EQ(static_cast<int64_t>(res->body.size()), c.limit) << c.path;
    } else {
      ASSERT_FALSE(res) << c.path;
      EXPECT_EQ(res.error().message(), kBodyTooLargeMessage) << c.path;
      EXPECT_NE(res.error().As<BodyTooLarge>(), nullptr);
    }
  }
  // Truncation reads the start and succeeds.
  for (std::string path : {"/__len/100000", "/__chunked/100000", "/__close/100000"}) {
    // The same three oversized bodies, now cut: of 100000 bytes the first 2048 are kept and the
    // request succeeds.
    auto r = get(path);
    r.max_body_bytes = 2048;
    r.truncate_body = true;
    auto res = Do(base::Background(), r);
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->body, std::string(2048, 'a')) << path;
  }
}

TEST_F(HTTPClientTest, StreamsTheBodyAndReportsTheHeadFirst) {
  auto r = get("/__chunked/1000000");
  int64_t got = 0;
  int heads = 0;
  // Runs on the requesting thread before the sink, so got must still be 0. The length is -1
  // because a chunked response declares none.
  r.on_head = [&](const Response& head) -> base::Status {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, -1);
    EXPECT_EQ(got, 0);
    return base::Ok();
  };
  auto res = Do(base::Background(), r, [&](std::string_view chunk) -> base::Status {
    got += static_cast<int64_t>(chunk.size());
    return base::Ok();
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got, 1000000);
  // One call in total, however many pieces the million bytes arrived in.
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(res->body.empty());

  // A refusal from either callback is what the request returns.
  auto head_refused = get("/__len/10");
  // Adds 1 to the status so that the expected text, HTTP 201 from a 200, can only come from this
  // callback having been given the real head.
  head_refused.on_head = [](const Response& h) { return base::Fail("HTTP " + std::to_string(h.status + 1)); };
  auto a = Do(base::Background(), head_refused);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "HTTP 201");
  auto b = Do(base::Background(), get("/__len/1000000"),
              [](std::string_view) -> base::Status { return base::Fail("disk full"); });
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "disk full");
  // An empty body still reports the head.
  auto empty = get("/__len/0");
  bool seen = false;
  // No body byte ever arrives here to trigger the call, so this covers the report at the end. It
  // also tells a declared length of 0 from the undeclared -1.
  empty.on_head = [&](const Response& h) {
    seen = h.status == 200 && h.content_length == 0;
    return base::Ok();
  };
  ASSERT_TRUE(Do(base::Background(), empty));
  EXPECT_TRUE(seen);
}

TEST_F(HTTPClientTest, RedirectRulesAndProtocols) {
  // Followed: the effective address is the last one.
  auto r = get("/__redirect?to=/__len/3");
  auto res = Do(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "aaa");
  EXPECT_EQ(res->effective_url, server_->base() + "/__len/3");

  auto nofollow = get("/__redirect?to=/__len/3");
  // The 302 itself becomes the final response, and its Location is read exactly as the server sent
  // it, still a relative path.
  nofollow.follow_redirects = false;
  res = Do(base::Background(), nofollow);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/__len/3");

  auto loop = get("/__loop");
  // The path keeps redirecting, so the fourth hop exceeds the limit of 3 and the request fails
  // instead of returning the last 302.
  loop.max_redirects = 3;
  res = Do(base::Background(), loop);
  ASSERT_FALSE(res);
  EXPECT_EQ(curlCode(res.error()), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::Unavailable));
  // rfind with position 0 is a prefix test: only the method and the URL first asked for are fixed,
  // as the rest is libcurl's own wording.
  EXPECT_EQ(res.error().message().rfind("GET \"" + server_->base() + "/__loop\": ", 0), 0u)
      << res.error().message();

  // An https request may not be sent on to plain http.
  ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  // The first hop has to succeed for the redirect rule to be reached, hence the trusted CA and an
  // https start; without that trust the code would be a certificate failure instead.
  Request hop;
  hop.url = tls_->base() + "/__redirect?to=" + server_->base() + "/__len/3";
  hop.protocols = "https";
  hop.redirect_protocols = "https";
  res = Do(base::Background(), hop);
  ASSERT_FALSE(res);
  EXPECT_EQ(curlCode(res.error()), CURLE_UNSUPPORTED_PROTOCOL);

  // Here the first address already breaks the rule in protocols, so no redirect is involved.
  auto plain = get("/__len/3");
  plain.protocols = "https";
  res = Do(base::Background(), plain);
  ASSERT_FALSE(res);
  EXPECT_EQ(curlCode(res.error()), CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(HTTPClientTest, TrustsTheFileNamedBySSLCertFile) {
  Request r;
  r.url = tls_->base() + "/__len/5";
  ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  auto ok = Do(base::Background(), r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "aaaaa");
  r.url = tls_->localhostBase() + "/__len/5";  // the certificate names localhost too
  EXPECT_TRUE(Do(base::Background(), r));

  ::unsetenv("SSL_CERT_FILE");  // the system store does not know the test CA
  // The same URL succeeded just before, so the changed trust setting is the only cause left for
  // the failure.
  auto refused = Do(base::Background(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(curlCode(refused.error()), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HTTPClientTest, TimeOutCoversHeadersAndBody) {
  for (std::string path : {"/__hang", "/__stall/100000"}) {
    auto r = get(path);
    // Far below the default of 45 s, so the test ends quickly and only this value can have ended
    // the transfer.
    r.timeout = 300ms;
    auto res = Do(base::Background(), r);
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(curlCode(res.error()), CURLE_OPERATION_TIMEDOUT) << path;
    EXPECT_TRUE(res.error().Is(base::ErrorKind::DeadlineExceeded)) << path;
  }
  // The context's deadline ends it as well, with the context's error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  // The context's 200 ms run out long before the request's own 45 s. The error is then the
  // context's bare text, without the method and URL that a request time-out carries.
  auto res = Do(ctx, get("/__hang"));
  cancel();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
}

TEST_F(HTTPClientTest, CancelEndsTheTransfer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts as a failure so that the variable exists before the thread assigns it. It is read only
  // after join, which is what makes the access by two threads sound without a lock.
  base::Result<Response> res = base::Fail("not run");
  // The init-capture gives the thread its own copy of the context pointer; res is written through
  // a reference.
  std::thread t([&, c = ctx] { res = Do(c, get("/__hang?cancel")); });
  // Cancel once the server has the request, so the transfer is under way.
  for (int i = 0; i < 500 && base::testing::readFile(log_).find("/__hang?cancel") == std::string::npos; ++i) {
    // 500 rounds of 10 ms bound the wait to roughly 5 s, so a request that never reaches the log
    // cannot hang the test.
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  t.join();
  // Without the cancel the server would answer 200 after its 30 s.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "context canceled");
  EXPECT_TRUE(res.error().Is(base::ErrorKind::Canceled));

  // A context that has already ended sends nothing.
  auto again = Do(ctx, get("/__len/1?after-cancel"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorKind::Canceled));
  // The kind alone would not prove that nothing was sent; the missing log entry does.
  EXPECT_EQ(base::testing::readFile(log_).find("after-cancel"), std::string::npos);
}

TEST_F(HTTPClientTest, ConnectionRefusedIsATransportError) {
  Request r;
  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  r.url = "http://127.0.0.1:1/x";
  auto res = Do(base::Background(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(curlCode(res.error()), CURLE_COULDNT_CONNECT);
}

TEST_F(HTTPClientTest, AddressGuardSeesEveryConnection) {
  std::vector<std::string> seen;
  // Builds a guard that admits one address and records each one it is asked about. The inner
  // lambda copies allowed, since the guard outlives this call's parameter, but refers to seen,
  // which the test reads afterwards.
  auto only = [&seen](std::string allowed) {
    return [&seen, allowed](std::string_view ip) {
      seen.emplace_back(ip);
      return seen.back() == allowed;
    };
  };

  // Refused at the first address: nothing reaches the server.
  auto r = get("/__len/3?guarded");
  r.allow_address = only("192.0.2.1");
  auto res = Do(base::Background(), r);
  ASSERT_FALSE(res);
  ASSERT_NE(res.error().As<AddressRefused>(), nullptr) << res.error().message();
  EXPECT_EQ(res.error().As<AddressRefused>()->ip, "127.0.0.1");
  EXPECT_TRUE(res.error().Is(base::ErrorKind::Unavailable));
  EXPECT_EQ(res.error().message(), "GET \"" + server_->base() + "/__len/3?guarded\": 地址 127.0.0.1 被拒绝");
  EXPECT_EQ(base::testing::readFile(log_).find("guarded"), std::string::npos);

  // An admitted first hop may not redirect to a refused address.
  seen.clear();
  // Same port, other loopback address: the guard must refuse it before a connection is tried, so
  // it does not matter whether anything listens there.
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server_->port()) + "/__len/3";
  r = get("/__redirect?to=" + elsewhere);
  r.allow_address = only("127.0.0.1");
  res = Do(base::Background(), r);
  ASSERT_FALSE(res);
  ASSERT_NE(res.error().As<AddressRefused>(), nullptr) << res.error().message();
  EXPECT_EQ(res.error().As<AddressRefused>()->ip, "127.0.0.2");
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  // Admitted all the way: an ordinary answer.
  r = get("/__redirect?to=/__len/3");
  r.allow_address = only("127.0.0.1");
  res = Do(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "aaa");

  // A proxy from the environment would hide the server's address from the
  // guard: guarded requests go direct.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  r = get("/__len/2");
  // Goes to the proxy on port 1, where nothing listens, and fails. That failure proves the
  // variable is in force, so the guarded success on the same URL shows the proxy was bypassed.
  auto unguarded = Do(base::Background(), r);
  r.allow_address = only("127.0.0.1");
  res = Do(base::Background(), r);
  ::unsetenv("http_proxy");
  // Checked after the variable is removed, because a failing ASSERT leaves the function and would
  // otherwise leave the proxy set for later tests.
  EXPECT_FALSE(unguarded);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "aa");
}

}  // namespace
}  // namespace httpclient
