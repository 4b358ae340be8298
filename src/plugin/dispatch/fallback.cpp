/*
 * Runs the first and last links of the group-message chain: a keyword filter that recalls and
 * mutes, and plain-text administration commands that act directly through the framework. Both
 * return true once they have taken a message, even when the action failed, and false to leave it
 * alone. Both also re-check the sender's rank through isManager before acting and do nothing to
 * the group when that lookup fails. The filter works with or without the data store, while the
 * administration commands step aside when there is one.
 */
#include "plugin/dispatch/fallback.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/dispatch/links.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/recall_history.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "sdk/event.h"

namespace plugin::dispatch {

namespace {

using namespace std::chrono_literals;

// Words that may be followed by a target. No entry is the beginning of another, so their order
// doesn't matter. Each needs a branch in handleCommand as well: without one, the command would be
// accepted and end with no reply.
constexpr std::string_view kPrefixed[] = {"禁言",   "解禁",   "解除禁言", "设管理员", "设置管理员",
                                          "取消管理员", "踢出", "拉黑踢出", "设置头衔", "取消头衔"};

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.starts_with(w)) return true;
  }
  return false;
}

}  // namespace

// Whole-word commands must match exactly, so 全体禁言 with anything after it is not taken by the first
// test.
bool isManagementCommand(std::string_view text) {
  if (text == "全体禁言" || text == "解除全体禁言" || text == "取消全体禁言" || text == "群签到" || text == "撤回") {
    return true;
  }
  // Only 撤回 followed by a space gets here with arguments; the bare word was accepted above.
  if (text.starts_with("撤回 ")) return services::validCommandBoundary(text, "撤回", false);
  for (std::string_view word : kPrefixed) {
    if (text.starts_with(word) && services::validCommandBoundary(text, word, false)) return true;
  }
  return false;
}

bool handleModeration(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  const config::Moderation& mod = m.config().Moderation;
  // The cheap tests come first, since this runs for each member message that reaches the chain.
  if (!config::InScope(mod.Enabled, mod.GroupIDs, ev.GroupID) || mod.ForbiddenWords.empty()) return false;
  const std::string& sender = ev.Sender.UserID;
  // The role carried by the message spares known managers the lookup further down. That lookup is
  // still needed before punishing, for a manager whose message doesn't show the role.
  if (services::isPluginSuperAdmin(m, ev.SelfID, sender) || sdk::IsManagerRole(ev.Sender.Role)) {
    return false;
  }
  if (m.suiteStore() && services::isWhitelisted(m, ev.SelfID, ev.GroupID, sender)) return false;
  // Only the message is lowered here; the words are compared as configured. "SPAM" in a message
  // therefore matches the word "spam".
  const std::string text = base::ToLower(ev.Text());
  const std::string* word = nullptr;
  for (const auto& w : mod.ForbiddenWords) {
    // An empty word would be found in any text and punish everyone, so it is skipped. The first
    // match in list order wins and is the one logged.
    if (!w.empty() && text.find(w) != std::string::npos) {
      word = &w;
      break;
    }
  }
  // Harmless messages leave before the shared context is asked for, which would otherwise create
  // it.
  if (word == nullptr) return false;
  const base::ContextPtr& ctx = ectx.get();
  // Without a number the sender is nobody the records or the member list
  // could name a manager; his role in the message was looked at above.
  const bool numbered = !sender.empty();
  if (numbered) {
    auto manager = services::isManager(m, ctx, ev);
    if (!manager) {
      m.logger().Warn("无法复核违禁词处置对象的群角色，已跳过自动处置",
                      {{"group_id", ev.GroupID}, {"user_id", sender}, {"error", manager.error()}});
      return false;
    }
    // A manager's message stays unhandled, so the later links can still read it as a command.
    if (*manager) return false;
  }
  // A recall needs both numbers. Without them, or when the recall fails, the mute below is still
  // tried.
  if (mod.RecallMessage && ev.MsgSeq != 0 && ev.MsgRandom != 0) {
    if (auto st = m.sdk().RecallGroupMessage(ctx, ev.SelfID, ev.GroupID, ev.MsgSeq, ev.MsgRandom); !st) {
      m.logger().Warn("违规消息撤回失败", {{"group_id", ev.GroupID}, {"error", st.error()}});
    } else {
      // Anti-recall must never post again what moderation removed.
      services::RecallMessageRef ref;
      ref.seq = ev.MsgSeq;
      ref.random = ev.MsgRandom;
      services::forgetRecalledMessages(m, ev.SelfID, ev.GroupID, sender, {ref});
    }
  }
  // Zero or less means recall only; the message still counts as handled.
  if (mod.MuteDurationSec > 0) {
    // Nobody to mute: the punishment failed, though the message was dealt with.
    if (!numbered) {
      m.logger().Warn("违规成员禁言失败",
                      {{"group_id", ev.GroupID}, {"user_id", sender}, {"error", "发送者没有 QQ 号"}});
      return true;
    }
    // Caps the mute at 30 days, 2,592,000 seconds: a configured 5,000,000 becomes 2,592,000.
    const int64_t secs = std::min<int64_t>(mod.MuteDurationSec, 30LL * 86400);
    // The bot's own ID goes where the commands pass the sender's, since nobody ordered this mute.
    if (auto st = services::setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, sender, ev.SelfID, "关键词处理", secs);
        !st) {
      m.logger().Warn("违规成员禁言失败", {{"group_id", ev.GroupID}, {"user_id", sender}, {"error", st.error()}});
      return true;
    }
  }
  m.logger().Info("已处理关键词违规消息", {{"group_id", ev.GroupID}, {"user_id", sender}, {"matched_rule", *word}});
  return true;
}

