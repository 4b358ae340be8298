// JSON reading and the byte-exact writer every owned file and outgoing frame
// uses. The writer produces what Go's encoding/json produces: members in the
// order written (free-form objects in byte order of their keys), "<" ">" "&"
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD,
// numbers in encoding/json form, and two-blank indentation when asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// The deepest nesting of arrays and objects read from outside (console
// request bodies, framework frames). Deeper input is refused while it is
// read: everything that later walks a value recursively relies on it.
inline constexpr int kMaxJSONDepth = 64;
// Files the program writes hold such values a few levels down (a stored row,
// a spooled event), so their readers allow more.
inline constexpr int kMaxFileJSONDepth = 2 * kMaxJSONDepth;

// Parses text, replacing invalid UTF-8 with U+FFFD first (never fails for
// that). Errors are Corrupt with nlohmann's position text, or "json:
// exceeded max depth N" for nesting deeper than max_depth.
Result<nlohmann::json> ParseJSON(std::string_view text, int max_depth = kMaxJSONDepth);

// The first JSON value of text, what follows it unread (as a stream decoder
// reads one value), nesting at most max_depth. Text must be valid UTF-8;
// lone surrogate escapes are refused. Errors are Corrupt.
Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, int max_depth = kMaxJSONDepth);

// Whether text nests arrays and objects deeper than max_depth, brackets
// inside strings not counted; text need not be valid JSON. Costs one
// vectorised pass when text holds no more opening brackets than max_depth.
bool JSONNestingExceeds(std::string_view text, int max_depth = kMaxJSONDepth);
// The same for a value (a scalar has depth 0), without recursion.
bool JSONValueNestingExceeds(const nlohmann::json& v, int max_depth = kMaxJSONDepth);

// Streaming writer. Not thread-safe. Misuse (a value without a key inside an
// object) is a programming error caught by assertions. A non-finite double
// makes the writer fail: ok() turns false and Finish() returns the error.
class JsonWriter {
 public:
  // indent 0: compact ("{"a":1}"); otherwise that many blanks per level and
  // a blank after each colon, like json.MarshalIndent(v, "", "  ").
  explicit JsonWriter(int indent = 0);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);  // encoding/json float form
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A free-form value; objects come out with keys in byte order.
  JsonWriter& Value(const nlohmann::json& v);
  // Text that is already valid JSON, copied as it stands (compact only).
  JsonWriter& Raw(std::string_view json_text);

  bool ok() const { return error_.empty(); }
  // The text (plus "\n" when trailing_newline); fails after a non-finite number.
  Result<std::string> Finish(bool trailing_newline = false);

 private:
  void beforeValue();
  void open(char bracket, bool object);
  void close(char bracket, bool object);
  void newline();
  void writeTree(const nlohmann::json& v, size_t depth);
  std::string out_;
  int indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string error_;
};

// One-shot helpers over JsonWriter::Value.
Result<std::string> WriteJSON(const nlohmann::json& v, int indent = 0, bool trailing_newline = false);
// Appends the Go-escaped, quoted form of s.
void AppendJSONString(std::string& out, std::string_view s);

// A whole number read from a loose stored value (a setting or row field that
// may hold a number or its text), the one rule for every such reader:
//  - an integer as it is (unsigned above the int64 range: the maximum, invalid);
//  - a double truncated toward zero, valid when it had no fraction and fits;
//  - a text trimmed of Unicode White_Space, an optional sign and base-10
//    digits ("3001", " -5 "), out of range: the nearest limit, invalid;
//  - anything else (null, bool, other text, object, array) 0, invalid.
struct LooseInteger {
  int64_t value = 0;
  bool valid = false;
};
LooseInteger ReadLooseInteger(const nlohmann::json& v);

}  // namespace base
