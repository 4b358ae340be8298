// Wire-side loose-value reading over simdjson on-demand values, for the sdk
// library's own .cpp files (frame decoding, event parsing). Includes simdjson:
// never include this from a header.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/text.h"

namespace sdk {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trimJsonSpaceRight(std::string_view s) {
  while (!s.empty() && isJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// TrimSpace with a fast exit for the usual text that starts and ends with a
// printable ASCII byte.
inline std::string_view trim(std::string_view s) {
  if (s.empty()) return s;
  const auto f = static_cast<unsigned char>(s.front());
  const auto b = static_cast<unsigned char>(s.back());
  if (f > 0x20 && f < 0x80 && b > 0x20 && b < 0x80) return s;
  return base::TrimSpace(s);
}

// scalar() of an on-demand value as it comes off the wire: a string trimmed of
// Unicode white space, a number as the literal text it was written with, every
// other kind (null, bool, array, object) empty. Consumes the value; a value
// that fails to read gives empty text.
std::string wireScalar(simdjson::ondemand::value value);

// The literal text of a number token without the white space after it.
std::string_view numberLiteral(simdjson::ondemand::value& value);

}  // namespace sdk
