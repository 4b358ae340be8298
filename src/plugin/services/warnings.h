// Warnings: a counted strike per bot account, group and member; reaching
// the group's threshold kicks or mutes the member, again at every further
// warning. Counters live in the store's runtime settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::services {

std::string warningSettingsKey(std::string_view self_id, std::string_view group_id, std::string_view qq);
// (threshold, "踢出" or "禁言").
std::pair<int64_t, std::string> warningTemplatePolicy(Manager& m, std::string_view self_id, std::string_view group_id);
// The member's new count; punishes at and above the threshold.
int64_t addWarning(Manager& m, const base::ContextPtr& ctx, std::string_view qq, const sdk::Event& ev);

}  // namespace plugin::services
