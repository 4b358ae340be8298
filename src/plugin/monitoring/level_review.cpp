/*
 * Checks the QQ level of a member who has just joined a group and removes those below the group's
 * minimum, and handles the commands that store this setting. The commands write
 * level_check_enabled and min_level into the group's module settings, and the join check reads
 * them afresh for each newcomer. Exemptions are settled before the member list is fetched, so an
 * exempt newcomer costs no framework call. A list that can't be read or a level that doesn't parse
 * ends in a warning and no removal.
 */
#include "plugin/monitoring/level_review.h"

#include <charconv>
#include <cmath>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::monitoring {

using nlohmann::json;

namespace {

constexpr std::string_view kModule = "review";

constexpr base::WholeTextRules kLevelText{.trim = true};

}  // namespace

// Expects a non-empty UserID, which enforceJoinLevelReview has already made sure of: a blank entry
// in either list would trim to an empty text and match an empty number.
bool levelReviewExempt(Manager& m, const json& settings, const sdk::Event& ev) {
  const std::string& qq = ev.UserID;
  if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, qq)) return true;
  if (auto it = settings.find("exempt_qqs"); it != settings.end()) {
    for (const auto& e : stringsAny(*it))
      if (base::TrimSpace(e) == qq) return true;
  }
  if (services::isPluginSuperAdmin(m, ev.SelfID, qq)) return true;
  if (auto record = services::groupAuthorization(m, ev.GroupID)) {
    const json& v = record->Values();
    if (!qq.empty() && str(v, "owner_qq") == qq) return true;
    if (auto it = v.find("deputy_owner_qq"); it != v.end()) {
      for (const auto& d : stringsAny(*it))
        if (base::TrimSpace(d) == qq) return true;
    }
  }
  return false;
}

bool enforceJoinLevelReview(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (ev.UserID.empty() || ev.UserID == ev.SelfID) return false;
  json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule);
  if (!boolv(settings, "level_check_enabled")) return false;
  double raw = num(settings, "min_level");
  // A minimum that is not finite or lies below 1 counts as no minimum, so 0.5 switches the review
  // off.
  if (!std::isfinite(raw) || raw < 1) return false;
  // Fractions are cut, so 5.9 demands level 5. The cap comes before the cast because converting a
  // double outside the int64_t range is undefined.
  const int64_t minimum = raw >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(raw));
  if (levelReviewExempt(m, settings, ev)) return false;
  auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
  if (!members) {
    m.logger().Warn("读取新成员等级失败，已安全放行",
                    {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", members.error().message()}});
    return false;
  }
  std::optional<int64_t> level;
  for (const sdk::Member& mem : *members) {
    // The first entry with the newcomer's number decides. If its level doesn't parse, later
    // entries are not tried.
    if (mem.UIN.empty() || mem.UIN != ev.UserID) continue;
    level = base::ParseWholeText(mem.Level, kLevelText);
    break;
  }
  if (!level) {
    m.logger().Warn("框架未返回有效的新成员等级，已安全放行", {{"group_id", ev.GroupID}, {"user_id", ev.UserID}});
    return false;
  }
  // Reaching the minimum exactly is enough: with a minimum of 10, level 10 stays and level 9 goes.
  if (*level >= minimum) return false;
  std::string text = "成员 " + ev.UserID + " 的 QQ 等级为 " + std::to_string(*level) + "，低于本群最低入群等级 " +
                     std::to_string(minimum);
  // The notice goes out before the kick, and a failed notice is only logged; the kick follows all
  // the same.
  if (auto sent = services::sendGroupText(m, ctx, ev.SelfID, ev.GroupID, text); !sent) {
    m.logger().Warn("发送等级审核提示失败",
                    {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", sent.error().message()}});
  }
  if (auto kicked = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, ev.UserID, false); !kicked) {
    m.logger().Warn("等级审核移出成员失败", {{"group_id", ev.GroupID},
                                             {"user_id", ev.UserID},
                                             {"level", *level},
                                             {"minimum", minimum},
                                             {"error", kicked.error().message()}});
  } else if (const auto& store = m.suiteStore()) {
    // Only a kick that succeeded enters the operation log. A refused one leaves a warning, yet the
    // function still returns true.
    appendOperationLog(m, *store, "等级审核移出", kModule,
                       {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"level", *level}, {"minimum", minimum}});
  }
  return true;
}

bool handleBatch6ReviewStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  // False passes the command on to the next handler; from here on each path returns true, errors
  // included.
  if (c != "开启等级审核" && c != "关闭等级审核" && c != "设置入群等级") return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "该指令只能在需要配置的群聊中执行", ev);
    return true;
  }
  std::string done = "等级审核状态已更新";
  base::Status st = base::Ok();
  if (c == "设置入群等级") {
    // Leading plus signs and the blanks around them are dropped, so "+ +10" is read as 10.
    std::string_view arg = base::TrimSpace(cmd.Arguments);
    while (arg.starts_with("+")) arg = base::TrimSpace(arg.substr(1));
    auto level = base::ParseWholeText(arg, kLevelText);
    if (!level || *level < 1 || *level > 255) {
      services::reply(m, ctx, "格式：设置入群等级+数字，范围 1-255", ev);
      return true;
    }
    done = "最低入群等级已设置为 " + std::to_string(*level);
    st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule,
                                                [&](json& o) { o["min_level"] = *level; });
  } else {
    const bool on = c == "开启等级审核";
    // Only the switch changes. A group without a usable min_level is still not reviewed after
    // switching on.
    st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule,
                                                [&](json& o) { o["level_check_enabled"] = on; });
  }
  if (!st) {
    services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
  } else {
    services::replyCommand(m, ctx, c, done, {}, ev);
  }
  return true;
}

}  // namespace plugin::monitoring
