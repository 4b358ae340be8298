// Black and white lists by command: 加黑/删黑/查黑/查看黑名单/清空黑名单 and
// the white forms for one group ("lists"), and the 全局 forms for every
// group of the receiving bot ("global-lists"). A new black entry in a group
// chat removes the member from that group at once unless he is protected or
// white-listed.
#pragma once

#include <string_view>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::lists {

// True for the 20 list commands, whatever their outcome.
bool handleListCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd);
// The follow-up of a successful black add: kick from the current group, or
// say why not.
void replyAfterBlacklistAdd(Manager& m, const base::ContextPtr& ctx, std::string_view prompt_key, std::string_view qq,
                            bool global, const sdk::Event& ev);

}  // namespace plugin::lists
