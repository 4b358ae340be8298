/*
 * Describes a parsed value that has the wrong type as a Corrupt error, and reads integers only
 * from numbers the parser stored as integers.
 */
#include "base/json_decode.h"

#include <nlohmann/json.hpp>

namespace base {

using ojson = nlohmann::ordered_json;

std::string DescribeJSONValue(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    // The text is serialised again from the stored number, so it can differ from the literal read.
    case ojson::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

Error UnmarshalTypeError(const ojson& v, std::string_view target) {
  return Error("json: cannot unmarshal " + DescribeJSONValue(v) + " into " + std::string(target),
               ErrorKind::Corrupt);
}

std::optional<int64_t> DecodeInt64(const ojson& v) {
  // nlohmann's is_number_integer() also holds for unsigned values, which need the range check
  // below: 9223372036854775808 exceeds INT64_MAX and yields nothing.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::nullopt;
}

}  // namespace base
