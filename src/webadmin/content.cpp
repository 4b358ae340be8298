/*
 * Turns a request and a block of content into a full, partial, conditional or error HTTP response,
 * and picks which release files may be served. ServeReleaseFile matches the requested name against
 * a fixed table, opens the file and passes it as a Content to ServeContent. ServeContent checks
 * the date preconditions first, then lets ParseRange decide between 200, 206 and 416. Body bytes
 * are described as BodyPart slices, so a file is passed on by offset and length and not read here.
 * Apart from a random generator kept per thread, calls share no changing state.
 */
#include "webadmin/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <random>

#include "base/numbers.h"
#include "base/text.h"

namespace webadmin {

// Uses gmtime_r, which fills a local tm, so concurrent calls do not share a buffer. For example, 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return std::string(buf, n);
}

// Tries each format in turn and accepts one only if it consumes the whole text, so trailing
// characters make it fail. The copy into a std::string supplies the terminating null that strptime
// needs.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  // IMF-fixdate, RFC 850, asctime.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    tm g{};
    const char* end = strptime(s.c_str(), fmt, &g);
    // timegm reads the fields as UTC; mktime would shift the result by the server's local zone.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&g));
  }
  return std::nullopt;
}

namespace {

// The largest 19-digit number is below 2^64, so the length limit rules out overflow before any
// digit is read.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.size() > 19) return std::nullopt;
  return base::ReadDigits(s);
}

constexpr size_t kMaxRanges = 64;

}  // namespace

// Malformed input returns the default RangeSpec, the same value ServeContent holds when there is
// no Range header, so the whole body is sent. A well-formed header whose elements all miss the
// body gives Unsatisfiable instead.
RangeSpec ParseRange(std::string_view header, uint64_t size) {
  RangeSpec ignore;
  std::string_view h = base::TrimSpace(header);
  if (h.size() < 6 || !base::EqualFold(h.substr(0, 6), "bytes=")) return ignore;
  h.remove_prefix(6);
  RangeSpec out;
  bool any_spec = false;
  // Sums the lengths after clamping, counting overlaps twice. With size 100, "0-59,40-99" adds up
  // to 120, so the header is ignored.
  uint64_t total = 0;
  size_t pos = 0;
  // The bound includes h.size() so that the empty element after a trailing comma is visited too;
  // the last pass sets pos to h.size() + 1 and ends the loop.
  while (pos <= h.size()) {
    size_t comma = h.find(',', pos);
    if (comma == std::string_view::npos) comma = h.size();
    std::string_view spec = base::TrimSpace(h.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;  // empty list elements are allowed
    any_spec = true;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return ignore;
    std::string_view a = base::TrimSpace(spec.substr(0, dash));
    std::string_view b = base::TrimSpace(spec.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
      // Suffix: the last b bytes.
      auto n = parseNumber(b);
      if (!n) return ignore;
      if (*n == 0 || size == 0) continue;  // unsatisfiable element
      // With size 100, "-30" gives start 70 and length 30, while "-500" is cut to the whole body.
      // The clamp keeps the subtraction below from wrapping.
      uint64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
    } else {
      auto first = parseNumber(a);
      if (!first) return ignore;
      uint64_t last = 0;
      if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
      } else {
        auto l = parseNumber(b);
        if (!l || *l < *first) return ignore;
        // An end past the body is cut to the last byte: with size 100, "90-200" becomes 90 to 99,
        // length 10.
        last = std::min(*l, size == 0 ? 0 : size - 1);
      }
      // Must come before the length is computed: for "150-" with size 100, last is 99 and the
      // unsigned subtraction would wrap.
      if (*first >= size) continue;  // unsatisfiable element
      r.start = *first;
      r.length = last - *first + 1;
    }
    // Only satisfiable ranges count towards the limit; one more than kMaxRanges drops the whole
    // header, not just the extra range.
    if (out.ranges.size() >= kMaxRanges) return ignore;
    total += r.length;
    out.ranges.push_back(r);
  }
  if (!any_spec) return ignore;
  if (out.ranges.empty()) {
    out.kind = RangeSpec::Kind::Unsatisfiable;
    return out;
  }
  // Asking for more than the whole body is not worth honouring.
  if (total > size) return ignore;
  out.kind = RangeSpec::Kind::Ranges;
  return out;
}

namespace {

// Picks the source in a fixed order: file, then embedded, then text. The substr calls throw if
// start lies past the end, so content.size must agree with the data that is really there.
BodyPart slice(const Content& c, uint64_t start, uint64_t length) {
  BodyPart p;
  if (c.file) {
    p.file = c.file;
    p.offset = start;
    p.length = length;
  } else if (!c.embedded.empty()) {
    p.embedded = c.embedded.substr(start, length);
  } else {
    p.text = c.text.substr(start, length);
  }
  return p;
}

std::string randomBoundary() {
  // Seeded once per thread, so threads need no lock to draw from it.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(kHex[rng() % 16]);
  return out;
}

}  // namespace

