/*
 * Splits a raw HTTP request target into a decoded path, its decoded segments and an undecoded
 * query, or returns a verdict that refuses it. Splitting at slashes comes before percent-decoding,
 * so an encoded slash stays inside its segment. A separate helper tidies a path purely as text.
 */
#include "webadmin/target.h"

#include "base/text.h"

namespace webadmin {

namespace {

// Decodes one segment; false on a broken escape.
bool decodeSegment(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both hex digits must exist: "%4" fails here, while "%41" goes on and gives 4 * 16 + 1 = 65,
    // "A".
    if (i + 2 >= raw.size()) return false;
    int hi = base::HexDigitValue(raw[i + 1]);
    int lo = base::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

Target ParseTarget(std::string_view raw) {
  Target t;
  auto bad = [&](Target::Verdict v) {
    Target r;
    r.verdict = v;
    return r;
  };
  // unsigned char keeps bytes from 0x80 up out of the control range.
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7f) return bad(Target::Verdict::BadRequest);
  }
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (raw.size() >= scheme.size()) {
      bool match = true;
      for (size_t i = 0; i < scheme.size(); ++i) {
        char c = raw[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) match = false;
      }
      if (match) {
        raw.remove_prefix(scheme.size());
        size_t slash = raw.find_first_of("/?#");
        raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
        if (!raw.empty() && raw[0] != '/') return bad(Target::Verdict::BadRequest);
        break;
      }
    }
  }
  if (raw.empty() || raw[0] != '/') return bad(Target::Verdict::BadRequest);
  // The fragment goes first, so a "?" after "#" starts no query.
  size_t frag = raw.find('#');
  if (frag != std::string_view::npos) raw = raw.substr(0, frag);
  std::string_view path = raw;
  size_t q = raw.find('?');
  if (q != std::string_view::npos) {
    t.query.assign(raw.substr(q + 1));
    path = raw.substr(0, q);
  }
  std::string seg;
  size_t pos = 1;
  t.path = "/";
  // Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment.
  for (;;) {
    size_t end = path.find('/', pos);
    std::string_view rawseg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!decodeSegment(rawseg, seg)) return bad(Target::Verdict::BadRequest);
    // Tested after decoding, so "%2e%2e" is refused like "..".
    if (seg == "." || seg == ".." || seg.find('\0') != std::string::npos) return bad(Target::Verdict::NotFound);
    if (t.segments.size() > 0) t.path.push_back('/');
    t.path.append(seg);
    t.segments.push_back(seg);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return t;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(pos, end - pos);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      // At the root, ".." has no effect; "/a/b/../c" becomes "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(e);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace webadmin
