/*
 * Turns UTF-8 byte strings into code points and back, and builds trimming, splitting, case mapping
 * and comparison on top of that. Code past the ASCII shortcuts reads through decodeAt, whose size
 * is at least 1 even for a bad byte, so a loop that advances by it ends on malformed input too.
 * Lower case comes from three constant tables searched by lowerRune, and foldRune puts the
 * exceptions needed for comparison in front of it. Functions that return views point into the
 * caller's bytes, which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>
#include <array>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// An invalid byte and a genuine U+FFFD in the text carry the same c. The valid flag tells them
// apart, as does size: 1 for the bad byte, 3 for the encoded character.
struct Rune {
  char32_t c;
  size_t size;
  bool valid;
};

// One code point at s[i] under Go's rules: an invalid or truncated sequence,
// a surrogate or an overlong form decodes as U+FFFD of one byte.
inline Rune decodeAt(std::string_view s, size_t i) {
  // The caller must ensure i < s.size(), because p[0] is read without a check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  // Tests k < n before touching p[k], so a sequence cut off by the end of the string fails here
  // instead of reading past it. The narrower lo and hi serve second bytes with a restricted range.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  // Starts at C2 because C0 and C1 could only spell values below 0x80, which must take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would give a value under 0x800, an overlong form; after ED
    // one above 9F would give a surrogate, as ED A0 80 would be U+D800. A normal case: E4 B8 AD
    // gives 0x4000 | 0xE00 | 0x2D = U+4E2D.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
              true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more to reach U+10000, and F4 stops at 8F because F4 8F BF BF is already
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                    ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
              4, true};
    }
  }
  return {kReplacement, 1, false};
}

// Simple lower-case mapping. Ranges where upper and lower case alternate
// (even code point upper, the next one lower, or the other way round).
struct AltRange {
  char32_t first, last;  // inclusive; `first` is an upper-case letter
};
// Parity is counted from first, not from zero, so a range may begin on an odd code point such as
// 0x0139. A new range must begin on an upper-case letter, or its pairs would map the wrong way.
constexpr std::array<AltRange, 16> kAlternating{{
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177},
    {0x0179, 0x017E}, {0x0370, 0x0373}, {0x0376, 0x0377}, {0x03D8, 0x03EF},
    {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F},
    {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF}, {0x2C80, 0x2CE3}, {0xA640, 0xA66D},
}};

// Ranges shifted by a constant offset.
struct ShiftRange {
  char32_t first, last;
  int32_t delta;
};
// Gaps are deliberate boundaries: 0x00D7, the multiplication sign, lies between the first two
// ranges and must stay unchanged.
constexpr std::array<ShiftRange, 17> kShifted{{
    {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32}, {0x0388, 0x038A, 37}, {0x038E, 0x038F, 63},
    {0x0391, 0x03A1, 32}, {0x03A3, 0x03AB, 32}, {0x03FD, 0x03FF, -130}, {0x0400, 0x040F, 80},
    {0x0410, 0x042F, 32}, {0x0531, 0x0556, 48}, {0x10A0, 0x10C5, 7264}, {0x1F08, 0x1F0F, -8},
    {0x2160, 0x216F, 16}, {0x24B6, 0x24CF, 26}, {0x2C00, 0x2C2F, 48}, {0xFF21, 0xFF3A, 32},
    {0x1F18, 0x1F1D, -8},
}};

struct Single {
  char32_t from, to;
};
constexpr std::array<Single, 16> kSingles{{
    {0x0130, 0x0069}, {0x0178, 0x00FF}, {0x037F, 0x03F3}, {0x0386, 0x03AC},
    {0x038C, 0x03CC}, {0x03CF, 0x03D7}, {0x03F4, 0x03B8}, {0x03F7, 0x03F8},
    {0x03F9, 0x03F2}, {0x03FA, 0x03FB}, {0x04C0, 0x04CF}, {0x1E9E, 0x00DF},
    {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5}, {0x2183, 0x2184},
}};

// Searches the tables in turn and returns c itself when none has it, so letters already in lower
// case and scripts without case pass through.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < 0xC0) return c;
  for (const auto& r : kShifted) {
    // Goes through a signed type because some deltas are negative: 0x1F08 with -8 gives 0x1F00.
    if (c >= r.first && c <= r.last) return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
  }
  for (const auto& r : kAlternating) {
    if (c >= r.first && c <= r.last) {
      return ((c - r.first) % 2 == 0) ? c + 1 : c;
    }
  }
  for (const auto& s : kSingles) {
    if (s.from == c) return s.to;
  }
  return c;
}

// Case folding for EqualFold: lower case, plus the letters whose lower case
// differs but which fold together with another letter.
char32_t foldRune(char32_t c) {
  // Apart from the first case, these are letters lowerRune would leave alone, sent to the form
  // their relatives reach through it. Capital sigma U+03A3 lowers to U+03C3, so final sigma must
  // be sent there too for the two to match.
  switch (c) {
    case 0x0130: return c;       // dotted capital I folds with nothing
    case 0x00B5: return 0x03BC;  // micro sign and mu
    case 0x017F: return 's';     // long s
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1E9B: return 0x1E61;
    case 0x1FBE: return 0x03B9;
    default: return lowerRune(c);
  }
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeAt(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Copies whole valid runs at a time instead of single characters. For "a", FF, "b" it appends "a"
// and the replacement on reaching FF, restarts the run at "b", and appends that after the loop.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;  // beginning of the pending valid run
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeAt(s, i);
    if (r.valid) {
      i += r.size;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append("\xEF\xBF\xBD");
    // Moves on by one byte, not by the length the lead byte promised, so a cut-off E4 B8 yields
    // two replacements and a valid character right after a bad byte survives.
    ++i;
    start = i;
  }
  out.append(s.substr(start));
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeAt(s, begin);
    if (!r.valid || !IsUnicodeSpace(r.c)) break;
    begin += r.size;
  }
  // If the first loop consumed everything, begin equals end here, the second loop is skipped and
  // the result is empty.
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx, so going back over them finds the lead byte. The
    // limit of 4 is the longest encoding and keeps a long run of stray continuation bytes from
    // being scanned again and again.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decodeAt(s, start);
    // The decoded character must end exactly at end. In E3 80 80 80 the lead byte decodes as a
    // three-byte space, but a stray fourth byte follows it, so trimming stops and that byte is
    // kept.
    if (!r.valid || start + r.size != end || !IsUnicodeSpace(r.c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeAt(s, i).size;
  }
  return n;
}

// Cuts between code points, so a valid multi-byte character is not split: two code points of a
// Chinese string are 6 bytes. An n beyond the length returns all of s.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeAt(s, i).size;
  }
  return s.substr(0, i);
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this capacity suffices for the whole loop.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeAt(s, i);
    out.push_back(r.c);
    i += r.size;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the
  // appended bytes valid and lets the last branch assume at most 21 bits. U+1F600 becomes F0 9F 98
  // 80.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The result can differ in length from the input: the Kelvin sign U+212A shrinks from three bytes
// to "k", while an invalid byte grows to the three of U+FFFD. Byte offsets into s therefore don't
// carry over.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    Rune r = decodeAt(s, i);
    AppendUTF8(out, r.valid ? lowerRune(r.c) : kReplacement);
    i += r.size;
  }
  return out;
}

// Walks both strings with separate indexes because equal letters may differ in byte length, as "K"
// and U+212A do. Comparing lengths first would be wrong for that reason.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decodeAt(a, i);
    Rune rb = decodeAt(b, j);
    i += ra.size;
    j += rb.size;
    if (ra.c == rb.c) continue;
    if (foldRune(ra.c) != foldRune(rb.c)) return false;
  }
  // One string may run out first: "ab" matches the start of "abc" but leaves j short of the end.
  return i == a.size() && j == b.size();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise start is the first byte of the current one. This
  // is how runs of spaces yield no empty fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeAt(s, i);
    bool space = r.valid && IsUnicodeSpace(r.c);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// With a separator, k matches give k + 1 parts, so an empty s gives one empty part. With an empty
// separator, an empty s gives no parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Go splits into single code points (an invalid byte alone).
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeAt(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every code point and at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeAt(s, i).size;
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Resumes after the match and doesn't search the inserted text, so a `to` that contains `from`
    // can't loop: "aaa" with "aa" to "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The unsigned value matters: where char is signed, a byte such as 0xAB would be negative and
    // index before kDigits.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
