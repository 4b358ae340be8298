/*
 * Reads JSON text through nlohmann under a nesting limit and writes JSON into a string with Go's
 * escaping and number forms. ParseJSON repairs bad UTF-8 and unpaired surrogate escapes before it
 * parses, while ParseFirstJSONValue takes the text as it comes and ignores what follows the first
 * value. JsonWriter either streams values, tracking open brackets on a stack, or walks a whole
 * tree; both ways share one buffer and one error, which is reported by Finish. The two nesting
 * checks measure depth without recursion, and ReadLooseInteger reads an integer from a number or a
 * string.
 */
#include "base/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace base {
namespace {

// nlohmann's DOM builder behind a depth check: a document nesting deeper than
// max_depth stops the parse at the first bracket too many, before anything
// that walks the value recursively (copies, dumps, our writers) sees it.
class DepthLimitedSax {
 public:
  using json = nlohmann::json;
  DepthLimitedSax(json& out, int max_depth, bool allow_exceptions)
      : dom_(out, allow_exceptions), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  // enter comes first, so the builder never sees a bracket beyond the limit; returning false makes
  // sax_parse stop. With max_depth 2, the third bracket of "[[[" ends the parse.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    // Gives back the level taken by enter, so siblings do not add up: "[[],[]]" reaches depth 2,
    // not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A builder made with exceptions allowed throws from here; otherwise it marks itself as errored
  // and the parse returns false. The two parse functions below rely on one behaviour each.
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

Error tooDeepError(int max_depth) {
  return Error("json: exceeded max depth " + std::to_string(max_depth), ErrorKind::Corrupt);
}

// Bytes that the string encoder copies as they are: printable ASCII other
// than the quote, the backslash and the HTML-sensitive < > &.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    // 0x7F is included and is copied as it is. Bytes from 0x80 up stay false, which sends them to
    // the UTF-8 check in AppendJSONString.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
  }
};
constexpr SafeTable kSafe;

constexpr char kHex[] = "0123456789abcdef";

// Whether all eight bytes at p are in kSafe (a word-at-a-time test).
inline bool allSafe8(const unsigned char* p) {
  uint64_t x;
  // memcpy because p may have any alignment.
  std::memcpy(&x, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // A zero byte borrows and gets its high bit set, 0x00 - 0x01 = 0xFF, and ~y leaves out bytes
  // whose high bit was set before. A borrow can also mark the next byte up, but only if a lower
  // byte really was zero, so the yes or no answer stays exact.
  auto hasZero = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
  auto hasByte = [&](unsigned char c) { return hasZero(x ^ (kOnes * c)); };
  // The terms cover bytes from 0x80 up, bytes below 0x20 and the five characters excluded from
  // kSafe. The two tests must agree, or the fast path would copy a byte that needs an escape.
  uint64_t bad = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | hasByte('"') |
                 hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&');
  return bad == 0;
}

// Length of the valid UTF-8 sequence at p (n bytes available), 0 if invalid.
inline size_t validSequence(const unsigned char* p, size_t n) {
  // p[0] is read without a check, so n must be at least 1.
  const unsigned char b0 = p[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  // The length test comes first, so callers may ask about a position past the end and get -1.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigitValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool mayHoldSurrogateEscape(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

// Go's decoder reads an unpaired surrogate escape as U+FFFD where nlohmann
// refuses the whole text; rewrite those escapes to "\ufffd" first.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    // Ordinary characters are copied singly, and so is a backslash at the very end, which has no
    // partner.
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    int unit = escapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out.append("\\ufffd");
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append("\\ufffd");
      i += 6;
    } else {
      out.append(text.substr(i, 2));  // the rest of a \u escape is copied as it comes
      i += 2;
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, int max_depth) {
  // text may come to point into cleaned or unpaired, so both must live until the parse is over.
  std::string cleaned;
  if (!IsValidUTF8(text)) {
    cleaned = SanitizeUTF8(text);
    text = cleaned;
  }
  std::string unpaired;
  if (mayHoldSurrogateEscape(text)) {
    unpaired = replaceLoneSurrogates(text);
    text = unpaired;
  }
  nlohmann::json value;
  DepthLimitedSax sax(value, max_depth, true);
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) {
      // A refused bracket makes sax_parse return false without an exception, whereas syntax errors
      // reach the handler below.
      if (sax.too_deep()) return Fail(tooDeepError(max_depth));
      return Fail("json: parse error", ErrorKind::Corrupt);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), ErrorKind::Corrupt);
  }
  return value;
}

Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, int max_depth) {
  nlohmann::json value;
  DepthLimitedSax sax(value, max_depth, false);
  bool ok = false;
  try {
    // The final false turns off the check for the end of input, so "{\"a\":1} tail" yields the
    // object.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorKind::Corrupt);
  }
  // A refused bracket also leaves ok false, so this test must come before the general one to keep
  // its own message.
  if (sax.too_deep()) return Fail(tooDeepError(max_depth));
  if (!ok || sax.is_errored()) return Fail("json: parse error", ErrorKind::Corrupt);
  return value;
}

