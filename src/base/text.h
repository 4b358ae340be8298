// UTF-8 text helpers. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool IsValidUTF8(std::string_view s);
// Each byte of an invalid sequence replaced by U+FFFD (Go's decoding rule,
// the one encoding/json applies).
std::string SanitizeUTF8(std::string_view s);

// Trims Unicode White_Space at both ends (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as Go's
// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own (safe to keep past s).
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
bool IsUnicodeSpace(char32_t c);

// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Decodes into code points (invalid bytes become U+FFFD).
std::u32string DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t c);

// Unicode simple lower case (Go's strings.ToLower) and the case-insensitive
// equality of strings.EqualFold.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// ASCII-only lower case, for protocol words.
std::string AsciiLower(std::string_view s);

// Splits on any Unicode white space, dropping empty fields (strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The parts with sep between each two (strings.Join).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

}  // namespace base
