// The console page and its files through the whole request chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "staticFile.h"
#include "webadmin/routes_ui.h"
#include "webadmin/server.h"
#include "webadmin/testing_http.h"

namespace webadmin {
namespace {

// Runs requests against a real Server built without store, secrets or status provider. Start is
// not called, so no socket is opened and each test enters through Handle, as the HTTP server's
// callback does.
class ConsoleUI : public ::testing::Test {
 protected:
  // The variable belongs to the whole process: left set, it would give the next test's server a
  // base path too.
  void TearDown() override { ::unsetenv("VELMORA_PLUGIN_ADMIN_BASE_PATH"); }
  // The variable must be set before Server::New, which reads it once and keeps the normalised
  // result. A null base_path leaves the environment as it is.
  std::shared_ptr<Server> make(const char* base_path = nullptr) {
    if (base_path) ::setenv("VELMORA_PLUGIN_ADMIN_BASE_PATH", base_path, 1);
    config::Config cfg;
    cfg.WebAdmin.Host = "127.0.0.1";
    cfg.WebAdmin.Port = 0;
    auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
    // 32 characters pass the minimum of 24 that New demands of the token when the console is
    // enabled.
    auto s = Server::New(nullptr, nullptr, nullptr, log, std::string(32, 'k'), cfg);
    EXPECT_TRUE(s);
    return *s;
  }
  // Sends no Host header unless the test adds one; sameSiteRequest lets such requests pass, so
  // these tests need no console host name.
  static Response call(Server& s, std::string method, std::string target, Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.remote_ip = "127.0.0.1";
    Response resp;
    s.Handle(req, resp);
    return resp;
  }
  // The page and the files are sent as body parts rather than in resp.body, so a test that looked
  // at resp.body alone would miss them.
  static std::string bodyOf(const Response& r) { return testing::BodyOf(r); }
  // The document type must stand at offset 0: a page that merely contains it further on does not
  // count.
  static bool isPage(const Response& r) {
    return r.status == 200 && r.Get("Content-Type") == "text/html; charset=utf-8" &&
           bodyOf(r).find("<!doctype html>") == 0;
  }
};

// fileName refuses a name with a slash, so an embedded file whose name held one could not be
// fetched.
TEST_F(ConsoleUI, TheSetIsFlatAndHoldsThePageItsScriptsSheetsAndImages) {
  std::set<std::string> names;
  for (const auto& f : ui::staticFileAll()) {
    EXPECT_EQ(std::string(f.name).find('/'), std::string::npos) << f.name;
    // An empty index.html would be answered with 500 by ServeConsoleUI.
    EXPECT_FALSE(f.data.empty()) << f.name;
    names.emplace(f.name);
  }
  for (const char* want : {"index.html", "app.js", "fa-icons.js", "app.css", "dark.css", "account.css", "overview.css",
                           "plugin-home.css", "pellux-theme.css", "anime-console.css", "ui-refresh.css",
                           "gm-logo.svg", "ai-assistant-v1.png"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
}

TEST_F(ConsoleUI, EveryFileIsServedWithItsContentTypeAndNoStore) {
  auto s = make();
  const std::pair<const char*, const char*> types[] = {
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},                 {".png", "image/png"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& f : ui::staticFileAll()) {
    const std::string name(f.name);
    // The query must not take part in the file lookup, since the page's own references carry one.
    Response r = call(*s, "GET", "/" + name + "?v=1");
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.Get("Cache-Control"), "no-store") << name;
    bool typed = false;
    for (auto [ext, type] : types) {
      if (name.ends_with(ext)) {
        EXPECT_EQ(r.Get("Content-Type"), type) << name;
        typed = true;
      }
    }
    // Fails when a file with a new extension is embedded, so that its content type gets added to
    // the table above.
    EXPECT_TRUE(typed) << "no known type for " << name;
    // The page is the one file that differs from its embedded bytes, because the version mark in
    // it is replaced before sending.
    if (name != "index.html") {
      EXPECT_EQ(bodyOf(r), f.data) << name;
    }
  }
  Response head = call(*s, "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(ConsoleUI, UnknownNamesAndPathTricksGetThePageNeverAFile) {
  auto s = make();
  // Names outside the flat set, separators sent encoded, backslashes.
  for (std::string target :
       {"/", "/index.html", "/nothing.js", "/sub/app.js", "/api/admin/nonexistent", "/%2Fapp.js", "/x%2F..%2Fapp.js",
        "/x%2f..%2fapp.js", "/..%5Capp.js", "/app.js%2F", "/ui/app.js", "/routes_ui.cpp", "/CMakeLists.txt",
        "/etc/passwd", "//app.js/x"}) {
    // The raw target is what catches cases such as /app.js%2F: an encoded separator sends the page
    // whatever name is left after decoding and cleaning.
    Response r = call(*s, "GET", target);
    EXPECT_TRUE(isPage(r)) << target << " " << r.status;
  }
  // Dot segments, plain or encoded, never reach the route.
  for (std::string target : {"/../app.js", "/%2e%2e/app.js", "/x/../../app.js", "/./app.js"}) {
    Response r = call(*s, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    // The catch-all route takes any method, so it is ServeConsoleUI that turns these away, even
    // for a file that exists.
    Response r = call(*s, method, "/app.js");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(ConsoleUI, ThePageCarriesTheVersionQueryAndTheBasePath) {
  const std::string v = std::string(ConsoleUIVersion());
  // The build must define GM_UI_VERSION; the fallback "dev" fails here.
  EXPECT_TRUE(v.starts_with("1.01-")) << v;
  {
    auto s = make();
    Response r = call(*s, "GET", "/");
    EXPECT_EQ(bodyOf(r).find("__GM_UI_VERSION__"), std::string::npos);
    EXPECT_NE(bodyOf(r).find("href=\"/app.css?v=" + v + "\""), std::string::npos) << bodyOf(r);
    EXPECT_NE(bodyOf(r).find("src=\"/app.js?v=" + v + "\""), std::string::npos);
  }
  // Given without a leading and with a trailing slash on purpose: it must be normalised to
  // /console before it is put into the references.
  auto s = make("console/");
  Response r = call(*s, "GET", "/index.html");
  for (const char* ref : {"href=\"/console/app.css?v=", "href=\"/console/ui-refresh.css?v=",
                          "src=\"/console/runtime-config.js\"", "src=\"/console/fa-icons.js", "src=\"/console/app.js",
                          "src=\"/console/gm-logo.svg"}) {
    EXPECT_NE(bodyOf(r).find(ref), std::string::npos) << ref;
  }
  // No reference may keep its old root: behind a base path it would point outside the console.
  EXPECT_EQ(bodyOf(r).find("href=\"/app"), std::string::npos);
  EXPECT_EQ(bodyOf(r).find("src=\"/app"), std::string::npos);
}

TEST_F(ConsoleUI, ScriptsHoldNoInlineHandlersOrEval) {
  // The console's policy admits scripts only from itself: the page must
  // work without inline script or handlers.
  std::string page(ui::staticFile("index.html"));
  // The bare <script> tag stands for inline code; scripts loaded with a src attribute do not match
  // it.
  for (const char* bad : {" onclick=", " onload=", " onerror=", " onsubmit=", "javascript:", "<script>"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad;
  }
  std::string app(ui::staticFile("app.js"));
  // These either run text as code or parse text as markup, which would let data shown by the
  // console turn into elements.
  for (const char* bad : {"eval(", "new Function", ".innerHTML", "insertAdjacentHTML", "document.write"}) {
    EXPECT_EQ(app.find(bad), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace webadmin
