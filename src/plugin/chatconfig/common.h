// Helpers shared by the chat-configuration handlers. Internal to this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "plugin/fwd.h"
#include "plugin/services/member_names.h"

namespace plugin::chatconfig::internal {

// Largest magnitude a stored number keeps exactly (2^53 - 1).
inline constexpr int64_t kMaxExactInteger = base::kMaxSafeInteger;
// The framework refuses mutes longer than 30 days.
inline constexpr int64_t kMaxMuteMinutes = 43200;

// A whole decimal integer (optional sign, ASCII digits), checked against
// int64 overflow; blanks around it are the caller's.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace plugin::chatconfig::internal
