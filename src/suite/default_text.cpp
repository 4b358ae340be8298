/*
 * Splits the built-in texts into headers and key lines, and decodes stored values into display
 * text. decodeLegacyMenuResponse runs its passes over the whole value in a fixed order: the
 * program's own escapes, HTML references through UnescapeHTML, the line-break marker, backslash
 * escapes, then trimming. Each pass reads the output of the one before, so changing the order
 * changes results. The parser and decoders return strings of their own, while the three accessors
 * at the end return views of the embedded data.
 */
#include "suite/default_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/text.h"

namespace suite {
namespace internal {
// Defined in the table generated next to the embedded files.
std::string_view embeddedDefaultText(std::string_view file_name);
}  // namespace internal

namespace {

// ASCII only and independent of the locale; bytes above 0x7F, such as those of Chinese text, end
// an entity name.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Code points 0x80-0x9F in a numeric reference mean Windows-1252, as browsers
// (and HTML5) read them.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct NamedEntity {
  std::string_view name;
  std::string_view text;
};

// Must stay sorted by name in byte order, because namedEntity does a binary search. A name with
// ";" and the same name without it are separate entries.
constexpr NamedEntity kNamedEntities[] = {
#include "suite/html_entities.inc"
};

// Longest name of the table, with its ";".
constexpr size_t kLongestEntityName = 32;

std::optional<std::string_view> namedEntity(std::string_view name) {
  const auto* end = std::end(kNamedEntities);
  const auto* it = std::lower_bound(std::begin(kNamedEntities), end, name,
                                    [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first entry not less than name, which may be a different one, so
  // equality still has to be checked.
  if (it == end || it->name != name) return std::nullopt;
  return it->text;
}

// Decodes one reference starting at text[i] == '&'; returns the bytes used
// (0 when the text there is no reference).
size_t unescapeOne(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    bool hex = false;
    if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
      hex = true;
      ++j;
    }
    const size_t digits_start = j;
    uint32_t value = 0;
    bool overflow = false;
    while (j < text.size() && (hex ? base::IsHexDigit(text[j]) : (text[j] >= '0' && text[j] <= '9'))) {
      if (!overflow) {
        // Cannot wrap: value is at most 0x10FFFF before the step, and sixteen times that plus 15
        // fits easily in 32 bits. After an overflow the digits are still consumed, so
        // "&#99999999999;" becomes a single U+FFFD.
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? base::HexDigitValue(text[j]) : text[j] - '0');
        overflow = value > 0x10FFFF;  // later digits cannot bring it back
      }
      ++j;
    }
    // "&#;" or "&#x" without digits is no reference, and the caller copies the "&" as it stands.
    if (j == digits_start) return 0;
    // The ";" is optional for numeric references: "&#66" gives B.
    if (j < text.size() && text[j] == ';') ++j;
    char32_t c = value;
    if (overflow || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      c = 0xFFFD;
    } else if (c >= 0x80 && c <= 0x9F) {
      // For example "&#128;" takes entry 0, the euro sign U+20AC.
      c = kWindows1252[c - 0x80];
    }
    base::AppendUTF8(out, c);
    return j - i;
  }
  size_t k = j;
  while (k < text.size() && k - j < kLongestEntityName && isAlnum(text[k])) ++k;
  if (k == j) return 0;
  // The full name with its ";" is tried first, so that a longer entity is not cut short by a
  // legacy name it begins with.
  if (k < text.size() && text[k] == ';') {
    if (auto found = namedEntity(text.substr(j, k + 1 - j))) {
      out += *found;
      return k + 1 - i;
    }
  }
  // The legacy names that the standard also reads without ";", longest first.
  for (size_t n = k - j; n >= 2; --n) {
    if (auto found = namedEntity(text.substr(j, n))) {
      out += *found;
      return j + n - i;
    }
  }
  return 0;
}

}  // namespace

// A single pass that does not rescan its output, so "&amp;lt;" becomes "&lt;" and stays so.
std::string UnescapeHTML(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      // A result of 0 means nothing was appended, so the "&" falls through to the plain copy
      // below.
      if (size_t used = unescapeOne(text, i, out); used > 0) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace {

// Needs a lower-case u and four hex digits; anything shorter stays as written, and a fifth digit
// is ordinary text. Surrogates are replaced one at a time, so a pair gives two U+FFFD rather than
// one character.
std::string decodeUnicodeEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u' && base::IsHexDigit(text[i + 2]) &&
        base::IsHexDigit(text[i + 3]) && base::IsHexDigit(text[i + 4]) && base::IsHexDigit(text[i + 5])) {
      char32_t c = 0;
      for (size_t k = 2; k < 6; ++k) c = c * 16 + static_cast<char32_t>(base::HexDigitValue(text[i + k]));
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      base::AppendUTF8(out, c);
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::vector<DefaultTextLine> ParseDefaultText(std::string_view text) {
  std::vector<DefaultTextLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // Measured before the CR and outer white space come off, so these count towards the limit.
    if (raw.size() > kDefaultTextMaxLine) break;
    pos = last ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // Tested before the search for "=", so "[a=b]" is a header with the name a=b.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      lines.push_back({DefaultTextLine::Kind::Header,
                       std::string(base::TrimSpace(line.substr(1, line.size() - 2))), {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is trimmed but the value keeps its leading blanks; trailing ones already went with
    // the line.
    lines.push_back({DefaultTextLine::Kind::Key, std::string(base::TrimSpace(line.substr(0, eq))),
                     std::string(line.substr(eq + 1))});
  }
  return lines;
}

std::string decodeLegacyMenuResponse(std::string_view value) {
  // Must come before UnescapeHTML, which would read 88, 89 and 90 as the letters X, Y and Z.
  std::string s = base::ReplaceAll(value, "&#88;", "=");
  s = base::ReplaceAll(s, "&#89;", "|");
  s = base::ReplaceAll(s, "&#90;", "\\");
  s = UnescapeHTML(s);
  s = base::ReplaceAll(s, "【换行】", "\n");
  // Comes after the "&#90;" pass, which supplies the backslash: "&#90;u27A4" turns into an escape
  // first and into the arrow here.
  s = decodeUnicodeEscapes(s);

  std::string joined;
  joined.reserve(s.size());
  size_t pos = 0;
  // Runs at least once, also for empty text, and leaves after the piece without a following LF.
  // Blank lines inside the text survive; the final trim removes those at either end.
  while (true) {
    size_t end = s.find('\n', pos);
    std::string_view line = std::string_view(s).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    joined.append(line);
    if (end == std::string::npos) break;
    joined += '\n';
    pos = end + 1;
  }
  return std::string(base::TrimSpace(joined));
}

// The names passed here and in the next two functions are lookup keys and must match the names in
// the generated table.
std::string_view DefaultCommandsText() { return internal::embeddedDefaultText("commands.txt"); }
std::string_view DefaultPromptsText() { return internal::embeddedDefaultText("prompts.txt"); }
std::string_view DefaultMenusText() { return internal::embeddedDefaultText("menus.txt"); }

}  // namespace suite
