// The profile-card commands: look up a QQ account's public card, like a card,
// and the per-group like switch and limit ("card-management").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"

namespace plugin::services {
struct ConfiguredCommand;
}

namespace plugin::tools {

// The first mention, else the one QQ word, else the sender (empty for a
// sender without a number).
base::Result<std::string> parseQQCardTarget(std::string_view arguments, const std::vector<std::string>& mentions,
                                            std::string_view sender);
struct QQCardLike {
  std::string target;  // empty: the sender's own card, and he has no number
  int64_t count = 1;
};
// The first mention, else a leading QQ word, else the sender; then an
// optional count 1..20.
base::Result<QQCardLike> parseQQCardLikeArguments(std::string_view arguments, const std::vector<std::string>& mentions,
                                                  std::string_view sender);
// A yes/no as 是/否, a non-blank text trimmed and without mention markers, a
// number as received.
std::pair<std::string, bool> printableSummaryCardValue(const nlohmann::json& value);
// Keys compared trimmed and without regard to case; nested objects searched
// down to depth 2.
std::pair<std::string, bool> findSummaryCardValue(const nlohmann::json& object, const std::vector<std::string>& keys,
                                                  int depth = 0);
std::string formatQQSummaryCard(std::string_view target, const nlohmann::json& card);

bool handleQQCardCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd);

}  // namespace plugin::tools
