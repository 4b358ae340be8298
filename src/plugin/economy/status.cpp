// 我的状态 (who the member is to the bot, with balances and counts) and
// 更新日志 (the running version's release notes).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/sender.h"
#include "plugin/services/warnings.h"
#include "sdk/event.h"

namespace plugin::economy {

namespace {

// The four flags are independent, so a member listed on several lists at once has several of them
// set.
struct ListFlags {
  bool global_white = false;
  bool global_black = false;
  bool group_white = false;
  bool group_black = false;
};

// Finds the member's rows through the two by-number indexes, one for the global lists and one for
// the group lists. A row found by key is still checked in full: it must be enabled, match the
// number and belong to this bot account. Group rows must match the group as well.
ListFlags personalListMembership(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  services::claimLegacyScopedItems(m, self_id, group_id);
  ListFlags out;
  auto counts = [&](const nlohmann::json& v) {
    return enabled(v) && services::listQQMatches(v, qq) && services::listItemAccountMatches(v, self_id);
  };
  const auto canonical = services::canonicalListQQ(qq);
  // A number without a canonical form cannot be looked up, so all four flags stay false.
  if (!canonical) return out;
  for (const auto& row : services::rowsByKey(m, services::kGlobalListsByQQ, *canonical)) {
    const nlohmann::json& v = row.Values();
    if (!counts(v)) continue;
    const std::string type = services::normalizeListType(str(v, "list_type"));
    // The flags are or-ed in, so a later row of another type does not clear what an earlier row
    // set. A type other than black or white sets nothing.
    out.global_black |= type == "black";
    out.global_white |= type == "white";
  }
  for (const auto& row : services::rowsByKey(m, services::kListsByQQ, *canonical)) {
    const nlohmann::json& v = row.Values();
    if (!counts(v) || !services::localListGroupMatches(v, group_id)) continue;
    const std::string type = services::normalizeListType(str(v, "list_type"));
    out.group_black |= type == "black";
    out.group_white |= type == "white";
  }
  return out;
}

// Entries of the deputy list are trimmed before the comparison but qq is not, so callers must pass
// it without surrounding spaces. A record without the field has no deputies.
bool isDeputy(const nlohmann::json& record, std::string_view qq) {
  auto it = record.find("deputy_owner_qq");
  if (it == record.end()) return false;
  for (const auto& d : stringsAny(*it)) {
    if (base::TrimSpace(d) == qq) return true;
  }
  return false;
}

// Ownership is tested first: an owner who also stands in the deputy list is shown as 群主.
std::string recordRole(const nlohmann::json& record, std::string_view qq) {
  if (str(record, "owner_qq") == qq) return "群主";
  if (isDeputy(record, qq)) return "副群主";
  return "普通成员";
}

// Takes the first role that applies: the bot's own roles, then the role the event carries, then
// the group record. The record is asked only when the event yields 普通成员, so it can raise an
// ordinary member but not lower an owner or administrator.
std::string personalPermissionRole(Manager& m, const sdk::Event& ev) {
  const std::string& user = ev.Sender.UserID;
  if (services::isPluginOwner(m, ev.SelfID, user)) return "插件主人";
  if (services::isPluginSuperAdmin(m, ev.SelfID, user)) return "超管";
  std::string label = internal::groupRoleLabel(ev.Sender.Role);
  if (label == "普通成员") {
    if (auto record = services::groupAuthorization(m, ev.GroupID)) label = recordRole(record->Values(), user);
  }
  return label;
}

// Prefers the framework's live member list. The stored group record answers when the framework is
// not connected, the call fails or the list lacks the bot; without a record the result is 未知.
std::string botGroupPermission(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (ev.GroupID.empty()) return "非群聊";
  if (m.sdk().Connected()) {
    auto [call_ctx, cancel] = WithCallDeadline(ctx);
    base::ScopeExit end_ctx(cancel);
    auto members = m.sdk().Members(call_ctx, ev.SelfID, ev.GroupID);
    if (members) {
      for (const auto& member : *members) {
        // Once the bot is found, its live role is final, even an ordinary one; unlike for a
        // member, the record is not consulted to raise it.
        if (member.UIN == ev.SelfID) return internal::groupRoleLabel(member.Role);
      }
    }
  }
  auto record = services::groupAuthorization(m, ev.GroupID);
  if (!record) return "未知";
  return recordRole(record->Values(), base::TrimSpace(ev.SelfID));
}

// Goes from the widest condition to the narrowest: no record or an uninitialized one, then the
// group's switch, then the switch of this bot account in the group.
std::string managementState(Manager& m, const sdk::Event& ev) {
  auto record = services::groupAuthorization(m, ev.GroupID);
  if (!record) return "未初始化";
  const nlohmann::json& v = record->Values();
  if (!boolv(v, "initialized")) return "未初始化";
  // A missing field counts as on; only a value that is present and reads as false gives 已停用.
  if (auto it = v.find("enabled"); it != v.end() && !asBool(*it)) return "已停用";
  if (!services::runtimeAccountGroupEnabled(v, ev.SelfID)) return "已停用";
  return "已启用";
}

std::string personalStatusText(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  const std::string& user = ev.Sender.UserID;
  // Must come before the balances, warnings and counts are read, so that they see the rows as this
  // call leaves them.
  services::claimLegacyScopedItems(m, bot, group);
  // The name shown is the group card, else the nickname, else the number, so the line is not left
  // blank for a numbered sender.
  std::string name(base::TrimSpace(ev.Sender.Card));
  if (name.empty()) name = std::string(base::TrimSpace(ev.Sender.Nickname));
  if (name.empty()) name = user;
  const ListFlags lists = personalListMembership(m, bot, group, user);
  auto mark = [](bool on) { return on ? "√" : "×"; };
  int64_t warnings = 0;
  // Without a store the warning count stays 0 and the report is still built.
  if (const auto& store = m.suiteStore()) {
    warnings = internal::wholeOf(store->Settings(services::warningSettingsKey(bot, group, user)), "count");
  }
  int64_t checkins = 0;
  for (const auto& row : services::rowsByKey(m, services::kCheckinsByMember, services::pairKey(group, user))) {
    const nlohmann::json& v = row.Values();
    // Adds 1 for a row that passes all the checks and 0 otherwise; the fields are compared again
    // because the index key alone does not tell the bot account.
    checkins += services::listItemAccountMatches(v, bot) && str(v, "group_id") == group && str(v, "qq") == user;
  }
  int64_t invites = 0;
  for (const auto& row : services::rowsByKey(m, services::kInvitesByInviter, services::pairKey(group, user))) {
    const nlohmann::json& v = row.Values();
    // No bot account is compared here: recordInviteObservation merges the sightings of several
    // bots into one row, which counts once for the inviter whichever bot asks.
    invites += str(v, "group_id") == group && str(v, "inviter") == user && str(v, "status") == "joined";
  }
  std::vector<std::string> lines{
      "我的状态",
      "====== 基本信息 ======",
      "用户：@" + name,
      "QQ：" + user,
      "身份：" + personalPermissionRole(m, ev),
      "====== 运行状态 ======",
      std::string("框架连接：") + (m.sdk().Connected() ? "正常" : "未连接"),
      "====== 群内状态 ======",
      "机器人权限：" + botGroupPermission(m, ctx, ev),
      "本群群管：" + managementState(m, ev),
      std::string("全局白名单：") + mark(lists.global_white),
      std::string("全局黑名单：") + mark(lists.global_black),
      std::string("本群白名单：") + mark(lists.group_white),
      std::string("本群黑名单：") + mark(lists.group_black),
      "触发警告数：" + internal::dec(warnings),
      "====== 个人数据 ======",
      "馒头余额：" + internal::dec(mantouLedgerFor(m, bot, group, user).balance),
      "金币余额：" + internal::dec(coinLedgerFor(m, bot, group, user).balance),
      "签到次数：" + internal::dec(checkins),
      "有效邀请：" + internal::dec(invites),
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so the message has no trailing newline.
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

namespace internal {

// Accepts the role as a number or a word, ignoring case and outer spaces: " Owner " becomes
// "owner" and gives 群主, "1" gives 副群主. An empty or unknown role falls through to 普通成员, so an
// unrecognised value grants no rank.
std::string groupRoleLabel(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  if (r == "2" || r == "owner" || r == "群主") return "群主";
  if (r == "1" || r == "admin" || r == "管理员" || r == "administrator") return "副群主";
  return "普通成员";
}

std::string changelogText(std::string_view version) {
  return fmt::format(
      "Quorlin群管更新日志\n版本：{}\n1. 保留本地分群开关和群管理配置\n2. "
      "完成框架账号、群管、撤回、禁言、定时任务及菜单自定义运行链",
      version);
}

}  // namespace internal

// Returns false only for other commands; a misuse of either of these two is answered and still
// counts as handled. 更新日志 is dealt with before the group check and so also works outside groups.
bool handlePersonalStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  if (name != "我的状态" && name != "更新日志") return false;
  // A mention counts as an argument even when the argument text is blank.
  const bool arguments = !base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty();
  if (name == "更新日志") {
    services::reply(m, ctx, arguments ? "更新日志不需要填写参数" : internal::changelogText(m.version()), ev);
    return true;
  }
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "我的状态只能在目标群内查看", ev);
  } else if (arguments) {
    services::reply(m, ctx, "我的状态不需要填写参数", ev);
  } else if (services::senderNumbered(ev)) {
    // A report of what is kept under his number: nothing to show without one.
    services::reply(m, ctx, personalStatusText(m, ctx, ev), ev);
  }
  return true;
}

}  // namespace plugin::economy
