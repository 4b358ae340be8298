#include "plugin/economy/common.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/dispatch/reply.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"

namespace plugin::economy::internal {

std::optional<int64_t> parseWhole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

int64_t whole(double v) {
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(kMaxAmount)) return kMaxAmount;
  if (v <= -static_cast<double>(kMaxAmount)) return -kMaxAmount;
  return static_cast<int64_t>(v);
}

int64_t wholeOf(const nlohmann::json& values, std::string_view key) { return whole(num(values, key)); }

std::string today(Manager& m) { return base::FormatLocalDate(m.now()); }

std::string nowText(Manager& m) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(m.now()));
}

std::vector<suite::Item> rows(Manager& m, std::string_view collection) {
  const auto& store = m.suiteStore();
  if (!store) return {};
  return store->Items(collection);
}

std::string signedDec(int64_t v) { return (v >= 0 ? "+" : "") + std::to_string(v); }

}  // namespace plugin::economy::internal
