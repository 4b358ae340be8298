// The task commands: daily and repeating messages and the daily whole-group
// mute or unmute of the command's own bot and group (加定时, 加循环,
// 设置全体禁言, 设置全体解禁), their list (查看任务) and their removal (删任务,
// 清空任务). A command sees and removes only the rows of its own bot and
// group; older rows without a bot account are listed to their group and go
// only by id.
//
// Thread-safe; no lock of its own.
#pragma once

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::scheduled {

bool handleTaskCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd);

}  // namespace plugin::scheduled