bool JSONNestingExceeds(std::string_view text, int max_depth) {
  // No more opening brackets than the bound cannot nest deeper: a count the
  // compiler vectorises ("[" and "{" differ only in bit 0x20), in blocks
  // small enough for byte counters. Enough for nearly every frame.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t opens = 0;
  for (size_t at = 0; at < n && opens <= static_cast<size_t>(max_depth);) {
    // A block of 255 bytes adds at most 255, the most a uint8_t can hold.
    const size_t end = std::min(n, at + 255);
    uint8_t block = 0;
    for (; at < end; ++at) block += static_cast<uint8_t>((p[at] | 0x20) == '{');
    opens += block;
  }
  // Brackets inside strings were counted too, so the count can be too high but not too low. Only a
  // count above the limit needs the exact scan below.
  if (opens <= static_cast<size_t>(max_depth)) return false;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > max_depth) return true;
        break;
      // The kind of bracket is not compared; this scan measures depth and does not validate the
      // text.
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

bool JSONValueNestingExceeds(const nlohmann::json& v, int max_depth) {
  // Iterative: the value may be far deeper than the stack allows to recurse.
  std::vector<std::pair<const nlohmann::json*, int>> pending;
  // Scalars count as depth 0 and the outermost container as 1, as in DepthLimitedSax.
  if (v.is_structured()) pending.emplace_back(&v, 1);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return true;
    for (const auto& child : *node) {
      // Children are pushed as pointers into v, so nothing is copied. Scalars are left out because
      // they cannot deepen the nesting.
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Bytes that need no change are not copied one by one: start marks the beginning of the pending
// run, and i moves ahead. Each branch that writes a replacement must first append the run up to i
// and then set start behind the replaced bytes, or text would be lost or doubled.
void AppendJSONString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    // Skip eight plain bytes at a time.
    while (i + 8 <= n && allSafe8(p + i)) i += 8;
    // The steps of eight can land exactly on the end, where p[i] must not be read.
    if (i >= n) break;
    const unsigned char b = p[i];
    if (kSafe.safe[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      size_t len = validSequence(p + i, n - i);
      // The length is tested first, which ensures that p[i + 1] and p[i + 2] exist.
      if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        // A valid sequence simply joins the pending run.
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      // Only one byte is skipped, so each bad byte gets its own replacement: a cut-off E2 82 gives
      // two.
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        // Other control bytes and < > & as \u00XX.
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

JsonWriter::JsonWriter(int indent) : indent_(indent < 0 ? 0 : indent) {}

void JsonWriter::newline() {
  out_.push_back('\n');
  // The width follows the number of open levels: two levels at indent 2 give four spaces.
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // Key has already written the comma, the line break and the colon for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level has no separator. Nothing here stops a second one from following the
  // first directly.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  assert(!top.object && "a value inside an object needs a key");
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) newline();
}

void JsonWriter::open(char bracket, bool object) {
  // Must run before the push, because the comma and the indent belong to the enclosing level.
  beforeValue();
  out_.push_back(bracket);
  stack_.push_back({object, true});
}

void JsonWriter::close(char bracket, [[maybe_unused]] bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !after_key_);
  bool empty = stack_.back().empty;
  // Popping first puts the closing bracket at the indent of the parent. An empty container gets no
  // line break and stays "[]" or "{}".
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::BeginObject() {
  open('{', true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  close('}', true);
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[', false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']', false);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // A key is allowed only directly inside an object and not straight after another key. This is an
  // assert, so builds with NDEBUG do not check it.
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) newline();
  AppendJSONString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJSONString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  appendUint(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    // The first error is kept; later ones do not replace it.
    if (error_.empty()) error_ = "json: unsupported value: " + FormatFloatV(v);
    out_.append("null");  // keeps the text well formed; Finish fails anyway
    return *this;
  }
  AppendJSONNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  beforeValue();
  // The number of open levels is passed as the starting depth, so a tree placed inside streamed
  // output lines up with its surroundings.
  writeTree(v, stack_.size());
  return *this;
}

// The free-form value at nesting depth `depth`, written without the stack of
// the streaming interface: this is the hot path for whole documents.
void JsonWriter::writeTree(const nlohmann::json& v, size_t depth) {
  using T = nlohmann::json::value_t;
  const size_t step = static_cast<size_t>(indent_);
  auto newlineAt = [&](size_t d) {
    out_.push_back('\n');
    out_.append(d * step, ' ');
  };
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out_.append("null");
      return;
    case T::boolean:
      out_.append(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      appendInt(out_, v.get<int64_t>());
      return;
    // Unsigned values have their own case so that numbers above the int64_t maximum keep their
    // digits.
    case T::number_unsigned:
      appendUint(out_, v.get<uint64_t>());
      return;
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        if (error_.empty()) error_ = "json: unsupported value: " + FormatFloatV(d);
        out_.append("null");
        return;
      }
      AppendJSONNumber(out_, d);
      return;
    }
    case T::string:
      AppendJSONString(out_, v.get_ref<const std::string&>());
      return;
    case T::array: {
      const auto& items = v.get_ref<const nlohmann::json::array_t&>();
      out_.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out_.push_back(',');
        first = false;
        if (step) newlineAt(depth + 1);
        // One call per level, so stack use grows with the nesting of the value.
        // JSONValueNestingExceeds can measure a value beforehand without recursion.
        writeTree(item, depth + 1);
      }
      // first is still true for an empty array, which is then written as "[]" even with an indent.
      if (!first && step) newlineAt(depth);
      out_.push_back(']');
      return;
    }
    case T::object: {
      // std::map: keys already in byte order.
      const auto& members = v.get_ref<const nlohmann::json::object_t&>();
      out_.push_back('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out_.push_back(',');
        first = false;
        if (step) newlineAt(depth + 1);
        AppendJSONString(out_, key);
        out_.append(step ? ": " : ":");
        writeTree(item, depth + 1);
      }
      if (!first && step) newlineAt(depth);
      out_.push_back('}');
      return;
    }
    case T::binary:
      if (error_.empty()) error_ = "json: unsupported type: binary";
      out_.append("null");
      return;
  }
}

