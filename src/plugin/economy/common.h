// Helpers the economy's handlers share: number reading, dates, replies.
// Pure functions unless they take the manager; all thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/time.h"
#include "datastore/store.h"
#include "plugin/fwd.h"
#include "plugin/services/member_names.h"

namespace plugin::economy::internal {

// Largest amount a balance command accepts: beyond it a double no longer
// holds the number exactly.
inline constexpr int64_t kMaxAmount = base::kMaxSafeInteger;

// How an amount is written: an optional sign ("+" too) and digits only,
// within 64 bits.
inline constexpr base::WholeTextRules kAmountText{.plus = true};
// num() of the key truncated toward zero; 0 for non-finite values, clamped
// to the exact range.
int64_t wholeOf(const nlohmann::json& values, std::string_view key);

// Today's local date (YYYY-MM-DD) and the local time in RFC 3339, whole
// seconds, on the manager's clock.
std::string today(Manager& m);
std::string nowText(Manager& m);

// The collection's rows (newest first); empty without a store.
std::vector<datastore::Item> rows(Manager& m, std::string_view collection);

// Plain-text decimal.
inline std::string dec(int64_t v) { return std::to_string(v); }
// %+d.
std::string signedDec(int64_t v);

}  // namespace plugin::economy::internal
