/*
 * Turns a loose scalar into text by asking for its kind first, then taking a string in unescaped
 * form or a number as its raw token, which is kept only if the whole token passes the grammar
 * check.
 */
#include "sdk/event_wire.h"

namespace sdk {

namespace od = simdjson::ondemand;

namespace {

// The JSON number grammar; the on-demand parser only classifies a token by its
// first byte.
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero ends the integer part: 01 leaves the cursor on the 1 and fails the final length
  // test, while 0.5 goes on to the fraction.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == n;
}

}  // namespace

std::string_view numberLiteral(od::value& value) {
  std::string_view tok = trimJsonSpaceRight(value.raw_json_token());
  // The view points into the JSON text being parsed, so wireScalar copies it.
  return isJsonNumber(tok) ? tok : std::string_view();
}

std::string wireScalar(od::value value) {
  od::json_type t;
  if (value.type().get(t)) return "";
  if (t == od::json_type::string) {
    std::string_view s;
    if (value.get_string().get(s)) return "";
    return std::string(trim(s));
  }
  if (t == od::json_type::number) return std::string(numberLiteral(value));
  return "";
}

}  // namespace sdk
