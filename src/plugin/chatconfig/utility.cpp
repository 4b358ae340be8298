// 取码, 反码, 查权限, 刷新权限, 本群设置, 设置前缀 and 修复默认菜单.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "sdk/markers.h"
#include "suite/default_text.h"
#include "suite/defaults_merge.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;

// Levels without a case of their own, including ones added later, read as 普通成员, so a new level
// constant needs a case here to be shown under its own word.
std::string privilegeWord(int level) {
  switch (level) {
    case services::kLevelBot:
      return "机器人";
    case services::kLevelPluginOwner:
      return "主人";
    case services::kLevelSuperAdmin:
      return "超管";
    case services::kLevelGroupOwner:
      return "群主";
    case services::kLevelDeputy:
      return "副群主";
    default:
      return "普通成员";
  }
}

// Settles whose permission is asked, has permissionRoleForTarget turn the level into a word, and
// answers with that. Each early return has already sent its own reply.
void askPermission(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "查询群权限只能在目标群内使用", ev);
    return;
  }
  auto target = services::optionalExactTargetArgument(cmd.Arguments, ev.Mentions());
  if (!target.error.empty()) {
    services::reply(m, ctx, "格式：查权限，或查权限+QQ / @一名成员", ev);
    return;
  }
  // With no target given, the sender asks about themselves.
  const std::string qq = target.given ? target.qq : ev.Sender.UserID;
  auto word = permissionRoleForTarget(m, ctx, qq, ev);
  // A failed lookup is reported as such and not shown as 普通成员, which would look like a real
  // answer.
  if (!word) {
    services::reply(m, ctx, "暂时无法读取该成员的真实群权限，请稍后重试", ev);
    return;
  }
  // The number stays a {target_id} placeholder with its value in the map, while the permission
  // word is already joined into the text and also passed under its own name.
  services::replyCommand(m, ctx, cmd.Canonical, "QQ：{target_id}\n权限：" + *word,
                         {{"target_id", qq}, {"permission", *word}}, ev);
}

void groupSummary(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "本群设置只能在目标群内查看", ev);
    return;
  }
  auto record = services::groupAuthorization(m, ev.GroupID);
  if (!record) {
    services::reply(m, ctx, "当前群尚未初始化", ev);
    return;
  }
  const json& v = record->Values();
  std::string deputies;
  if (auto it = v.find("deputy_owner_qq"); it != v.end()) {
    // The separator goes before every entry but the first, so "1" and "2" give "1、2"; with no
    // deputies the line stays blank.
    for (const auto& qq : stringsAny(*it)) deputies += (deputies.empty() ? "" : "、") + qq;
  }
  // A record without "enabled" counts as switched on; only a present value that reads as false
  // shows 已停用.
  const bool on = !v.contains("enabled") || asBool(v.at("enabled"));
  // 群授权 is about the group as a whole, 本QQ群管 about the receiving account within it, so the two can
  // differ.
  const std::string text = "当前QQ：" + ev.SelfID + "\n群号：" + ev.GroupID + "\n群主：" + str(v, "owner_qq") +
                           "\n副群主：" + deputies + "\n群授权：" + (on ? "已启用" : "已停用") + "\n本QQ群管：" +
                           (services::runtimeAccountGroupEnabled(v, ev.SelfID) ? "已开启" : "已关闭");
  services::reply(m, ctx, sdk::WithoutMentionMarkers(text), ev);
}

void setPrefix(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const std::string prefix(base::TrimSpace(cmd.Arguments));
  base::Status st = base::Ok();
  if (const auto& store = m.suiteStore()) {
    auto saved = store->UpdateSettingsWith("command-runtime", [&](const json& current)
                                                                  -> base::Result<std::optional<json>> {
      // Starting from the current object keeps its other keys; a value that is not an object is
      // replaced by a fresh one.
      json next = current.is_object() ? current : json::object();
      next["prefix"] = prefix;
      return std::optional<json>(std::move(next));
    });
    if (!saved) st = base::Fail(saved.error());
  } else {
    st = base::Fail("数据存储不可用");
  }
  // Only the echoed prefix loses its mention markers; the stored one is merely trimmed, and blank
  // input is stored as an empty prefix.
  services::actionReply(m, ctx, st, "指令前缀已更新为：" + sdk::WithoutMentionMarkers(prefix), ev);
}

// Count and status come from one call; without a store the count stays 0 and the status carries
// the failure.
void repairMenus(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  int count = 0;
  base::Status st = base::Ok();
  if (const auto& store = m.suiteStore()) {
    auto [n, status] = suite::EnsureDefaultGlobalMenus(*store);
    count = n;
    st = status;
  } else {
    st = base::Fail("数据存储不可用");
  }
  services::commandActionReply(m, ctx, cmd.Canonical, st,
                               "默认菜单修复完成，补充或迁移 " + std::to_string(count) + " 项", ev);
}

}  // namespace

// Writes each code point as a decimal reference, so "A中" becomes "&#65;&#20013;".
std::string encodeCharacterReferences(std::string_view text) {
  std::string out;
  // Six bytes per input byte fit three-digit ASCII such as "z", which becomes "&#122;".
  out.reserve(text.size() * 6);
  for (char32_t c : base::DecodeUTF8(text)) out += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
  return out;
}

// Markers are removed after unescaping, because one spelled with references appears only once the
// text is decoded.
std::string decodeCharacterReferences(std::string_view text) {
  return sdk::WithoutMentionMarkers(suite::UnescapeHTML(text));
}

base::Result<std::string> permissionRoleForTarget(Manager& m, const base::ContextPtr& ctx, std::string_view qq,
                                                  const sdk::Event& ev) {
  const std::string_view target = base::TrimSpace(qq);
  // The event carries a role for its sender alone, so for another member an empty role is passed.
  const std::string role = target == ev.Sender.UserID ? ev.Sender.Role : std::string();
  auto level = services::memberPrivilege(m, ctx, ev.SelfID, ev.GroupID, target, role);
  if (!level) return tl::unexpected(level.error());
  return privilegeWord(*level);
}

// True means the command was recognised, even when it was refused or failed; false leaves it to
// the caller.
bool handleUtilityCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c == "取码") {
    services::reply(m, ctx, encodeCharacterReferences(cmd.Arguments), ev);
  } else if (c == "反码") {
    services::reply(m, ctx, decodeCharacterReferences(cmd.Arguments), ev);
  } else if (c == "查权限") {
    askPermission(m, ctx, ev, cmd);
  } else if (c == "刷新权限") {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "刷新群权限只能在目标群内使用", ev);
    } else {
      services::invalidateAdminCache(m, ev.SelfID, ev.GroupID);
      services::replyCommand(m, ctx, c, "权限缓存已刷新", {}, ev);
    }
  } else if (c == "本群设置") {
    groupSummary(m, ctx, ev);
  } else if (c == "设置前缀") {
    setPrefix(m, ctx, ev, cmd);
  } else if (c == "修复默认菜单") {
    repairMenus(m, ctx, ev, cmd);
  } else {
    return false;
  }
  return true;
}

}  // namespace plugin::chatconfig
