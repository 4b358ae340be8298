// Number texts as Go writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Go's %v (strconv 'g', -1) of a float64: shortest digits that read back
// exactly; exponent form when the decimal exponent is below -4 or at least 6
// ("1e-05", "123456.5", "1e+06", "1.234567e+06", "0.0001", "3").
std::string FormatFloatV(double v);
// encoding/json's number form: 'f' shortest, 'e' below 1e-6 or from 1e21 up,
// with "e-07" cleaned to "e-7". Non-finite values are the caller's error.
std::string FormatJSONNumber(double v);
// FormatJSONNumber appended to out (the JSON writer's allocation-free path).
void AppendJSONNumber(std::string& out, double v);
// Loose readers: an integral value below 2^53 in magnitude as plain
// digits; anything else as FormatFloatV.
std::string FormatLooseNumber(double v);

// Checked arithmetic on stored amounts: nullopt when the result leaves
// ±(2^53-1).
inline constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;
std::optional<int64_t> CheckedAdd(int64_t a, int64_t b);
std::optional<int64_t> CheckedMul(int64_t a, int64_t b);

}  // namespace base
