// Who may run a configured command: five permission levels named by a
// stored word, checked against the plugin identities and privilege levels,
// and the prompt key that answers a refusal. Reads settings and configuration only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

// The group checks behind 群主 and 副群主: is the event's sender the group
// owner / a manager of the event's group. An error (a failed member-list
// lookup) counts as a refusal.
struct GroupRoleChecks {
  std::function<base::Result<bool>(const sdk::Event&)> isGroupOwner;
  std::function<base::Result<bool>(const sdk::Event&)> isManager;
};

struct PermissionDecision {
  bool allowed = false;
  std::string key;  // refusal prompt key; empty when allowed
};

// The stored permission trimmed, or "默认权限" when it is empty.
std::string commandPermissionLabel(std::string_view permission);
// The canonical level word (普通成员, 插件主人, 超管, 群主, 副群主) of a word a
// user typed; empty when it names no level.
std::string normalizeCommandPermissionInput(std::string_view word);
// The command's permission, or the built-in default of its word when empty.
std::string defaultCommandPermission(const services::ConfiguredCommand& cmd);

PermissionDecision commandPermission(Manager& m, const sdk::Event& ev, const services::ConfiguredCommand& cmd,
                                     const GroupRoleChecks& checks);
// The same with the group checks of the privilege levels under ctx.
PermissionDecision commandPermission(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const services::ConfiguredCommand& cmd);

}  // namespace plugin::services
