// The join level review: newcomers below the group's minimum QQ level are
// told why and removed; the three commands that switch it and set the level.
// Every failure to learn a level lets the newcomer stay.
//
// Thread-safe; no state of its own.
#pragma once

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::monitoring {

// True when the newcomer was below the minimum and the kick was attempted;
// the notice pipeline stops there (no welcome, mail, reward or
// verification). Called by the group-notice pipeline for join notices.
bool enforceJoinLevelReview(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// White-listed, listed in exempt_qqs, a plugin super admin, or the group
// record's owner or a deputy.
bool levelReviewExempt(Manager& m, const nlohmann::json& settings, const sdk::Event& ev);
// 开启等级审核, 关闭等级审核, 设置入群等级.
bool handleBatch6ReviewStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const services::ConfiguredCommand& cmd);

}  // namespace plugin::monitoring
