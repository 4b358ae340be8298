// Monitor words by command: 加/删/查看/清空 + 撤回/禁言/踢人/警告 + 词 for one
// group ("advertising"), and the 全局 forms of 撤回, 禁言 and 踢人 for every
// group of the bot ("global-advertising"); and the reading of action words
// that every rule shares.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

// "kick", "recall_mute", "mute", "recall", "warn" or "" for any action word
// (Chinese or English, any case).
std::string normalizeModerationAction(std::string_view word);
// The row's self_id, trimmed, is the bot's number, trimmed.
bool moderationRuleAccountMatches(const nlohmann::json& values, std::string_view self_id);
// True for the 28 monitor-word commands, whatever their outcome.
bool handleModerationWordCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);

}  // namespace plugin::services
