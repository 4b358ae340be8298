/*
 * Reads numbers, writes dates and signed amounts, and lists store rows for the economy handlers.
 */
#include "plugin/economy/common.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/reply.h"

namespace plugin::economy::internal {

int64_t wholeOf(const nlohmann::json& values, std::string_view key) {
  return wholeNum(values, key, base::kExactWholeClamped);
}

std::string today(Manager& m) { return base::FormatLocalDate(m.now()); }

std::string nowText(Manager& m) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(m.now()));
}

std::vector<datastore::Item> rows(Manager& m, std::string_view collection) {
  const auto& store = m.suiteStore();
  if (!store) return {};
  return store->Items(collection);
}

// Only the plus is added here, since to_string already writes the minus; zero counts as positive,
// so 0 gives "+0" and -5 gives "-5".
std::string signedDec(int64_t v) { return (v >= 0 ? "+" : "") + std::to_string(v); }

}  // namespace plugin::economy::internal
