/*
 * Checks the console's request handling from the raw target to the bytes of the answer. Tables of
 * inputs and expected results cover target parsing, route matching, Range headers and HTTP dates,
 * and two loops feed random strings to the parsers and check rules that hold whatever comes back.
 * The router test matches on the segments that ParseTarget returns, so it covers the two together.
 * The serving tests skip the router: they call the responders with a hand-made Request and join
 * the answer with bodyOf before comparing.
 */
#include "webadmin/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "webadmin/router.h"
#include "webadmin/target.h"

namespace webadmin {
namespace {

namespace fs = std::filesystem;

// Escapes are decoded before dot segments are judged, so "%2e%2e" is refused just like "..", and a
// decoded zero byte gives NotFound too. A cut or non-hex escape, a space or a relative target such
// as "x/y" gives BadRequest. The path is compared only for Ok.
TEST(Target, DecisionsOnTheRawTarget) {
  struct Case {
    std::string raw;
    Target::Verdict verdict;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/", Target::Verdict::Ok, "/"},
      {"/api/health?x=1", Target::Verdict::Ok, "/api/health"},
      {"/updates/SHA%32%35", Target::Verdict::Ok, "/updates/SHA25"},
      {"/a%2Fb/c", Target::Verdict::Ok, "/a/b/c"},  // one segment "a/b"
      {"/api/admin/profile/", Target::Verdict::Ok, "/api/admin/profile/"},
      {"http://h:1/api/ready", Target::Verdict::Ok, "/api/ready"},
      {"/updates/%2e%2e/config.json", Target::Verdict::NotFound, ""},
      {"/updates/%2E%2e", Target::Verdict::NotFound, ""},
      {"/updates/../x", Target::Verdict::NotFound, ""},
      {"/./x", Target::Verdict::NotFound, ""},
      {"/x/%2e", Target::Verdict::NotFound, ""},
      {"/x%00", Target::Verdict::NotFound, ""},
      {"", Target::Verdict::BadRequest, ""},
      {"*", Target::Verdict::BadRequest, ""},
      {"x/y", Target::Verdict::BadRequest, ""},
      {"/a%", Target::Verdict::BadRequest, ""},
      {"/a%4", Target::Verdict::BadRequest, ""},
      {"/a%zz", Target::Verdict::BadRequest, ""},
      {"/a b", Target::Verdict::BadRequest, ""},
  };
  for (const auto& c : cases) {
    Target t = ParseTarget(c.raw);
    EXPECT_EQ(t.verdict, c.verdict) << c.raw;
    if (c.verdict == Target::Verdict::Ok) {
      EXPECT_EQ(t.path, c.path) << c.raw;
    }
  }
  // The joined path reads the same for "/a%2Fb/c" and "/a/b/c"; only the segments show that "a/b"
  // was one. Match is given the segments, so an encoded slash cannot add a path level.
  EXPECT_EQ(ParseTarget("/a%2Fb/c").segments, (std::vector<std::string>{"a/b", "c"}));
  // A closing slash leaves an empty last segment, which must not fill a wildcard: the router test
  // sends "/api/admin/modules/" to "ui".
  EXPECT_EQ(ParseTarget("/x/").segments, (std::vector<std::string>{"x", ""}));
}

TEST(Target, CleanPath) {
  EXPECT_EQ(CleanPath("/a//b/"), "/a/b");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("//"), "/");
}

// A GET route also answers HEAD. A path whose method has no route of its own falls through to the
// catch-all, which has an empty method and "/": DELETE on a module ends at "ui".
TEST(Router, MostSpecificPatternWins) {
  Router r;
  std::string hit;
  // Each handler writes its name into hit, which shows the route taken. The name is captured by
  // value because the parameter is gone once mark returns.
  auto mark = [&](std::string name) { return [&hit, name](Request&, Response&) { hit = name; }; };
  r.Handle("POST", "/api/admin/modules/{module}/items", mark("items"));
  r.Handle("POST", "/api/admin/modules/inactive-members/execute", mark("execute"));
  r.Handle("GET", "/api/admin/modules/{module}", mark("module"));
  r.Handle("POST", "/api/admin/services/{id}/connect", mark("connect"));
  r.Handle("POST", "/api/admin/services/pause", mark("pause"));
  r.Handle("GET", "/api/admin/modules/menu-management/items/{id}/default", mark("default"));
  r.Handle("", "/", mark("ui"));
  struct Case {
    std::string method, path, want, param;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/admin/modules/inactive-members/execute", "execute", ""},
      {"POST", "/api/admin/modules/x/items", "items", "x"},
      {"HEAD", "/api/admin/modules/x", "module", "x"},
      {"GET", "/api/admin/modules/", "ui", ""},  // empty wildcard segment
      {"DELETE", "/api/admin/modules/x", "ui", ""},
      {"POST", "/api/admin/services/pause", "pause", ""},
      {"POST", "/api/admin/services/a/connect", "connect", ""},
      {"GET", "/api/admin/modules/menu-management/items/7/default", "default", ""},
      {"GET", "/anything/else", "ui", ""},
  };
  for (const auto& c : cases) {
    Request req;
    Response resp;
    Target t = ParseTarget(c.path);
    const Handler* h = r.Match(c.method, t.segments, req.params);
    ASSERT_NE(h, nullptr) << c.path;
    (*h)(req, resp);
    EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
    if (!c.param.empty()) {
      EXPECT_EQ(req.Param("module"), c.param);
    }
  }
}

TEST(Range, Parse) {
  using K = RangeSpec::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  };
  // A missing end runs to the last byte, and a suffix counts back from the end: "-10" of 1000
  // starts at 1000 - 10 = 990. An end past the body is cut, so 990-5000 keeps bytes 990 to 999,
  // length 10. "-0" asks for no bytes and is unsatisfiable, while 99999999999999999999 does not
  // fit in 64 bits, so that header is ignored.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, K::Ranges, {{0, 100}}},
      {"bytes=900-", 1000, K::Ranges, {{900, 100}}},
      {"bytes=-10", 1000, K::Ranges, {{990, 10}}},
      {"bytes=-5000", 1000, K::Ranges, {{0, 1000}}},
      {"bytes=990-5000", 1000, K::Ranges, {{990, 10}}},
      {"bytes=0-0, 5-9", 1000, K::Ranges, {{0, 1}, {5, 5}}},
      {"BYTES=1-1", 10, K::Ranges, {{1, 1}}},
      {"bytes=1000-", 1000, K::Unsatisfiable, {}},
      {"bytes=5000-6000", 1000, K::Unsatisfiable, {}},
      {"bytes=-0", 1000, K::Unsatisfiable, {}},
      {"bytes=0-", 0, K::Unsatisfiable, {}},
      {"bytes=abc", 1000, K::Ignore, {}},
      {"bytes=5-1", 1000, K::Ignore, {}},
      {"items=0-1", 1000, K::Ignore, {}},
      {"bytes=", 1000, K::Ignore, {}},
      {"bytes=--1", 1000, K::Ignore, {}},
      {"bytes=99999999999999999999-", 1000, K::Ignore, {}},
      {"bytes=0-999,0-999", 1000, K::Ignore, {}},  // more than the body
  };
  for (const auto& c : cases) {
    RangeSpec r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (r.kind != K::Ranges) continue;
    ASSERT_EQ(r.ranges.size(), c.ranges.size()) << c.header;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.ranges[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(r.ranges[i].length, c.ranges[i].second) << c.header;
    }
  }
  // Builds 65 ranges of one byte each. They add up to 65 bytes, far below 100000, so it is not the
  // limit on total bytes that gets this header ignored.
  std::string many = "bytes=";
  for (int i = 0; i < 65; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  EXPECT_EQ(ParseRange(many, 100000).kind, K::Ignore);
}

