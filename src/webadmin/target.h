// Parsing of the raw request target. Routing decisions are taken on what the
// client sent, before any cleaning: a dot segment, written plainly or
// percent-encoded, never reaches a handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webadmin {

struct Target {
  enum class Verdict { Ok, BadRequest, NotFound };
  Verdict verdict = Verdict::Ok;
  std::string path;                   // decoded, begins with "/"
  std::vector<std::string> segments;  // decoded path segments ("/a//b/" gives a, "", b, "")
  std::string query;                  // raw, without "?"
};

// Origin form ("/p?q") and absolute form ("http://h/p?q") are accepted.
// BadRequest: empty, no leading slash, a control byte or blank, a broken
// percent escape. NotFound: a "." or ".." segment (also encoded) or an
// encoded NUL.
Target ParseTarget(std::string_view raw);

// Lexical cleaning: repeated slashes collapse, "." goes, ".." removes the
// element before it (never above the root), no trailing slash; always begins
// with "/".
std::string CleanPath(std::string_view path);

}  // namespace webadmin
