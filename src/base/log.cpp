/*
 * Turns a level, a message and attributes into one text line and hands it to a sink. Logger::Log
 * first drops records below the minimum level, then builds the whole line with formatLine and
 * takes the mutex just for the sink call. Message, keys and values all go through appendValue,
 * which calls GoQuote when LogValueNeedsQuoting says so. Both decode multi-byte text with
 * decodeRune, so they agree on what is invalid UTF-8. Values are text by then, as the LogAttr
 * constructors render them.
 */
#include "base/log.h"

#include <cstdio>

#include "base/format.h"

namespace base {

namespace {

// Also a legal code point that text may hold in three bytes: only a width of 1 marks a decoding
// failure.
constexpr char32_t kRuneError = 0xFFFD;

// One code point at s[i]; invalid or truncated sequences give
// (U+FFFD, 1) the way Go's utf8.DecodeRuneInString does.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Needs i < s.size(). Without the cast, a signed char such as 0xE4 would be negative and pass
  // for ASCII below.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + n > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Six payload bits a step: E4 B8 AD starts with r = 0x4, then becomes 0x138, then 0x4E2D.
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800. ED A0 80 gives the
  // surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

// Unicode White_Space (Go's unicode.IsSpace).
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's unicode.IsPrint for the characters a log line meets: control and
// format characters, separators other than the ASCII blank, private use,
// surrogates and non-characters cannot be printed.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == ' ') return true;
  // The blank has to be accepted before this test, which would reject it.
  if (isSpaceRune(r)) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // The mask ignores the plane, so the last two code points of each plane match: 0x1FFFE & 0xFFFE
  // is 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& f : kFormat) {
    if (r >= f.lo && r <= f.hi) return false;
  }
  return true;
}

// Writes exactly that many digits, highest first and zero-padded: 0x85 with 4 digits gives 0085.
// Higher bits of v are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

void appendValue(std::string& out, std::string_view v) {
  if (LogValueNeedsQuoting(v)) {
    out.append(GoQuote(v));
  } else {
    out.append(v);
  }
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached when the level equals no enumerator, which a cast can produce.
  return "INFO";
}

// The view carries its own length and need not end in NUL, hence fwrite. Flushing each line keeps
// it from waiting in the stdio buffer if the process dies.
void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Stops at the first character that forces quotes. A backslash is not one of them, so a\b stays
// bare, yet GoQuote doubles it once something else in the text forces quotes.
bool LogValueNeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(v, i);
    // The width is not checked here, so a genuine U+FFFD is quoted just like an invalid byte.
    if (r == kRuneError || isSpaceRune(r) || !isPrintRune(r)) return true;
    i += size;
  }
  return false;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = decodeRune(s, i);
    // Both conditions are needed: a genuine U+FFFD has width 3 and is copied as text further down,
    // while a bad byte is escaped by its own value, 0xFF as \xff.
    if (width == 1 && r == kRuneError) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
          } else {
            out.append("\\U");
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// Folds ASCII letters only, whatever the locale, and trims nothing: " warn" with its leading blank
// is Info.
LogLevel ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// ---- attributes ----

LogAttr::LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
// Null becomes the empty string, which is logged as "". Without this overload a string literal
// would pick the bool one, a built-in conversion that beats the one to string_view.
LogAttr::LogAttr(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
LogAttr::LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
LogAttr::LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
// Each integer type has its own overload, since an argument without an exact match or promotion
// would be ambiguous.
LogAttr::LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
LogAttr::LogAttr(std::string_view k, double v) : key(k), value(FormatFloatV(v)) {}
LogAttr::LogAttr(std::string_view k, Nanos v) : key(k), value(FormatDuration(v)) {}
LogAttr::LogAttr(std::string_view k, const base::Error& v) : key(k), value(v.message()) {}

// ---- logger ----

Logger::Logger(LogLevel min_level, std::shared_ptr<const Clock> clock)
    : Logger(min_level, LogSink(writeStdout), std::move(clock)) {}

// A null clock is replaced here, so Log can use clock_ unchecked. An empty sink is kept, and Log
// tests for it.
Logger::Logger(LogLevel min_level, LogSink sink, std::shared_ptr<const Clock> clock)
    : min_level_(min_level), sink_(std::move(sink)), clock_(clock ? std::move(clock) : DefaultClock()) {}

namespace {

// Takes a pointer range so that both Log overloads share it. Attributes keep their order and
// duplicate keys are all written; an empty range ends the line after the message.
std::string formatLine(SystemTime now, LogLevel level, std::string_view msg, const LogAttr* begin,
                       const LogAttr* end) {
  std::string line;
  // An estimate to spare reallocations; a longer line still grows as needed.
  line.reserve(64 + msg.size() + static_cast<size_t>(end - begin) * 24);
  line.append("time=");
  line.append(FormatRFC3339(now, true));
  line.append(" level=");
  line.append(levelName(level));
  line.append(" msg=");
  appendValue(line, msg);
  for (const LogAttr* a = begin; a != end; ++a) {
    line.push_back(' ');
    appendValue(line, a->key);
    line.push_back('=');
    appendValue(line, a->value);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  std::string line = formatLine(clock_->Now(), level, msg, attrs.begin(), attrs.end());
  // The time was read before this lock, so lines from different threads may reach the sink
  // slightly out of time order. The sink runs under mu_, which is not recursive, so it must not
  // log to this same Logger.
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) {
  if (!Enabled(level)) return;
  std::string line = formatLine(clock_->Now(), level, msg, attrs.data(), attrs.data() + attrs.size());
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

// Acts on stdout whatever sink the logger has.
void Logger::Flush() { std::fflush(stdout); }

LoggerPtr DiscardLogger() {
  // 1 << 20 lies far above Error (8), so Log returns for the named levels before it formats
  // anything.
  return std::make_shared<Logger>(static_cast<LogLevel>(1 << 20), LogSink([](std::string_view) {}));
}

}  // namespace base
