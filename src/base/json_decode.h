// Pieces of a strict, Go-compatible JSON decoder for files the operator may
// edit by hand (config.json, the secret store): the decoder's own error texts
// and its rule for integer fields. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// How a type error names the value it found: "string", "bool", "array",
// "object", "number <text>" or "value".
std::string DescribeJSONValue(const nlohmann::ordered_json& v);

// "json: cannot unmarshal <value> into <target>", of kind Corrupt; target is
// e.g. "field sdk.port of type int64".
Error UnmarshalTypeError(const nlohmann::ordered_json& v, std::string_view target);

// The value of an integral literal that fits an int64; nothing for a
// fraction, an exponent form (1e3, 1.0), an overflow or a non-number.
std::optional<int64_t> DecodeInt64(const nlohmann::ordered_json& v);

}  // namespace base
