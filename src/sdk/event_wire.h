// Wire-side loose-value reading over simdjson on-demand values, for the sdk
// library's own .cpp files (frame decoding, event parsing). Includes simdjson:
// never include this from a header.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

namespace sdk {

// scalar() of an on-demand value as it comes off the wire: a string trimmed of
// Unicode white space, a number as the literal text it was written with, every
// other kind (null, bool, array, object) empty. Consumes the value; a value
// that fails to read gives empty text.
std::string wireScalar(simdjson::ondemand::value value);

// The literal text of a number token without the white space after it.
std::string_view numberLiteral(simdjson::ondemand::value& value);

}  // namespace sdk