// Whatever the header, ranges stay inside the body and add up to at most its
// size.
TEST(Range, PropertyRandomHeaders) {
  std::mt19937 rng(7);
  const std::string alphabet = "bytes=-,0123456789 ";
  for (int i = 0; i < 20000; ++i) {
    // About three in four headers get the right prefix, so that the random text after it is read
    // as a range list and not refused at once.
    std::string h = (rng() % 4 != 0) ? "bytes=" : "";
    const int n = static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) h.push_back(alphabet[rng() % alphabet.size()]);
    const uint64_t size = rng() % 3 == 0 ? 0 : rng() % 5000;
    RangeSpec r = ParseRange(h, size);
    uint64_t total = 0;
    for (const auto& b : r.ranges) {
      ASSERT_GT(b.length, 0u) << h;
      ASSERT_LE(b.start + b.length, size) << h;
      total += b.length;
    }
    if (r.kind == RangeSpec::Kind::Ranges) {
      ASSERT_FALSE(r.ranges.empty());
      ASSERT_LE(total, size) << h;
    }
  }
}

TEST(Target, PropertyRandomTargets) {
  std::mt19937 rng(11);
  // Holds the characters of "%2e", "%2E" and "%00", so encoded dots and zero bytes can turn up.
  // The space after \x01 ends that escape and is itself one of the characters.
  const std::string alphabet = "/.%2eE0aFf?#x\x01 ";
  for (int i = 0; i < 20000; ++i) {
    std::string raw = rng() % 5 == 0 ? "" : "/";
    const int n = static_cast<int>(rng() % 20);
    for (int j = 0; j < n; ++j) raw.push_back(alphabet[rng() % alphabet.size()]);
    Target t = ParseTarget(raw);
    if (t.verdict != Target::Verdict::Ok) continue;
    ASSERT_EQ(t.path.front(), '/') << raw;
    for (const auto& s : t.segments) {
      ASSERT_NE(s, ".") << raw;
      ASSERT_NE(s, "..") << raw;
      ASSERT_EQ(s.find('\0'), std::string::npos) << raw;
    }
  }
}

// The three forms name the same second and must give one number: the two-digit year 94 is read as
// 1994, and the last form, which has no zone, as GMT. Text after a complete date makes it
// unreadable.
TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