bool handleCommand(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  const std::string full = ev.Text();
  // A view into full, which must outlive each use of text below.
  std::string_view text = base::TrimSpace(full);
  const std::string& prefix = m.config().CommandPrefix;
  if (!prefix.empty()) {
    if (!text.starts_with(prefix)) return false;
    // Trimmed again so that a space after the prefix is allowed: with prefix "#", "# 解禁 123"
    // becomes "解禁 123".
    text = base::TrimSpace(text.substr(prefix.size()));
  }
  if (text.empty()) return false;
  // Answered before the store and permission checks, so any member can ask for it.
  if (text == "群管帮助" || text == "群管理帮助") {
    services::reply(m, ectx.get(), kFallbackHelp, ev);
    return true;
  }
  if (m.suiteStore() || !isManagementCommand(text)) return false;
  const base::ContextPtr& ctx = ectx.get();
  if (ev.HasReply()) {
    services::reply(m, ctx, "引用消息不作为指令参数，请单独发送完整指令", ev);
    return true;
  }
  auto manager = services::isManager(m, ctx, ev);
  if (!manager) {
    m.logger().Warn("无法复核命令权限", {{"self_id", ev.SelfID},
                                         {"group_id", ev.GroupID},
                                         {"user_id", ev.Sender.UserID},
                                         {"error", manager.error()}});
    services::reply(m, ctx, "暂时无法复核群管理权限，请稍后重试", ev);
    return true;
  }
  // From here on every path returns true: the command was recognized, whether it is refused, fails
  // or succeeds.
  if (!*manager) {
    services::reply(m, ctx, "只有群主、管理员或插件超级管理员可以执行此命令", ev);
    return true;
  }
  Framework& fw = m.sdk();
  const std::vector<std::string> mentions = ev.Mentions();
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  // The target and the text after it; replies the error and answers false.
  auto target = [&](std::initializer_list<std::string_view> aliases, services::CommandTarget* out) {
    std::vector<std::string> a(aliases.begin(), aliases.end());
    *out = services::commandTarget(text, a, mentions);
    if (!out->error.empty()) {
      services::reply(m, ctx, out->error, ev);
      return false;
    }
    return true;
  };
  auto onlyTarget = [&](const services::CommandTarget& t, std::string_view usage) {
    // Leftover text refuses the whole command, so nothing is carried out on a half-understood
    // line.
    if (t.rest.empty()) return true;
    services::reply(m, ctx, usage, ev);
    return false;
  };

  if (text == "全体禁言") {
    // The framework call runs while the arguments are evaluated; actionReply receives its result
    // together with the success text.
    services::actionReply(m, ctx, fw.SetGroupMuteAll(ctx, bot, group, true), "已开启全体禁言", ev);
  } else if (text == "解除全体禁言" || text == "取消全体禁言") {
    services::actionReply(m, ctx, fw.SetGroupMuteAll(ctx, bot, group, false), "已解除全体禁言", ev);
  } else if (text == "群签到") {
    services::actionReply(m, ctx, fw.GroupSign(ctx, bot, group), "群签到请求已完成", ev);
  } else if (text == "撤回" || text.starts_with("撤回 ")) {
    services::handleMemberRecallCommand(m, ctx, base::TrimSpace(text.substr(std::string_view("撤回").size())), mentions,
                                        ev);
  } else if (startsWithAny(text, {"解除禁言", "解禁"})) {
    services::CommandTarget t;
    // Whichever check fails has already replied, so returning here avoids a second answer. The
    // usage check runs only once a target was found.
    if (!target({"解除禁言", "解禁"}, &t) || !onlyTarget(t, "格式：解禁QQ号，或解禁 @成员")) return true;
    // A duration of 0 seconds lifts the mute, through the same tracked call that sets one.
    services::actionReply(m, ctx,
                          services::setTrackedGroupMute(m, ctx, bot, group, t.target, ev.Sender.UserID, "解禁指令", 0),
                          "已解除成员 " + t.target + " 的禁言", ev);
  } else if (text.starts_with("禁言")) {
    services::CommandTarget t;
    if (!target({"禁言"}, &t)) return true;
    auto d = services::parseMuteDuration(t.rest, std::chrono::duration_cast<base::Nanos>(10min));
    if (!d) {
      services::reply(m, ctx, d.error().message(), ev);
      return true;
    }
    // Fractions of a second are cut off: 1.5 s is sent as 1.
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    services::actionReply(
        m, ctx, services::setTrackedGroupMute(m, ctx, bot, group, t.target, ev.Sender.UserID, "禁言指令", secs),
        "已禁言成员 " + t.target + " " + services::formatDuration(*d), ev);
  } else if (text.starts_with("取消管理员")) {
    services::CommandTarget t;
    if (!target({"取消管理员"}, &t) || !onlyTarget(t, "格式：取消管理员QQ号，或取消管理员 @成员")) return true;
    auto st = fw.SetGroupAdmin(ctx, bot, group, t.target, false);
    // Dropped only after a successful change, so the cached admins don't outlive it; a failed call
    // leaves the cache alone.
    if (st) services::invalidateAdminCache(m, bot, group);
    services::actionReply(m, ctx, st, "已取消成员 " + t.target + " 的管理员身份", ev);
  } else if (startsWithAny(text, {"拉黑踢出", "踢出"})) {
    services::CommandTarget t;
    if (!target({"拉黑踢出", "踢出"}, &t) || !onlyTarget(t, "格式：踢出QQ号，或踢出 @成员")) return true;
    // The last argument is true for 拉黑踢出 and false for 踢出; the success text is the same for both.
    services::actionReply(m, ctx, fw.KickGroupMember(ctx, bot, group, t.target, text.starts_with("拉黑踢出")),
                          "已将成员 " + t.target + " 移出群聊", ev);
  } else if (startsWithAny(text, {"设置头衔", "取消头衔"})) {
    services::CommandTarget t;
    if (!target({"设置头衔", "取消头衔"}, &t)) return true;
    const bool clear = text.starts_with("取消头衔");
    // Setting needs a title, because an empty one is what clears it. Text after the target of 取消头衔
    // is ignored.
    if (!clear && t.rest.empty()) {
      services::reply(m, ctx, "请填写头衔内容", ev);
      return true;
    }
    services::actionReply(m, ctx, fw.SetGroupSpecialTitle(ctx, bot, group, t.target, clear ? "" : t.rest),
                          "成员头衔已更新", ev);
  } else if (startsWithAny(text, {"设置管理员", "设管理员"})) {
    services::CommandTarget t;
    if (!target({"设置管理员", "设管理员"}, &t) || !onlyTarget(t, "格式：设置管理员QQ号，或设置管理员 @成员")) {
      return true;
    }
    auto st = fw.SetGroupAdmin(ctx, bot, group, t.target, true);
    if (st) services::invalidateAdminCache(m, bot, group);
    services::actionReply(m, ctx, st, "已将成员 " + t.target + " 设为管理员", ev);
  }
  return true;
}

}  // namespace plugin::dispatch
