// The one range and conditional-request responder of the console's file
// routes (UI files and release files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webadmin/http.h"

namespace webadmin {

// "Mon, 02 Jan 2006 15:04:05 GMT" of a Unix time in seconds.
std::string FormatHTTPDate(int64_t unix_seconds);
// Reads the three date forms of HTTP/1.1; nothing when unreadable.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct RangeSpec {
  enum class Kind { Ignore, Unsatisfiable, Ranges };
  Kind kind = Kind::Ignore;
  std::vector<ByteRange> ranges;
};

// Reads a Range header against a body of size bytes. A header that is not a
// well-formed "bytes=" list, that names more than 64 ranges or more bytes in
// total than the body holds, is ignored (the whole body is served).
// Unsatisfiable: well-formed but no range overlaps the body.
RangeSpec ParseRange(std::string_view header, uint64_t size);

// The body to serve: text, bytes embedded in the program (served without a
// copy), or an open file of that size.
struct Content {
  std::string text;
  std::string_view embedded;
  std::shared_ptr<FileBody> file;
  uint64_t size = 0;
  std::optional<int64_t> modified;  // Unix seconds, when known
  std::string content_type;
};

// Answers GET and HEAD for the content: Last-Modified, Accept-Ranges,
// If-Unmodified-Since (412), If-Modified-Since (304), If-Range on the
// modification time, single ranges (206), multiple ranges
// (multipart/byteranges) and 416 with "bytes */size".
void ServeContent(const Request& req, Response& resp, const Content& content);

// The release files offered to other installations, from dir (the
// "releases" directory beside config.json): a fixed list of names, regular
// files only, never through a link; anything else is the plain 404.
void ServeReleaseFile(const std::filesystem::path& dir, const Request& req, Response& resp);

// The Content-Type of a file name by its extension ("" when unknown).
std::string_view ContentTypeByName(std::string_view name);

}  // namespace webadmin