// The order matters: a 412 or 304 returns before any range is looked at. Headers the caller has
// already set stay in place unless they are removed or replaced here.
void ServeContent(const Request& req, Response& resp, const Content& content) {
  // A missing, zero or negative time counts as unknown: no date precondition is tested, no
  // Last-Modified is sent, and an If-Range header always disables the range.
  const int64_t mod_time = content.modified.value_or(0);
  const bool mod = mod_time > 0;
  // Preconditions on the modification time, whole seconds.
  if (mod) {
    if (auto ius = req.Header("If-Unmodified-Since"); ius && !req.Header("If-Match")) {
      if (auto t = ParseHTTPDate(base::TrimSpace(*ius)); t && mod_time > *t) {
        resp.status = 412;
        resp.body.clear();
        resp.parts.clear();
        return;
      }
    }
    if (auto ims = req.Header("If-Modified-Since"); ims && !req.Header("If-None-Match")) {
      if (auto t = ParseHTTPDate(base::TrimSpace(*ims)); t && mod_time <= *t) {
        resp.Del("Content-Type");
        resp.Del("Content-Length");
        resp.Set("Last-Modified", FormatHTTPDate(mod_time));
        resp.status = 304;
        resp.body.clear();
        resp.parts.clear();
        return;
      }
    }
  }
  // A type already set by the caller wins over content_type.
  if (!content.content_type.empty() && !resp.Get("Content-Type")) resp.Set("Content-Type", content.content_type);
  if (mod) resp.Set("Last-Modified", FormatHTTPDate(mod_time));
  resp.Set("Accept-Ranges", "bytes");

  RangeSpec spec;
  if (auto range = req.Header("Range"); range && (req.method == "GET" || req.IsHead())) {
    bool use = true;
    if (auto ifr = req.Header("If-Range")) {
      // Only a date that equals the modification time keeps the range.
      auto t = ParseHTTPDate(base::TrimSpace(*ifr));
      use = mod && t && *t == mod_time;
    }
    if (use) spec = ParseRange(*range, content.size);
  }
  resp.body.clear();
  resp.parts.clear();
  switch (spec.kind) {
    case RangeSpec::Kind::Ignore:
      resp.status = 200;
      resp.parts.push_back(slice(content, 0, content.size));
      break;
    case RangeSpec::Kind::Unsatisfiable:
      resp.status = 416;
      resp.Set("Content-Range", "bytes */" + std::to_string(content.size));
      resp.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "invalid range: failed to overlap\n";
      break;
    case RangeSpec::Kind::Ranges:
      resp.status = 206;
      if (spec.ranges.size() == 1) {
        const auto& r = spec.ranges[0];
        resp.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                      "/" + std::to_string(content.size));
        resp.parts.push_back(slice(content, r.start, r.length));
      } else {
        const std::string boundary = randomBoundary();
        // Taken before Content-Type is overwritten with the multipart type, because each part must
        // carry the type of the content itself.
        std::string type = content.content_type.empty() ? std::string(resp.Get("Content-Type").value_or(""))
                                                        : content.content_type;
        resp.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        std::vector<BodyPart> parts;
        for (const auto& r : spec.ranges) {
          std::string head_text = "\r\n--" + boundary + "\r\n";
          if (!type.empty()) head_text += "Content-Type: " + type + "\r\n";
          head_text += "Content-Range: bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(content.size) + "\r\n\r\n";
          // Each range adds two parts, a text header and then its slice, so two ranges plus the
          // closing boundary make five parts.
          parts.push_back(BodyPart{std::move(head_text), nullptr, 0, 0, {}});
          parts.push_back(slice(content, r.start, r.length));
        }
        std::string tail = "\r\n--" + boundary + "--\r\n";
        parts.push_back(BodyPart{std::move(tail), nullptr, 0, 0, {}});
        resp.parts = std::move(parts);
      }
      break;
  }
}

std::string_view ContentTypeByName(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory, so "v1.2/readme" has no extension and
  // yields an empty view.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = base::AsciiLower(name.substr(dot));
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

// The path is built from the table's own name, never from the request text, so a request can only
// select one of the listed files. Every refusal gives the same NotFound answer.
void ServeReleaseFile(const std::filesystem::path& dir, const Request& req, Response& resp) {
  struct Served {
    std::string_view name, type;
    bool attachment;
  };
  static constexpr Served kServed[] = {
      {"SHA256SUMS", "text/plain; charset=utf-8", false},
      {"update-manifest.json", "application/json; charset=utf-8", false},
      {"zever-udizavaver-linux-amd64", "application/octet-stream", true},
      {"zever-udizavaver-windows-amd64.exe", "application/octet-stream", true},
      {"quorlin-group-manager-windows-amd64.zip", "application/octet-stream", true},
      {"quorlin-group-manager-linux-amd64.tar.gz", "application/octet-stream", true},
      {"quorlin-group-manager-linux-arm64.tar.gz", "application/octet-stream", true},
  };
  if (req.method != "GET" && req.method != "HEAD") return NotFound(resp);
  const std::string_view name = base::TrimSpace(req.Param("file"));
  const Served* served = nullptr;
  for (const auto& s : kServed) {
    if (s.name == name) served = &s;
  }
  if (served == nullptr) return NotFound(resp);
  const std::string path = (dir / std::string(served->name)).string();
  // O_NOFOLLOW refuses a link; the stat of the open file refuses anything but
  // a regular file, so what is checked is what is served.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return NotFound(resp);
  // The descriptor goes to the FileBody before the checks, so the returns below do not close it
  // themselves. O_NONBLOCK above keeps open from waiting on a FIFO, which S_ISREG then rejects.
  auto file = std::make_shared<FileBody>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(resp);
  resp.Set("Content-Type", served->type);
  if (served->attachment) resp.Set("Content-Disposition", "attachment; filename=\"" + std::string(served->name) + "\"");
  resp.Set("Cache-Control", "no-store");
  resp.Set("X-Content-Type-Options", "nosniff");
  Content c;
  c.file = std::move(file);
  c.size = static_cast<uint64_t>(st.st_size);
  c.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Repeats the header set above because ServeContent labels the parts of a multipart answer from
  // this field.
  c.content_type = std::string(served->type);
  ServeContent(req, resp, c);
}

}  // namespace webadmin