// Joins the body and then the parts in order. pread takes a file part at its own offset and leaves
// the descriptor's position alone. A short read is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
std::string bodyOf(const Response& r) {
  std::string out = r.body;
  for (const auto& p : r.parts) {
    if (!p.file) {
      out += p.text;
      continue;
    }
    std::string buf(p.length, '\0');
    EXPECT_EQ(::pread(p.file->fd(), buf.data(), buf.size(), static_cast<off_t>(p.offset)),
              static_cast<ssize_t>(buf.size()));
    out += buf;
  }
  return out;
}

Request get(std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

TEST(ServeContent, RangesAndConditions) {
  Content c;
  c.text = "0123456789";
  c.size = c.text.size();
  c.modified = 784111777;
  c.content_type = "text/plain; charset=utf-8";
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // If-Modified-Since gives 304 when it equals the modification time or is later, and an
  // unreadable date is passed over. If-Range has to equal that time: an earlier date or an entity
  // tag turns the range request into a full 200.
  const std::vector<Case> cases = {
      {{}, 200, "0123456789"},
      {{{"Range", "bytes=2-4"}}, 206, "234"},
      {{{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=x"}}, 200, "0123456789"},
      {{{"If-Modified-Since", lm}}, 304, ""},
      {{{"If-Modified-Since", later}}, 304, ""},
      {{{"If-Modified-Since", earlier}}, 200, "0123456789"},
      {{{"If-Modified-Since", "garbage"}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", earlier}}, 412, ""},
      {{{"If-Unmodified-Since", lm}}, 200, "0123456789"},
      {{{"Range", "bytes=0-0"}, {"If-Range", lm}}, 206, "0"},
      {{{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200, "0123456789"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"etag\""}}, 200, "0123456789"},
  };
  for (const auto& k : cases) {
    Request req = get(k.headers);
    Response resp;
    ServeContent(req, resp, c);
    EXPECT_EQ(resp.status, k.status) << (k.headers.empty() ? "" : k.headers[0].second);
    EXPECT_EQ(bodyOf(resp), k.body) << (k.headers.empty() ? "" : k.headers[0].second);
  }
  Request req = get({{"Range", "bytes=20-"}});
  Response resp;
  ServeContent(req, resp, c);
  EXPECT_EQ(resp.Get("Content-Range"), "bytes */10");

  req = get({{"Range", "bytes=0-1,8-"}});
  resp = Response();
  ServeContent(req, resp, c);
  EXPECT_EQ(resp.status, 206);
  std::string type(resp.Get("Content-Type").value_or(""));
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  // Takes all that follows the first "=", so the boundary has to be the last thing in the header.
  // The assertion above makes sure the "=" is there.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(bodyOf(resp), "\r\n--" + boundary +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                              "\r\n--" + boundary +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89" +
                              "\r\n--" + boundary + "--\r\n");
}

// Gives each test a fresh directory named after the process id, so test processes running side by
// side do not share files. SetUp first removes what an earlier run may have left.
class ReleaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv-releases-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "SHA256SUMS") << "abc  file\n";
    std::ofstream(dir_ / "zever-udizavaver-windows-amd64.exe") << std::string(300, 'x');
    std::ofstream(dir_ / "outside") << "secret";
    // The link's target exists, and so does the directory made below, so a 404 for either name
    // cannot come from a missing file.
    fs::create_symlink(dir_ / "outside", dir_ / "update-manifest.json");
    fs::create_directories(dir_ / "zever-udizavaver-linux-amd64");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Fills params["file"] by hand in place of the router, so names such as "../outside" reach
  // ServeReleaseFile as written.
  Response serve(std::string method, std::string file, std::vector<std::pair<std::string, std::string>> h = {}) {
    Request req = get(std::move(h));
    req.method = std::move(method);
    req.params["file"] = std::move(file);
    Response resp;
    ServeReleaseFile(dir_, req, resp);
    return resp;
  }
  fs::path dir_;
};

TEST_F(ReleaseFiles, FixedNamesRegularFilesOnly) {
  Response r = serve("GET", "SHA256SUMS");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), "abc  file\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.Get("Content-Disposition"));
  EXPECT_TRUE(r.Get("Last-Modified"));

  // Spaces around the name do not count, and Content-Disposition carries the name without them.
  // The range takes 100 of the file's 300 bytes.
  r = serve("GET", " zever-udizavaver-windows-amd64.exe ", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(bodyOf(r), std::string(100, 'x'));
  EXPECT_EQ(r.Get("Content-Disposition"), "attachment; filename=\"zever-udizavaver-windows-amd64.exe\"");
  EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");

  // Each refusal has to look the same, so the answer does not tell an unlisted name from a link, a
  // directory, a missing file or a wrong method. "sha256sums" shows that case counts.
  for (auto [method, name] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "sha256sums"},
           {"GET", "outside"},
           {"GET", "update-manifest.json"},          // a link
           {"GET", "zever-udizavaver-linux-amd64"},  // a directory
           {"GET", "quorlin-group-manager-linux-arm64.tar.gz"},  // missing
           {"POST", "SHA256SUMS"},
           {"GET", "../outside"},
       }) {
    r = serve(method, name);
    EXPECT_EQ(r.status, 404) << method << " " << name;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace webadmin
