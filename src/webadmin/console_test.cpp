// The console's routes, middleware and login, called without a network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "webadmin/api.h"
#include "webadmin/limiter.h"
#include "webadmin/server.h"
#include "webadmin/sessions.h"
#include "webadmin/testing_http.h"
#include "webadmin/testing_runtime.h"

namespace webadmin {
namespace {

// make() passes this with blanks and a line break around it, while the tests log in with the bare
// form, so each successful login also shows that the server trims the configured token.
const std::string kToken = "tok-" + std::string(24, 'a');

using testing::FakeStatus;

// Sets a variable for the length of a scope, or removes it when value is null. The end of the
// scope removes the variable and does not bring back an earlier value. Only the pointer to the
// name is kept, so the name must outlive the object, as a string literal does. The tests create it
// before make(), so that the server is built with the value in place.
struct Env {
  Env(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

// Fixture for what works without a data file: the server gets no store. The status object stays in
// the test's hands, so a test can change what the runtime reports between two requests to the same
// server.
class Console : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port when a test starts the listener; BoundPort then
  // tells which. A function that returns a value can't use ASSERT, so a failed New is reported by
  // EXPECT. A test may call this more than once, for example with the login on and then off.
  std::shared_ptr<Server> make(bool require_login = true) {
    config::Config cfg;
    cfg.WebAdmin.Host = "127.0.0.1";
    cfg.WebAdmin.Port = 0;
    cfg.WebAdmin.RequireLogin = require_login;
    log_ = logs_.logger(base::LogLevel::Info);
    auto s = Server::New(nullptr, nullptr, status_, log_, "  " + kToken + "\n", cfg);
    EXPECT_TRUE(s);
    return *s;
  }
  // Adds the JSON content type when there is a body and the test gave no type itself, so tests of
  // other types pass their own. It adds no Host header, and a request without one passes the host
  // check. The address is fixed, so failures add up across calls in a test; a test that needs
  // several addresses builds its own request.
  Response call(Server& s, std::string method, std::string target, std::string body = "",
                Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (!req.body.empty() && !req.Header("Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
    req.remote_ip = "10.0.0.1";
    Response resp;
    s.Handle(req, resp);
    testing::FinishResumes(req, resp);
    return resp;
  }
  // Throws on a body that isn't JSON, such as the plain-text 404, so compare those through r.body.
  static nlohmann::json json(const Response& r) { return nlohmann::json::parse(r.body); }
  std::string logText() { return logs_.text(); }

  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  base::testing::LogCapture logs_;
  base::LoggerPtr log_;
};

TEST_F(Console, EveryAnswerCarriesTheSecurityHeaders) {
  auto s = make();
  // The list mixes a page, an open API route, a refused login check, a 404, an encoded parent path
  // and a broken percent escape. The headers must be there even when a request is turned away
  // early.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/api/health"}, {"GET", "/api/admin/profile"}, {"DELETE", "/api/admin/login"},
           {"GET", "/updates/%2e%2e/x"}, {"GET", "/a%zz"}, {"GET", "/api/public/hourly-voice/07.mp3"}}) {
    Response r = call(*s, method, target);
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(r.Get("Referrer-Policy"), "no-referrer") << target;
    EXPECT_EQ(r.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: https://q1.qlogo.cn; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; connect-src 'self'")
        << target;
  }
}

// The page anyone may ask for is made once and sent from the program's own
// bytes, never copied per request.
TEST_F(Console, ThePageIsSentFromOneCopy) {
  auto s = make();
  Response first = call(*s, "GET", "/");
  Response second = call(*s, "GET", "/index.html");
  // Guards the access to parts[0] below.
  ASSERT_EQ(first.parts.size(), 1u);
  ASSERT_EQ(second.parts.size(), 1u);
  EXPECT_TRUE(first.body.empty());
  // Compares addresses and not text: two equal copies would fail here.
  EXPECT_EQ(first.parts[0].embedded.data(), second.parts[0].embedded.data());
}

TEST_F(Console, RoutingOfUnknownPathsAndMethods) {
  auto s = make();
  // A GET for a path that no route knows gets the page with status 200, even below /api/admin and
  // with a trailing slash. Other methods don't fall back to it: the DELETE further down gets the
  // plain 404.
  for (std::string target : {"/api/admin/nonexistent", "/api/admin/profile/", "/", "/some/page"}) {
    Response r = call(*s, "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.Get("Cache-Control"), "no-store");
    EXPECT_NE(testing::BodyOf(r).find("<!doctype html>"), std::string::npos);
  }
  Response r = call(*s, "DELETE", "/api/admin/login");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  r = call(*s, "GET", "/app.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/css; charset=utf-8");
  r = call(*s, "GET", "/updates/SHA256SUMS");  // no updater
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(Console, BasePathRewritesThePageAndTheScript) {
  // The result has one leading slash, no doubled or trailing ones and no parent steps. Blank input
  // and a lone slash both give the empty string, which means no prefix.
  EXPECT_EQ(Server::NormalizeAdminBasePath("admin"), "/admin");
  EXPECT_EQ(Server::NormalizeAdminBasePath("/a//b/"), "/a/b");
  EXPECT_EQ(Server::NormalizeAdminBasePath("../x"), "/x");
  EXPECT_EQ(Server::NormalizeAdminBasePath("  "), "");
  EXPECT_EQ(Server::NormalizeAdminBasePath("/"), "");
  {
    // The inner block ends the first server and removes its variable before the second value is
    // set. "console/" has no leading slash and an extra trailing one; the page and the script must
    // both carry the normalised /console.
    Env env("VELMORA_PLUGIN_ADMIN_BASE_PATH", "console/");
    auto s = make();
    Response page = call(*s, "GET", "/");
    const std::string text = testing::BodyOf(page);
    EXPECT_NE(text.find("href=\"/console/app.css?v="), std::string::npos) << text;
    EXPECT_NE(text.find("src=\"/console/runtime-config.js\""), std::string::npos) << text;
    Response js = call(*s, "GET", "/runtime-config.js");
    EXPECT_EQ(js.body, "window.__VELMORA_ADMIN_BASE_PATH__=\"/console\";\n");
    EXPECT_EQ(js.Get("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(js.Get("Cache-Control"), "no-store");
  }
  // A lone slash normalises to an empty prefix, so the links start at the root and the script sets
  // an empty string.
  Env env("VELMORA_PLUGIN_ADMIN_BASE_PATH", "/");
  auto s = make();
  EXPECT_NE(testing::BodyOf(call(*s, "GET", "/")).find("href=\"/app.css?v="), std::string::npos);
  EXPECT_EQ(call(*s, "GET", "/runtime-config.js").body, "window.__VELMORA_ADMIN_BASE_PATH__=\"\";\n");
}

TEST_F(Console, HealthReadyAndThePanicGuard) {
  auto s = make();
  auto h = json(call(*s, "GET", "/api/health"));
  EXPECT_EQ(h["code"], 0);
  EXPECT_EQ(h["message"], "ok");
  EXPECT_EQ(h["data"]["sdk_connected"], false);
  EXPECT_EQ(h["data"]["web_panics"], 0);
  Response r = call(*s, "GET", "/api/ready");
  EXPECT_EQ(r.status, 503);
  // The exact bytes can be compared because nlohmann's default object keeps its keys sorted: code,
  // data, message.
  EXPECT_EQ(r.body, "{\"code\":503,\"message\":\"框架尚未连接\"}\n");

  // Just a boolean true counts as connected. The string "yes" reads as false and is no error.
  status_->status = {{"sdk_connected", "yes"}};
  EXPECT_EQ(json(call(*s, "GET", "/api/health"))["data"]["sdk_connected"], false);
  status_->status = {{"sdk_connected", true}};
  EXPECT_EQ(json(call(*s, "GET", "/api/health"))["data"]["sdk_connected"], true);
  r = call(*s, "GET", "/api/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"status\":\"ready\"},\"message\":\"ok\"}\n");

  // The failure must stay inside this one request: the caller gets a general message, the log gets
  // the method, path and cause, and the security headers are still set. Once the status works
  // again, the same server answers and its count of such failures is 1.
  status_->fail = true;
  r = call(*s, "GET", "/api/health");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json(r)["message"], "控制台请求发生异常，请稍后重试");
  EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
  EXPECT_NE(logText().find("msg=\"Web 请求异常，已隔离\" method=GET path=/api/health panic="), std::string::npos)
      << logText();
  status_->fail = false;
  EXPECT_EQ(json(call(*s, "GET", "/api/health"))["data"]["web_panics"], 1);
}

TEST_F(Console, HourlyVoiceNames) {
  auto s = make();
  // Static, so the bytes live on after the hook returns. The response holds a view of them, and
  // the address check below compares against this very storage.
  static constexpr std::string_view kClip = "ID3-23";
  // An empty view means that there is no clip for the hour. That is how 22.mp3 below, a
  // well-formed name, still ends in a 404.
  s->hourlyVoice = [](int hour) { return hour == 23 ? kClip : std::string_view(); };
  for (std::string name : {"23.mp3", "23"}) {
    Response r = call(*s, "GET", "/api/public/hourly-voice/" + name);
    EXPECT_EQ(r.status, 200) << name;
    // Sent from the clip's own bytes, never a copy.
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].embedded.data(), kClip.data());
    EXPECT_EQ(r.parts[0].embedded.size(), kClip.size());
    EXPECT_EQ(r.Get("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.Get("Cache-Control"), "public, max-age=31536000, immutable");
  }
  // The hour needs exactly two digits from 00 to 23, with at most one .mp3 after it. 24 is out of
  // range, 7 and 007 have the wrong length, and +7 is a spelling that a lenient number parser
  // would take.
  for (std::string name : {"24.mp3", "7.mp3", "007", "+7", "abc", "22.mp3", "23.mp3.mp3"}) {
    Response r = call(*s, "GET", "/api/public/hourly-voice/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(Console, BodyDecoding) {
  auto s = make();
  const std::string good = "{\"username\":\"admin\",\"password\":\"" + kToken + "\"}";
  struct Case {
    std::string body;
    int status;
  };
  // Field names match without regard to case, and text after the first value is ignored. An
  // undeclared field or a wrong type is refused. The last body is valid JSON; it is the 2^20
  // blanks inside the object that take it over the size limit.
  const std::vector<Case> cases = {
      {good, 200},
      {good + " trailing garbage", 200},  // only the first value counts
      {"{\"USERNAME\":\"admin\",\"password\":\"" + kToken + "\"}", 200},
      {"", 400},
      {"{", 400},
      {"[]", 400},
      {"{\"username\":\"admin\",\"password\":\"" + kToken + "\",\"extra\":1}", 400},
      {"{\"username\":1,\"password\":\"" + kToken + "\"}", 400},
      {"{\"username\":\"admin\",\"password\":\"" + kToken + "\"" + std::string(1 << 20, ' ') + "}", 400},
  };
  for (const auto& c : cases) {
    Response r = call(*s, "POST", "/api/admin/login", c.body);
    // The last body is over a megabyte, so a failure prints just its first 80 characters.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "{\"code\":400,\"message\":\"请求格式无效\"}\n");
    }
  }
  Request req;
  req.body_too_large = true;
  Response resp;
  nlohmann::json out;
  EXPECT_FALSE(Decode(req, resp, {{"a", FieldKind::String}}, out));
  EXPECT_EQ(resp.status, 400);
  req.body_too_large = false;
  // A null field is treated as absent: it passes the check for a string and doesn't appear in the
  // result, so handlers need not test for null.
  req.body = "{\"a\":null,\"n\":3}";
  EXPECT_TRUE(Decode(req, resp, {{"a", FieldKind::String}, {"n", FieldKind::Int}}, out));
  EXPECT_EQ(out, (nlohmann::json{{"n", 3}}));
  // A number with a fraction is refused for an Int field, not rounded.
  req.body = "{\"n\":3.5}";
  EXPECT_FALSE(Decode(req, resp, {{"n", FieldKind::Int}}, out));
}

TEST_F(Console, LoginTokensAndAuthorize) {
  // Has to be set before make(), and is long enough to be accepted as a second password beside the
  // admin token.
  Env pw("ZEVER_UDIZAVAVER_ADMIN_PASSWORD", "long-enough-password");
  auto s = make();
  auto login = [&](const std::string& user, const std::string& password) {
    return call(*s, "POST", "/api/admin/login",
                nlohmann::json{{"username", user}, {"password", password}}.dump());
  };
  Response r = login("admin", kToken);  // the trimmed token logs in
  ASSERT_EQ(r.status, 200);
  const nlohmann::json data = json(r)["data"];
  // 86400 seconds are 24 hours.
  EXPECT_EQ(data["expires_in"], 86400);
  EXPECT_EQ(data["persistent"], false);
  const std::string token = data["token"];
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  // Every login has a token of its own, the password's as well.
  const std::string second = json(login("admin", "long-enough-password"))["data"]["token"];
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, token);
  // Three logins fail in this test, all from one address. That is below the limit of eight, so the
  // later statuses are not changed by a lockout. Keep that in mind when adding failing cases.
  r = login("admin", "wrong");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json(r)["message"], "用户名或密码错误");
  // The wait is a value on the response and is not slept here, so checking it costs no time.
  EXPECT_EQ(r.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(login("Admin", kToken).status, 401);
  EXPECT_EQ(login("admin", " " + kToken).status, 401);  // the given password is not trimmed

  struct Case {
    Headers headers;
    int status;
    std::string message;
  };
  // The session token may stand alone or after "Bearer ", with blanks around it. The prefix is
  // case-sensitive: "bearer " and the token are taken together as one unknown session. The admin
  // token works in its own header and not as a session, and the password works in neither place.
  const std::vector<Case> cases = {
      {{}, 401, "需要登录"},
      {{{"Authorization", "Bearer "}}, 401, "需要登录"},
      {{{"Authorization", "Bearer " + token + "  "}}, 200, ""},
      {{{"Authorization", token}}, 200, ""},
      {{{"Authorization", "bearer " + token}}, 401, "会话已失效"},
      {{{"Authorization", "Bearer " + kToken}}, 401, "会话已失效"},
      {{{"Authorization", "Bearer " + std::string(64, 'a')}}, 401, "会话已失效"},
      {{{"X-Velmora-Admin-Token", " " + kToken + " "}}, 200, ""},
      {{{"X-Velmora-Admin-Token", "long-enough-password"}}, 401, "需要登录"},
  };
  for (const auto& c : cases) {
    Response p = call(*s, "GET", "/api/admin/profile", "", c.headers);
    EXPECT_EQ(p.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status != 200) {
      EXPECT_EQ(json(p)["message"], c.message);
    }
  }
  auto prof = json(call(*s, "GET", "/api/admin/profile", "", {{"Authorization", "Bearer " + token}}));
  // With a session auth_required is true; with the admin token header, checked next, it is false.
  EXPECT_EQ(prof["data"],
            (nlohmann::json{{"username", "admin"}, {"display_name", "Quorlin群管"}, {"auth_required", true}}));
  prof = json(call(*s, "GET", "/api/admin/profile", "", {{"X-Velmora-Admin-Token", kToken}}));
  EXPECT_EQ(prof["data"]["auth_required"], false);

  // Logout ends that session, and only that one.
  EXPECT_EQ(call(*s, "POST", "/api/admin/logout", "", {{"Authorization", "Bearer " + token}}).body,
            "{\"code\":0,\"data\":true,\"message\":\"ok\"}\n");
  r = call(*s, "GET", "/api/admin/profile", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json(r)["message"], "会话已失效");
  // The logout itself needs a live session, so a second one with the same token is refused.
  EXPECT_EQ(call(*s, "POST", "/api/admin/logout", "", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_EQ(call(*s, "GET", "/api/admin/profile", "", {{"Authorization", "Bearer " + second}}).status, 200);

  // Sessions live in memory: a new console (a restart, with the same admin
  // token or another) knows none of them.
  config::Config cfg;
  // Uses the same admin token on purpose, so the refusal can't come from a changed secret. The
  // token in second was accepted by the first server just before.
  auto same = Server::New(nullptr, nullptr, nullptr, nullptr, kToken, cfg);
  ASSERT_TRUE(same);
  EXPECT_EQ(call(**same, "GET", "/api/admin/profile", "", {{"Authorization", "Bearer " + second}}).status, 401);

  // No secret reaches the log.
  const std::string all = logText();
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(second), std::string::npos);
  EXPECT_EQ(all.find("long-enough-password"), std::string::npos);
}

TEST_F(Console, AdminTokenHeaderGuessesAreLimitedButNoValidCredentialIsRefused) {
  auto s = make();
  const std::string bearer =
      json(call(*s, "POST", "/api/admin/login",
                nlohmann::json{{"username", "admin"}, {"password", kToken}}.dump()))["data"]["token"];
  const Headers stale = {{"X-Velmora-Admin-Token", "stale-token"}};
  // Takes the headers by value, so the shared stale set isn't changed by the additions.
  auto with = [](Headers h, std::string name, std::string value) {
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  // A stale header beside a valid login decides nothing and is not counted
  // (in managed mode the framework's one address carries every request).
  for (int i = 0; i < 2 * LoginLimiter::kMaxFailures; ++i) {
    Response r = call(*s, "GET", "/api/admin/profile", "", with(stale, "Authorization", "Bearer " + bearer));
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.delay.count(), 0);
  }
  // Each guess has a different value, so the count must go by address and not by token.
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    Response r = call(*s, "GET", "/api/admin/profile", "", {{"X-Velmora-Admin-Token", "guess-" + std::to_string(i)}});
    ASSERT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.delay, std::chrono::milliseconds(250));
  }
  // Past the limit a further guess is refused, while every valid credential
  // of that address still passes and its login is not locked.
  Response r = call(*s, "GET", "/api/admin/profile", "", stale);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(json(r)["message"], "尝试次数过多，请稍后重试");
  EXPECT_EQ(call(*s, "GET", "/api/admin/profile", "", {{"X-Velmora-Admin-Token", kToken}}).status, 200);
  EXPECT_EQ(call(*s, "GET", "/api/admin/profile", "", with(stale, "Authorization", "Bearer " + bearer)).status, 200);
  // The header guesses above have used up their limit, and the login from the same address still
  // works.
  EXPECT_EQ(
      call(*s, "POST", "/api/admin/login", nlohmann::json{{"username", "admin"}, {"password", kToken}}.dump()).status,
      200);
  // Another address is not affected.
  Request req;
  req.method = "GET";
  req.target = "/api/admin/profile";
  req.headers = stale;
  req.remote_ip = "10.0.0.2";
  Response other;
  s->Handle(req, other);
  EXPECT_EQ(other.status, 401);
}

TEST_F(Console, FailedLoginsPastTheRateOfAllAddressesAreRefusedAtOnce) {
  auto s = make();
  // Like call(), but with the address as a parameter.
  auto login = [&](const std::string& ip, const std::string& password) {
    Request req;
    req.method = "POST";
    req.target = "/api/admin/login";
    req.body = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
    req.headers = {{"Content-Type", "application/json"}};
    req.remote_ip = ip;
    Response resp;
    s->Handle(req, resp);
    return resp;
  };
  // One guess per address, so the per-address rule never applies: a burst
  // waits the plain 250 ms, the rest are refused without a wait (a few may
  // get through as the rate allows more with time).
  int waited = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    Response r = login("127.0.1." + std::to_string(i), "guess-" + std::to_string(i));
    if (r.status == 401) {
      EXPECT_EQ(r.delay, std::chrono::milliseconds(250)) << i;
      ++waited;
    } else {
      ASSERT_EQ(r.status, 429) << i;
      EXPECT_EQ(json(r)["message"], "尝试次数过多，请稍后重试");
      EXPECT_EQ(r.delay.count(), 0) << i;
      ++refused;
    }
  }
  // The counts are bounds and not exact figures because this server runs on real time: while the
  // loop runs, the rate lets a few more through than the burst. The exact spacing is checked with
  // a fake clock in the LoginLimiter tests.
  EXPECT_GE(waited, LoginLimiter::kFailureBurst);
  EXPECT_GE(refused, 50);
  // The right password is answered at once, from any address.
  Response r = login("127.0.2.1", kToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.delay.count(), 0);
  // A refused guess still counts for its address: past eight of them, the
  // address is locked out, the others are not.
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    // Some of these may be answered 401 and some 429, depending on how much of the shared rate is
    // free, so just the success is ruled out.
    EXPECT_NE(login("127.0.3.1", "guess").status, 200);
  }
  // The lockout of an address comes before the password check: even the right one is refused
  // there, while the neighbouring address gets in.
  EXPECT_EQ(login("127.0.3.1", kToken).status, 429);
  EXPECT_EQ(login("127.0.3.2", kToken).status, 200);
}

TEST_F(Console, RebindingPagesAreRefusedByHost) {
  // Written with capitals on purpose: the case below uses the lower-case name, so the comparison
  // must ignore case.
  Env managed("VELMORA_PLUGIN_ADMIN_HOST", "Panel.Example");
  auto s = make(false);  // login off: the worst case, every API route is open
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},          {"127.0.0.1:18080", true}, {"[::1]:18080", true},
      {"localhost:18080", true},    {"LocalHost", true},       {"192.168.1.20:80", true},
      {"panel.example:443", true},  {"evil.example", false},   {"evil.example:18080", false},
      {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false}, {"", false},
      {"[::1", false},              {"localhost:x", false},    {"a:b:c", false},
      {"[evil.example]:80", false},
  };
  for (const auto& c : cases) {
    // The targets include the page, the script and an unknown path, so the check has to come
    // before routing.
    for (std::string target : {"/api/admin/profile", "/", "/runtime-config.js", "/api/admin/nonexistent"}) {
      Response r = call(*s, "GET", target, "", {{"Host", c.host}});
      if (c.ok) {
        EXPECT_EQ(r.status, 200) << c.host << " " << target;
      } else {
        EXPECT_EQ(r.status, 421) << c.host << " " << target;
        EXPECT_EQ(r.body, "421 Misdirected Request\n");
      }
    }
  }
  // Requests without a Host header do not come from a browser.
  EXPECT_EQ(call(*s, "GET", "/api/admin/profile").status, 200);
  // The configured host name is the console's own.
  config::Config cfg;
  cfg.WebAdmin.Host = "Console.Lan";
  // log_ was filled in by make() above, so this line has to come after it.
  auto named = Server::New(nullptr, nullptr, status_, log_, kToken, cfg);
  ASSERT_TRUE(named);
  EXPECT_EQ(call(**named, "GET", "/", "", {{"Host", "console.lan:8080"}}).status, 200);
  EXPECT_EQ(call(**named, "GET", "/", "", {{"Host", "evil.example:8080"}}).status, 421);
  // Probes and the files other machines fetch answer whatever the name.
  status_->status = {{"sdk_connected", true}};
  EXPECT_EQ(call(*s, "GET", "/api/health", "", {{"Host", "evil.example"}}).status, 200);
  EXPECT_EQ(call(*s, "GET", "/api/ready", "", {{"Host", "evil.example"}}).status, 200);
  // 404 and not 421: the request got past the host check and found no clip. The updates path below
  // shows the same, with no updater present.
  EXPECT_EQ(call(*s, "GET", "/api/public/hourly-voice/07.mp3", "", {{"Host", "evil.example"}}).status, 404);
  EXPECT_EQ(call(*s, "GET", "/updates/SHA256SUMS", "", {{"Host", "evil.example"}}).status, 404);
}

TEST_F(Console, CrossSiteWritesAreRefused) {
  // With the login off, the logout needs no credential, so a 403 or 415 below comes from the
  // cross-site rules alone.
  auto s = make(false);
  const std::string login = nlohmann::json{{"username", "admin"}, {"password", kToken}}.dump();
  struct Case {
    std::string method, target, body;
    Headers headers;
    int status;
  };
  const Headers host = {{"Host", "127.0.0.1:18080"}};
  auto with = [&](Headers extra) {
    Headers h = host;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::vector<Case> cases = {
      // Origin on state-changing requests must be the console's own.
      {"POST", "/api/admin/logout", "", with({{"Origin", "http://127.0.0.1:18080"}}), 200},
      {"POST", "/api/admin/logout", "", with({{"Origin", "http://evil.example"}}), 403},
      {"POST", "/api/admin/logout", "", with({{"Origin", "http://127.0.0.1:9999"}}), 403},
      {"POST", "/api/admin/logout", "", with({{"Origin", "http://localhost:18080"}}), 403},
      {"POST", "/api/admin/logout", "", with({{"Origin", "null"}}), 403},
      {"POST", "/api/admin/logout", "", with({{"Origin", "http://127.0.0.1:18080/x"}}), 403},
      {"DELETE", "/api/admin/modules/lists/items/1", "", with({{"Origin", "http://evil.example"}}), 403},
      {"PUT", "/api/admin/modules/x/settings", "{}", {{"Origin", "http://127.0.0.1"}}, 403},  // no Host to match
      {"POST", "/api/admin/logout", "", {{"Host", "localhost"}, {"Origin", "http://localhost:80"}}, 200},
      {"POST", "/api/admin/logout", "", {{"Host", "[::1]:1"}, {"Origin", "http://[::1]:1"}}, 200},
      // Reading is left to the browser's own rule.
      {"GET", "/api/admin/profile", "", with({{"Origin", "http://evil.example"}}), 200},
      // Bodies must be JSON by type: a plain form or text/plain post is refused.
      {"POST", "/api/admin/login", login, with({{"Content-Type", "text/plain"}}), 415},
      {"POST", "/api/admin/login", login, with({{"Content-Type", "application/x-www-form-urlencoded"}}), 415},
      {"POST", "/api/admin/login", login, with({{"Content-Type", "multipart/form-data; boundary=x"}}), 415},
      {"POST", "/api/admin/login", login, with({{"Content-Type", "application/jsonx"}}), 415},
      {"POST", "/api/admin/login", login, with({{"Content-Type", "application/json"}}), 200},
      {"POST", "/api/admin/login", login, with({{"Content-Type", "Application/JSON; charset=utf-8"}}), 200},
      {"POST", "/api/admin/logout", "", with({{"Content-Type", "text/plain"}}), 200},  // no body
  };
  for (const auto& c : cases) {
    Response r = call(*s, c.method, c.target, c.body, c.headers);
    // Reads the last header for the message, so each case in the table needs at least one header.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers.back().second;
    if (c.status == 403) {
      EXPECT_EQ(json(r), (nlohmann::json{{"code", 403}, {"message", "拒绝跨站请求"}}));
    } else if (c.status == 415) {
      EXPECT_EQ(json(r)["code"], 415);
    }
  }
  // A body refused for its type does not count as a failed login.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call(*s, "POST", "/api/admin/login", "{\"username\":\"x\",\"password\":\"y\"}",
                   {{"Content-Type", "text/plain"}})
                  .status,
              415);
  }
  EXPECT_EQ(call(*s, "POST", "/api/admin/login", login).status, 200);
}

