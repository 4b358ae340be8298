/*
 * Decides whether the sender of an event may run a configured command, and translates permission
 * words between what users type and what is stored. A word passes through one alias table into a
 * level, and the level selects the identity check to run. The group checks come in as functions,
 * so the decision can run with substitutes; the overload taking a context binds them to the real
 * privilege lookups. A refusal carries the key of the prompt that explains it.
 */
#include "plugin/services/permissions.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "plugin/manager.h"
#include "plugin/services/privileges.h"
#include "sdk/event.h"
#include "suite/default_commands.h"

namespace plugin::services {
namespace {

// The values are compared for equality only; their order says nothing about rank. None means that
// the word names no level.
enum class Level { None, Member, Owner, SuperAdmin, GroupOwner, Deputy };

// Expects a word already trimmed and lowercased, and matches it whole. The array size is fixed at
// 19, so adding an alias means raising it too.
Level levelOf(std::string_view lowered) {
  static constexpr std::array<std::pair<std::string_view, Level>, 19> kWords = {{
      {"普通成员", Level::Member},   {"普通", Level::Member},
      {"成员", Level::Member},       {"member", Level::Member},
      {"all", Level::Member},        {"插件主人", Level::Owner},
      {"主人", Level::Owner},        {"owner", Level::Owner},
      {"超管", Level::SuperAdmin},   {"superadmin", Level::SuperAdmin},
      {"super_admin", Level::SuperAdmin}, {"群主", Level::GroupOwner},
      {"group_owner", Level::GroupOwner}, {"副群主", Level::Deputy},
      {"群管理", Level::Deputy},     {"管理员", Level::Deputy},
      {"admin", Level::Deputy},      {"administrator", Level::Deputy},
      {"manager", Level::Deputy},
  }};
  for (const auto& [w, l] : kWords) {
    if (w == lowered) return l;
  }
  return Level::None;
}

// Fails closed: an unset function, an error and a false result all refuse.
bool check(const std::function<base::Result<bool>(const sdk::Event&)>& fn, const sdk::Event& ev) {
  if (!fn) return false;
  auto r = fn(ev);
  return r.has_value() && *r;
}

}  // namespace

std::string commandPermissionLabel(std::string_view permission) {
  std::string_view t = base::TrimSpace(permission);
  return t.empty() ? std::string("默认权限") : std::string(t);
}

// The words returned here are themselves in the alias table, so normalizing a result again leaves
// it unchanged: "ADMIN" gives 副群主, and 副群主 gives 副群主.
std::string normalizeCommandPermissionInput(std::string_view word) {
  switch (levelOf(base::ToLower(base::TrimSpace(word)))) {
    case Level::Member: return "普通成员";
    case Level::Owner: return "插件主人";
    case Level::SuperAdmin: return "超管";
    case Level::GroupOwner: return "群主";
    case Level::Deputy: return "副群主";
    case Level::None: break;
  }
  return {};
}

std::string defaultCommandPermission(const services::ConfiguredCommand& cmd) {
  std::string_view p = base::TrimSpace(cmd.Permission);
  if (!p.empty()) return std::string(p);
  return std::string(base::TrimSpace(suite::DefaultCommandPermissionFor(cmd.Canonical)));
}

PermissionDecision commandPermission(Manager& m, const sdk::Event& ev, const services::ConfiguredCommand& cmd,
                                     const GroupRoleChecks& checks) {
  std::string word = defaultCommandPermission(cmd);
  std::string lowered = base::ToLower(word);
  // Empty here means that neither the command nor the built-in defaults set a permission, and such
  // a command is open to everyone.
  if (lowered.empty()) return {true, ""};
  const std::string& sender = ev.Sender.UserID;
  Level level = levelOf(lowered);
  // These three levels do not depend on a group, so they are settled before the group test and
  // behave alike in private chat. The owner level is strict: a super admin who is not the owner is
  // refused.
  switch (level) {
    case Level::Member: return {true, ""};
    case Level::Owner:
      if (isPluginOwner(m, ev.SelfID, sender)) return {true, ""};
      return {false, "<内置>主人"};
    case Level::SuperAdmin:
      if (isPluginSuperAdmin(m, ev.SelfID, sender)) return {true, ""};
      return {false, "<内置>超管"};
    default: break;
  }
  if (!ev.GroupID.empty()) {
    if (level == Level::GroupOwner) {
      if (check(checks.isGroupOwner, ev)) return {true, ""};
      return {false, "<内置>群主"};
    }
    if (level == Level::Deputy) {
      if (check(checks.isManager, ev)) return {true, ""};
      return {false, "<内置>副群主"};
    }
    // A word that names no level refuses everyone in a group, the plugin owner included, and the
    // log line shows which stored word caused it.
    m.logger().Warn("拒绝未知指令权限", {{"command", cmd.Canonical},
                                         {"permission", word},
                                         {"self_id", ev.SelfID},
                                         {"group_id", ev.GroupID}});
    return {false, "<内置>未知权限"};
  }
  // Without a group there is no role to check, so 群主, 副群主 and unknown words all fall back to the
  // super admin check and share one refusal key.
  if (isPluginSuperAdmin(m, ev.SelfID, sender)) return {true, ""};
  return {false, "<内置>副群主"};
}

PermissionDecision commandPermission(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const services::ConfiguredCommand& cmd) {
  // The lambdas hold references to m and ctx, which is sound because the checks are used only
  // during the call below.
  GroupRoleChecks checks{[&](const sdk::Event& e) { return isGroupOwner(m, ctx, e); },
                         [&](const sdk::Event& e) { return isManager(m, ctx, e); }};
  return commandPermission(m, ev, cmd, checks);
}

}  // namespace plugin::services
