/*
 * Turns doubles into text in two styles and does integer arithmetic that refuses results outside a
 * fixed range. Both float styles first let special handle NaN, infinities and zeros, then split
 * the value into digits and a decimal point position, and finally choose between the plain and the
 * exponent layout. They differ in the limits for that choice and in how a short negative exponent
 * is padded.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

namespace base {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |v|: the digits
// without a point, and the position of the point relative to them
// (value = 0.<digits> * 10^point).
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

Decimal decompose(double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double, at
  // most 17, so they fit in digits. The sign is dropped here and written by the callers.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so it is skipped along with the "e"; a minus is left
  // for it to read.
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  // 123456.5 arrives as "1.234565e+05", giving the digits 1234565 and point 6.
  d.point = exp + 1;
  return d;
}

void appendExp(std::string& out, const Decimal& d, bool min_two_digits) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10 && min_two_digits) out.push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

void appendFixed(std::string& out, const Decimal& d) {
  if (d.point <= 0) {
    out.append("0.");
    // 0.0001 has the digit 1 and point -3, so three zeros go in between.
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (d.point >= d.count) {
    out.append(d.digits, static_cast<size_t>(d.count));
    // 1e6 has one digit and point 7, so six zeros follow it.
    out.append(static_cast<size_t>(d.point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, static_cast<size_t>(d.count - d.point));
  }
}

// Text for the values with no digits to format; nullopt for the others.
const char* special(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero is not below zero, so the callers' own sign test would lose its minus.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return nullptr;
}

}  // namespace

std::string FormatFloatV(double v) {
  if (const char* s = special(v)) return s;
  Decimal d = decompose(v);
  std::string out;
  if (v < 0) out.push_back('-');
  int exp = d.point - 1;
  if (exp < -4 || exp >= 6) {
    appendExp(out, d, true);
  } else {
    appendFixed(out, d);
  }
  return out;
}

std::string FormatJSONNumber(double v) {
  std::string out;
  AppendJSONNumber(out, v);
  return out;
}

void AppendJSONNumber(std::string& out, double v) {
  if (const char* s = special(v)) {
    out.append(s);
    return;
  }
  Decimal d = decompose(v);
  if (v < 0) out.push_back('-');
  double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    // encoding/json trims "e-07" to "e-7" but keeps "e+21".
    appendExp(out, d, d.point - 1 >= 0);
  } else {
    appendFixed(out, d);
  }
}

std::string FormatLooseNumber(double v) {
  // The bound also keeps the cast within int64_t. Negative zero passes these tests and comes out
  // as "0".
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return FormatFloatV(v);
}

std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  // The builtin catches overflow of int64_t itself; the two comparisons then apply the narrower
  // limit.
  if (__builtin_add_overflow(a, b, &r) || r > kMaxSafeInteger || r < -kMaxSafeInteger) {
    return std::nullopt;
  }
  return r;
}

std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r) || r > kMaxSafeInteger || r < -kMaxSafeInteger) {
    return std::nullopt;
  }
  return r;
}

}  // namespace base
