// The built-in default texts (commands, prompts, menus) and the one line
// grammar they share: section headers in brackets, "key=value" lines,
// comments starting with ";" or "#". The texts are compiled into the
// executable and never written. Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace suite {

// One meaningful line of a default text.
struct DefaultTextLine {
  enum class Kind { Header, Key };
  Kind kind;
  std::string name;   // header: the section name, trimmed; key: the key, trimmed
  std::string value;  // key: everything after the first "=", untouched
};

// Longest line the reader accepts; a longer one ends the reading there and
// what came before still counts.
inline constexpr size_t kDefaultTextMaxLine = 1 << 20;

// Splits the text into lines (LF, an optional CR before it dropped), trims
// each of Unicode white space and keeps headers and key lines in order.
// Empty lines, comments and other lines are skipped.
std::vector<DefaultTextLine> ParseDefaultText(std::string_view text);

// Turns a stored default value into display text: the program's own escapes
// "&#88;" "&#89;" "&#90;" (= | backslash), then HTML character references,
// then "【换行】" to LF, then backslash-u and four hex digits to that
// character, and finally trailing blanks and tabs cut from every line and the
// whole trimmed.
std::string decodeLegacyMenuResponse(std::string_view value);

// Decodes the HTML character references of text: every named reference of
// the HTML standard (the legacy ones also without ";"), and decimal and
// hexadecimal ones (0, surrogates and values past U+10FFFF become U+FFFD,
// 0x80-0x9F read as Windows-1252). Anything else stays as written.
std::string UnescapeHTML(std::string_view text);

// The embedded texts (UTF-8, LF line ends).
std::string_view DefaultCommandsText();
std::string_view DefaultPromptsText();
std::string_view DefaultMenusText();

}  // namespace suite
