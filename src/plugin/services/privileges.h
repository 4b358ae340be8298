// How much a member may do: privilege levels (60 the bot, 50 its plugin
// owner, 40 a super admin, 30 the group owner, 20 a deputy or admin, 10 an
// ordinary member), the manager and owner tests of command permissions, and
// the rule that an action on a target needs a target ranked below the actor.
// Group admins and owners from member lists are cached per bot and group
// for 60 s (isManager and memberPrivilege read the same entry); every admin
// change the program makes or sees drops the entry (invalidateAdminCache).
//
// Thread-safe; adminMu is held only for a cache lookup or store.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"

namespace plugin::services {

inline constexpr std::chrono::seconds kAdminCacheTTL{60};

inline constexpr int kLevelBot = 60;
inline constexpr int kLevelPluginOwner = 50;
inline constexpr int kLevelSuperAdmin = 40;
inline constexpr int kLevelGroupOwner = 30;
inline constexpr int kLevelDeputy = 20;
inline constexpr int kLevelMember = 10;

std::optional<nlohmann::json> pluginHomeProfile(Manager& m, std::string_view self_id);
bool pluginOwnerOrAdmin(Manager& m, std::string_view self_id, std::string_view qq);
bool isPluginOwner(Manager& m, std::string_view self_id, std::string_view qq);
// The plugin owner, a profile super admin or a configured super admin.
bool isPluginSuperAdmin(Manager& m, std::string_view self_id, std::string_view qq);
int frameworkRolePrivilege(std::string_view role);

base::Result<bool> isManager(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
base::Result<bool> isGroupOwner(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
base::Result<int> memberPrivilege(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                  std::string_view group_id, std::string_view qq, std::string_view role);
// (allowed, refusal text).
std::pair<bool, std::string> targetBelowActor(Manager& m, const base::ContextPtr& ctx, std::string_view group_id,
                                              std::string_view target, std::string_view target_role,
                                              const sdk::Event& ev);
// targetBelowActor with an unknown role; a refusal is replied to the event.
bool allowManualTarget(Manager& m, const base::ContextPtr& ctx, std::string_view group_id, std::string_view target,
                       const sdk::Event& ev);
void invalidateAdminCache(Manager& m, std::string_view self_id, std::string_view group_id);

// Whether the sender passes a stored permission word (插件主人, 超管, 群主,
// 副群主, 普通成员); an unknown word admits nobody. A failed check is the
// error of the framework call.
base::Result<bool> permissionAllows(Manager& m, const base::ContextPtr& ctx, std::string_view word,
                                    const sdk::Event& ev);

}  // namespace plugin::services