TEST_F(Console, ApiAnswersAreNeverCached) {
  auto s = make();
  struct Case {
    std::string method, target;
  };
  // Covers good answers, refusals, a 404, the page sent for an unknown API path and a broken
  // escape, so the header can't be left to the single handlers.
  for (const auto& c : std::vector<Case>{{"GET", "/api/health"},
                                         {"GET", "/api/ready"},
                                         {"GET", "/api/admin/profile"},
                                         {"DELETE", "/api/admin/login"},
                                         {"GET", "/api/admin/nonexistent"},
                                         {"GET", "/api/a%zz"},
                                         {"GET", "/api/public/hourly-voice/24.mp3"}}) {
    Response r = call(*s, c.method, c.target);
    EXPECT_EQ(r.Get("Cache-Control"), "no-store") << c.target;
  }
  Response r = call(*s, "POST", "/api/admin/login", nlohmann::json{{"username", "admin"}, {"password", kToken}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
}

TEST(SessionTokens, ExpiryRevocationAndCapacity) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  // Room for three sessions, so the fourth login below already has to push one out.
  SessionTokens t(clock, 3);
  auto a = t.Issue();
  ASSERT_TRUE(a);
  // The first session is an hour older than the second, which lets the steps below end one and
  // keep the other.
  clock->Advance(std::chrono::hours(1));
  auto b = t.Issue();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(t.Valid(*a));
  EXPECT_FALSE(t.Valid(""));
  // One character short of the full 64: a prefix must not pass.
  EXPECT_FALSE(t.Valid(a->substr(0, 63)));
  // A fixed lifetime from the login.
  clock->Advance(SessionTokens::kLifetime - std::chrono::hours(1) - std::chrono::seconds(1));
  // The first session is now one second short of its lifetime and still valid. The next second
  // makes its age equal to the lifetime, and at that point it is over. The second session, an hour
  // younger, lives on.
  EXPECT_TRUE(t.Valid(*a));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(t.Valid(*a));
  EXPECT_TRUE(t.Valid(*b));
  EXPECT_EQ(t.Size(), 1u);
  t.Revoke(*b);
  EXPECT_FALSE(t.Valid(*b));
  t.Revoke(*b);  // twice is harmless
  // Full: the oldest login goes.
  std::vector<std::string> issued;
  for (int i = 0; i < 4; ++i) {
    // A second between the logins gives them different ages, so which one is the oldest is clear.
    clock->Advance(std::chrono::seconds(1));
    issued.push_back(*t.Issue());
  }
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Valid(issued[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(t.Valid(issued[i])) << i;
  // Expired sessions make room before live ones are dropped.
  clock->Advance(SessionTokens::kLifetime);
  auto c = t.Issue();
  // The last of the three reaches its lifetime exactly at this moment, so all of them go and just
  // the new session is left.
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_TRUE(t.Valid(*c));
}

TEST_F(Console, ModulesHoldTheCatalog) {
  auto s = make();
  EXPECT_EQ(s->Modules().size(), suite::Catalog().size());
}

TEST_F(Console, ShortOrEqualPasswordNeverLogsIn) {
  // The first password has nine characters and is ignored as too short, so logging in with it
  // fails. The second equals the admin token, and there the login succeeds through the token
  // itself.
  for (const std::string& pw : std::vector<std::string>{"123456789", kToken}) {
    Env env("ZEVER_UDIZAVAVER_ADMIN_PASSWORD", pw.c_str());
    auto s = make();
    Response r = call(*s, "POST", "/api/admin/login", nlohmann::json{{"username", "admin"}, {"password", pw}}.dump());
    EXPECT_EQ(r.status, pw == kToken ? 200 : 401) << pw;
  }
}

TEST_F(Console, RequireLoginOff) {
  auto s = make(false);
  auto prof = json(call(*s, "GET", "/api/admin/profile"));
  EXPECT_EQ(prof["data"]["auth_required"], false);
  // Turning the login off opens the other routes, but the login route still checks what it is
  // given.
  EXPECT_EQ(call(*s, "POST", "/api/admin/login", "{\"username\":\"admin\",\"password\":\"x\"}").status, 401);
}

TEST(LoginLimiter, LockoutAndItsEnd) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  LoginLimiter l(clock);
  // Seven failures are still allowed, the eighth locks the address.
  for (int i = 0; i < 7; ++i) l.RecordFailure("a");
  EXPECT_TRUE(l.Allowed("a"));
  l.RecordFailure("a");  // eighth
  EXPECT_FALSE(l.Allowed("a"));
  EXPECT_TRUE(l.Allowed("b"));
  clock->Advance(std::chrono::minutes(10));  // the window ends strictly after
  EXPECT_FALSE(l.Allowed("a"));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(l.Allowed("a"));
  EXPECT_EQ(l.Size(), 0u);  // the ended record went

  // A fixed window: failures later in it do not extend it.
  for (int i = 0; i < 7; ++i) l.RecordFailure("c");
  clock->Advance(std::chrono::minutes(9));
  // The eighth failure comes nine minutes after the first. The window counts from the first one,
  // so the address is free again one minute and one second later and not after another ten.
  l.RecordFailure("c");
  EXPECT_FALSE(l.Allowed("c"));
  clock->Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_TRUE(l.Allowed("c"));

  // Seven failures, then a success: the count starts again.
  for (int i = 0; i < 7; ++i) l.RecordFailure("d");
  // Without this the next failure would be the eighth and lock the address; with it, seven more
  // are allowed.
  l.Forget("d");
  for (int i = 0; i < 7; ++i) l.RecordFailure("d");
  EXPECT_TRUE(l.Allowed("d"));
}

TEST(LoginLimiter, FailuresOfAllAddressesAreRationed) {
  using std::chrono::milliseconds;
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  LoginLimiter l(clock);
  // A burst at once, then one per spacing; the refused ones take nothing.
  for (int i = 0; i < LoginLimiter::kFailureBurst; ++i) EXPECT_TRUE(l.TakeFailureAnswer()) << i;
  // A hundred refused attempts must not push the next answer further away: the checks below expect
  // it exactly one spacing after the burst.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(l.TakeFailureAnswer()) << i;
  clock->Advance(LoginLimiter::kFailureSpacing - milliseconds(1));
  EXPECT_FALSE(l.TakeFailureAnswer());
  clock->Advance(milliseconds(1));
  EXPECT_TRUE(l.TakeFailureAnswer());
  EXPECT_FALSE(l.TakeFailureAnswer());
  // A person's pace never reaches the rate.
  clock->Advance(std::chrono::seconds(10));
  // Fifty failures 300 ms apart cover 15 seconds, and each still gets its answer.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(l.TakeFailureAnswer()) << i;
    clock->Advance(milliseconds(300));
  }
  // After a quiet spell the burst is back, and no more than it.
  clock->Advance(std::chrono::minutes(10));
  // Ten quiet minutes are worth far more answers than the burst at this spacing, yet the count
  // stops at the burst, and the next one is refused.
  for (int i = 0; i < LoginLimiter::kFailureBurst; ++i) EXPECT_TRUE(l.TakeFailureAnswer()) << i;
  EXPECT_FALSE(l.TakeFailureAnswer());
}

// A body beyond a few KiB is read only for a request whose headers carry a
// valid credential, as authorize checks it; a login's never. Through the
// listener a larger one is answered without being waited for.
TEST_F(Console, LargeBodiesOnlyWithACredential) {
  auto s = make();
  const std::string bearer =
      json(call(*s, "POST", "/api/admin/login",
                nlohmann::json{{"username", "admin"}, {"password", kToken}}.dump()))["data"]["token"];
  struct Case {
    std::string target;
    Headers headers;
    size_t most;
  };
  // The credentials follow the same rules as in the login test: the prefix is case-sensitive, and
  // each kind of token counts only in its own header. The login route keeps the small limit even
  // with a valid credential, also when a query follows or the path is written with an escape, as
  // %6cogin decodes to login.
  const std::vector<Case> cases = {
      {"/api/admin/modules/x/settings", {}, kMaxLoginBodyBytes},
      {"/api/admin/modules/x/settings", {{"Authorization", "Bearer " + bearer}}, kMaxBodyBytes},
      {"/api/admin/modules/x/settings", {{"Authorization", bearer + " "}}, kMaxBodyBytes},
      {"/api/admin/modules/x/settings", {{"X-Velmora-Admin-Token", kToken}}, kMaxBodyBytes},
      {"/api/admin/modules/x/settings", {{"Authorization", "Bearer " + kToken}}, kMaxLoginBodyBytes},
      {"/api/admin/modules/x/settings", {{"Authorization", "bearer " + bearer}}, kMaxLoginBodyBytes},
      {"/api/admin/modules/x/settings", {{"X-Velmora-Admin-Token", bearer}}, kMaxLoginBodyBytes},
      {"/api/admin/login", {}, kMaxLoginBodyBytes},
      {"/api/admin/login?next=1", {{"X-Velmora-Admin-Token", kToken}}, kMaxLoginBodyBytes},
      {"/api/admin/%6cogin", {{"Authorization", "Bearer " + bearer}}, kMaxLoginBodyBytes},
  };
  for (const auto& c : cases) {
    // Only the method, target and headers are filled in, because the limit has to be known before
    // the body is read.
    Request head;
    head.method = "PUT";
    head.target = c.target;
    head.headers = c.headers;
    EXPECT_EQ(s->BodyLimit(head), c.most) << c.target << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  auto open = make(false);  // without the login every route but the login's is open
  Request head;
  head.target = "/api/admin/modules/x/settings";
  EXPECT_EQ(open->BodyLimit(head), kMaxBodyBytes);
  head.target = "/api/admin/login";
  EXPECT_EQ(open->BodyLimit(head), kMaxLoginBodyBytes);

  // From here on the test goes through a real socket, since the listener is what decides whether
  // to wait for a body.
  ASSERT_TRUE(s->Start());
  for (const std::string& line : {"POST /api/admin/login", "PUT /api/admin/modules/x/settings"}) {
    // The body is announced and never sent: the answer comes anyway.
    const std::string a =
        testing::request(s->BoundPort(), line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                             "Content-Length: " + std::to_string(kMaxLoginBodyBytes + 1) + "\r\n\r\n");
    // The login refuses the announced size, one byte over its limit, as a bad request; the
    // settings route refuses the missing credential first. Searching backwards from position 0
    // makes this a test of how the answer begins.
    EXPECT_EQ(a.rfind(line.starts_with("POST") ? "HTTP/1.1 400" : "HTTP/1.1 401", 0), 0u) << a;
    // The announced body was not read, so the connection can't carry another request and has to be
    // closed.
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::seconds(5)));
}

TEST(LoginLimiter, TableIsBounded) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  LoginLimiter l(clock, 100);
  for (int i = 0; i < 8; ++i) l.RecordFailure("victim");
  for (int i = 0; i < 10000; ++i) {
    clock->Advance(std::chrono::milliseconds(1));
    l.RecordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(l.Size(), 100u);
}

}  // namespace
}  // namespace webadmin