JsonWriter& JsonWriter::Raw(std::string_view json_text) {
  beforeValue();
  // The text is neither checked nor indented again, so the caller must pass exactly one
  // well-formed value.
  out_.append(json_text);
  return *this;
}

Result<std::string> JsonWriter::Finish(bool trailing_newline) {
  // A recorded error is returned before the assert, so it is reported even if brackets are still
  // open.
  if (!error_.empty()) return Fail(error_, ErrorKind::InvalidArgument);
  assert(stack_.empty() && !after_key_);
  if (trailing_newline) out_.push_back('\n');
  // The buffer is moved out, so this must be the last call on the writer.
  return std::move(out_);
}

Result<std::string> WriteJSON(const nlohmann::json& v, int indent, bool trailing_newline) {
  JsonWriter w(indent);
  w.Value(v);
  return w.Finish(trailing_newline);
}

// The first part of the result is the value, the second tells whether it is exactly what the input
// held. Anything that cannot be read gives zero and false.
LooseInteger ReadLooseInteger(const nlohmann::json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // nlohmann's is_number_integer is true for unsigned values too, so this test must come first;
  // otherwise a value above kMax would be read as int64_t without the clamp.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return {kMax, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v.is_number_integer()) return {v.get<int64_t>(), true};
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.5 has a fraction, so it is reported as inexact. A double of 2^63 is one above kMax, so it
    // is inexact too, while -2^63 equals kMin and can be exact.
    const auto w = WholeFromDouble(d, {.min = kMin, .max = kMax, .clamp = true});
    if (!w) return {0, false};
    // Exact only without a fraction and inside [-2^63, 2^63).
    return {*w, std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63};
  }
  if (!v.is_string()) return {0, false};
  const std::string_view s = TrimSpace(v.get_ref<const std::string&>());
  const auto n = ReadWholeText(s, {.plus = true});
  if (n) return {*n, true};
  // When the reader reports a range error, the sign picks the limit: kMin after a minus, kMax
  // otherwise, and both count as inexact.
  if (n.error() == WholeTextError::kRange) return {s.front() == '-' ? kMin : kMax, false};
  return {0, false};
}

}  // namespace base
