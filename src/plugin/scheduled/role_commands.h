// Owner, deputy and super-admin lists by command: the group record's
// owner_qq and deputy_owner_qq (添加/删除/清空/查看 群主 and 副群主) and the
// dynamic super admins of the receiving bot's "plugin-home" profile
// (添加/删除/清空/查看 超管). Each change is one atomic store update, so a
// console save made meanwhile is never overwritten.
//
// Thread-safe; no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::scheduled {

bool handleRoleCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd);
bool handleSuperAdminCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                             const services::ConfiguredCommand& cmd);
// Each entry trimmed, empty ones and repeats dropped, ascending by bytes.
std::vector<std::string> superAdminIDs(const std::vector<std::string>& ids);
// "后台动态：…" and "配置文件固定：…（群内指令不可删除）".
std::pair<std::string, std::string> superAdminDisplayLines(const std::vector<std::string>& dynamic_ids,
                                                           const std::vector<std::string>& fixed_ids);

}  // namespace plugin::scheduled
