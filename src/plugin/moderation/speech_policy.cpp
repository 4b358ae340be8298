/*
 * Limits who may speak in a group, in two parts that meet only in the stored "speech" settings.
 * Chat commands write a group's switches, target lists and mute length; the policy step reads the
 * effective settings for a message and recalls it, mutes its sender, or both. Managers and
 * whitelisted members are passed over, and the role is asked for again just before acting. Both
 * entry points return true once they have taken the event, also when a later call fails.
 */
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/policies.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;

constexpr std::string_view kSpeechModule = "speech";
constexpr int64_t kMaxTargetMuteMinutes = 43200;

// What one command word writes: value goes under key, and label opens the reply.
struct GroupSwitch {
  const char* key;
  bool value;
  const char* label;
};

struct TargetList {
  const char* key;
  bool add;
  const char* label;
};

// Entries are trimmed before the comparison, so " 10001 " matches 10001. A missing key means not
// listed.
bool listed(const json& settings, std::string_view key, std::string_view qq) {
  auto it = settings.find(key);
  if (it == settings.end()) return false;
  for (const std::string& entry : stringsAny(*it)) {
    if (base::TrimSpace(entry) == qq) return true;
  }
  return false;
}

// 1 to 43200, an optional leading sign allowed.
std::optional<int64_t> targetMuteMinutes(std::string_view text) {
  return services::wholeNumberInRange(text, 1, kMaxTargetMuteMinutes);
}

}  // namespace

bool handleSpeechPolicyCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd) {
  // The two words of a pair share a key and differ only in the value, so a new switch needs one
  // line for on and one for off.
  static const std::map<std::string, GroupSwitch, std::less<>> switches = {
      {"开启群撤回", {"group_recall", true, "全群发言撤回"}},
      {"关闭群撤回", {"group_recall", false, "全群发言撤回"}},
      {"开启群禁言", {"group_mute", true, "全群发言禁言"}},
      {"关闭群禁言", {"group_mute", false, "全群发言禁言"}},
  };
  static const std::map<std::string, TargetList, std::less<>> targets = {
      {"开启针对撤回", {"target_recall_qqs", true, "针对撤回"}},
      {"关闭针对撤回", {"target_recall_qqs", false, "针对撤回"}},
      {"开启针对禁言", {"target_mute_qqs", true, "针对禁言"}},
      {"关闭针对禁言", {"target_mute_qqs", false, "针对禁言"}},
  };
  const std::string& c = cmd.Canonical;
  auto sw = switches.find(c);
  auto tg = targets.find(c);
  // Other command words go back unhandled; past this point each path replies and returns true.
  if (sw == switches.end() && tg == targets.end() && c != "设定针对禁言时间") return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "发言处理指令只能在群聊中使用", ev);
    return true;
  }
  const std::vector<std::string> mentions = ev.Mentions();
  if (sw != switches.end()) {
    // A switch takes no argument and no mention; with either, the format is shown and nothing is
    // written.
    if (!base::TrimSpace(cmd.Arguments).empty() || !mentions.empty()) {
      services::reply(m, ctx, "格式：" + c, ev);
      return true;
    }
    const GroupSwitch s = sw->second;
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kSpeechModule,
                                                     [&](json& o) { o[s.key] = s.value; });
    services::actionReply(m, ctx, st, std::string(s.label) + (s.value ? "已开启" : "已关闭"), ev);
    return true;
  }
  if (tg != targets.end()) {
    auto target = services::exactTargetArgument(cmd.Arguments, mentions);
    if (!target) {
      services::reply(m, ctx, "格式：" + c + "QQ号，或" + c + " @成员", ev);
      return true;
    }
    const TargetList t = tg->second;
    const std::string qq = *target;
    // The effective list (global settings included) unless the group's own
    // overrides hold one as committed; written back whole.
    std::vector<std::string> effective;
    const json current = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kSpeechModule);
    if (auto it = current.find(t.key); it != current.end()) effective = stringsAny(*it);
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kSpeechModule, [&](json& o) {
      std::vector<std::string> list = effective;
      // With a global list of A and no group list, adding B stores A and B for the group. If the
      // group has its own list at this moment, that one counts and not the copy read before.
      if (auto it = o.find(t.key); it != o.end()) list = stringsAny(*it);
      std::vector<std::string> out;
      if (t.add) {
        out = list;
        bool present = false;
        for (const std::string& e : list) present = present || base::TrimSpace(e) == qq;
        // A number already listed is not added twice, and the reply still reports it as on.
        if (!present) out.push_back(qq);
      } else {
        for (const std::string& e : list) {
          if (e != qq) out.push_back(e);
        }
      }
      o[t.key] = out;
    });
    services::actionReply(m, ctx, st, std::string(t.label) + (t.add ? "已开启" : "已关闭") + "：" + qq, ev);
    return true;
  }
  // 设定针对禁言时间
  auto minutes = targetMuteMinutes(cmd.Arguments);
  // A mention is refused too, since the time holds for the whole target list and not for one
  // member.
  if (!minutes || !mentions.empty()) {
    services::reply(m, ctx, "格式：设定针对禁言时间+分钟，范围 1 到 43200", ev);
    return true;
  }
  auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kSpeechModule,
                                                   [&](json& o) { o["target_mute_minutes"] = *minutes; });
  services::actionReply(m, ctx, st, "针对禁言时间已设为 " + std::to_string(*minutes) + " 分钟", ev);
  return true;
}

bool speechPolicy(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  const std::string& user = ev.Sender.UserID;
  // The role carried by the event settles the plain case before any settings are read.
  if (group.empty() || user.empty() || sdk::IsManagerRole(ev.Sender.Role) ||
      services::pluginOwnerOrAdmin(m, bot, user)) {
    return false;
  }
  if (services::isWhitelisted(m, bot, group, user)) return false;
  const json settings = services::groupModuleSettingsFor(m, bot, group, kSpeechModule);
  const bool recall = boolv(settings, "group_recall") || listed(settings, "target_recall_qqs", user);
  const bool mute = boolv(settings, "group_mute") || listed(settings, "target_mute_qqs", user);
  if (!recall && !mute) return false;
  // Asked only when a rule hits. If the role cannot be confirmed nothing is done, so that a
  // manager is not muted on a guess.
  auto manager = services::isManager(m, ctx, ev);
  if (!manager) {
    m.logger().Warn("无法复核发言限制对象的群角色，已跳过自动处置",
                    {{"group_id", group}, {"user_id", user}, {"error", manager.error()}});
    return false;
  }
  if (*manager) return false;
  // The recall needs both numbers of the message; if one is 0 it is skipped, and the mute still
  // runs.
  if (recall && ev.MsgSeq != 0 && ev.MsgRandom != 0) {
    if (auto st = m.sdk().RecallGroupMessage(ctx, bot, group, ev.MsgSeq, ev.MsgRandom); !st) {
      m.logger().Warn("发言系统撤回失败", {{"group_id", group}, {"user_id", user}, {"error", st.error()}});
    }
  }
  if (mute) {
    int64_t minutes = wholeUnits(num(settings, "target_mute_minutes"));
    // A length below one still mutes for a minute. The product passed below is in seconds, so 10
    // minutes become 600.
    if (minutes < 1) minutes = 1;
    if (auto st = services::setTrackedGroupMute(m, ctx, bot, group, user, bot, "发言限制", minutes * 60); !st) {
      m.logger().Warn("发言系统禁言失败", {{"group_id", group}, {"user_id", user}, {"error", st.error()}});
    }
  }
  // The message counts as taken even if the recall or the mute failed; failures are only logged.
  return true;
}

}  // namespace plugin::moderation
