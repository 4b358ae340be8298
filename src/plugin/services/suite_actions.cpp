// The one executor of automatic punishments (monitor words, media policy,
// anti-spam, card words): recall, kick, warn and mute in that order, each
// tried even when an earlier one failed, then the group's event prompt.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/moderation_words.h"
#include "plugin/services/recall_history.h"
#include "plugin/services/reply.h"
#include "plugin/services/sender.h"
#include "plugin/services/suite_actions.h"
#include "plugin/services/warnings.h"
#include "sdk/event.h"

namespace plugin::services {

namespace {

constexpr int64_t kDefaultMuteSeconds = 600;
// Why a kick, warning or mute of a sender without a number did not happen.
constexpr const char* kNoSenderNumber = "发送者没有 QQ 号";

// The event prompt of a successful step, first that applies; "" for none.
std::string_view promptKey(std::string_view rule_id, std::string_view pattern, bool kicked, bool muted,
                           bool recalled) {
  // Looks only at rules with a known prefix or id, so a rule such as "anti-spam" falls through to
  // the empty result and no prompt is sent.
  const bool local = rule_id.starts_with("local:");
  const bool global = rule_id.starts_with("global:");
  // Kick outranks mute and mute outranks recall, so several successful steps still give one
  // prompt. For "local:7" with recall and kick both done the result is "触发本群踢人词"; had the kick
  // failed, the recall would decide and give "触发本群撤回词".
  if (kicked && local) return "触发本群踢人词";
  if (kicked && global) return "触发全局踢人词";
  if (muted && local) return "触发本群禁言词";
  if (muted && global) return "触发全局禁言词";
  if (recalled && local) return "触发本群撤回词";
  if (recalled && global) return "触发全局撤回词";
  // For the media policy the pattern names the kind of content, and only a successful recall has a
  // prompt; a media rule that only muted gets none.
  if (recalled && rule_id == "media-policy" && pattern == "number") return "号码撤回检测";
  if (recalled && rule_id == "media-policy" && pattern == "link") return "链接撤回检测";
  return {};
}

}  // namespace

// Each step leaves its outcome in a success flag or in the failure list. The flags then choose the
// prompt and the return value, while the list feeds the warning log and the operation log, so one
// call can report both a success and a failure.
bool applySuiteAction(Manager& m, const base::ContextPtr& ctx, std::string_view action_word, int64_t seconds,
                      std::string_view rule_id, const sdk::Event& ev, std::string_view pattern) {
  const std::string action = services::normalizeModerationAction(action_word);
  // An action word that cannot be normalized stops everything here, before any step is tried and
  // without an operation log entry.
  if (action.empty()) {
    m.logger().Warn("监控动作无效，未执行", {{"rule_id", rule_id}, {"action", action_word}, {"group_id", ev.GroupID}});
    return false;
  }
  const std::string& qq = ev.Sender.UserID;
  // A sender without a number: his message can still be recalled, but there
  // is nobody to kick, warn or mute. Such a step did not succeed, and is
  // reported below with the failures.
  const bool numbered = services::senderNumbered(ev);
  // Collected rather than returned at once, because a failed step must not keep the later ones
  // from running.
  std::vector<std::string> failures;
  bool recalled = false, kicked = false, muted = false, warned = false;
  // A substring test, so one action text can ask for several steps: a text holding both "recall"
  // and "mute" runs both. A new step name must therefore not contain an existing one.
  auto has = [&](std::string_view step) { return action.find(step) != std::string::npos; };
  // Whether to take a step that acts on the sender; without his number it
  // fails at once, with this reason.
  auto takeOnSender = [&](std::string_view step, std::string_view failed) {
    // A step that was not asked for is no failure, so this test comes before the number check.
    // Both cases return false, but only a requested step leaves a reason in failures.
    if (!has(step)) return false;
    if (!numbered) failures.push_back(std::string(failed) + kNoSenderNumber);
    return numbered;
  };

  if (has("recall")) {
    // The recall call identifies the message by both values; with either one zero it is not made,
    // and the reason is recorded instead.
    if (ev.MsgSeq == 0 || ev.MsgRandom == 0) {
      failures.emplace_back("消息缺少 msg_seq/msg_random，无法撤回");
    } else if (auto st = m.sdk().RecallGroupMessage(ctx, ev.SelfID, ev.GroupID, ev.MsgSeq, ev.MsgRandom); !st) {
      failures.push_back("撤回失败：" + st.error().message());
    } else {
      recalled = true;
      // Anti-recall must never post again what moderation removed.
      services::RecallMessageRef ref;
      ref.seq = ev.MsgSeq;
      ref.random = ev.MsgRandom;
      // Done only after the recall succeeded, so a message that is still visible in the group
      // keeps its history.
      services::forgetRecalledMessages(m, ev.SelfID, ev.GroupID, qq, {ref});
    }
  }
  if (takeOnSender("kick", "踢出失败：")) {
    if (auto st = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, qq, true); !st) {
      failures.push_back("踢出失败：" + st.error().message());
    } else {
      kicked = true;
    }
  }
  if (takeOnSender("warn", "警告失败：")) {
    // addWarning does more than count: at the threshold it also kicks or mutes. It logs its own
    // failures and returns only the count, so none of them reach the failure list here.
    const int64_t count = services::addWarning(m, ctx, qq, ev);
    // Read again because addWarning does not return the policy it judged by; the texts below need
    // the threshold and the label of the punishment.
    auto [threshold, label] = services::warningTemplatePolicy(m, ev.SelfID, ev.GroupID);
    const services::TemplateValues values{{"艾特警告", qq},
                                          {"当前次数", std::to_string(count)},
                                          {"设定次数", std::to_string(threshold)},
                                          {"当前惩罚", label}};
    // With a threshold of 3, warnings 1 and 2 use the "警告" reply and name the coming punishment;
    // from warning 3 on the "警告惩罚" reply is used.
    if (count < threshold) {
      services::replyCommand(m, ctx, "警告",
                             fmt::format("成员：{}\n当前警告：{}/{}\n达到次数后：{}", qq, count, threshold, label),
                             values, ev);
    } else {
      services::replyCommand(m, ctx, "警告惩罚",
                             fmt::format("成员：{}\n警告已达到 {} 次\n已执行：{}", qq, threshold, label), values, ev);
    }
    warned = true;
  }
  // Keeps the given value unless a mute is really taken, since the prompt below shows it as the
  // duration. With seconds 0 a mute shows and applies 600, while a plain recall leaves it at 0.
  int64_t effective = seconds;
  if (takeOnSender("mute", "禁言失败：")) {
    effective = seconds < 1 ? kDefaultMuteSeconds : seconds;
    if (auto st = services::setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, qq, ev.SelfID, "监控词处罚", effective);
        !st) {
      failures.push_back("禁言失败：" + st.error().message());
    } else {
      muted = true;
    }
  }

  // A warning is not passed on, because the warn step has already replied by itself. An action
  // that only warned thus ends without a second message.
  if (auto key = promptKey(rule_id, pattern, kicked, muted, recalled); !key.empty()) {
    const auto shown = std::chrono::duration_cast<base::Nanos>(std::chrono::seconds(effective));
    services::replyConfiguredEventPrompt(m, ctx, key, "已执行自动处理：{action}",
                                         {{"action", action},
                                          {"reason", std::string(pattern)},
                                          {"target_id", qq},
                                          {"mute_duration", services::formatDuration(shown)}},
                                         ev);
  }
  if (!failures.empty()) {
    std::string joined;
    // All reasons go into one text separated by "；", so a hit leaves one log line and one
    // operation entry however many steps failed.
    for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
    m.logger().Warn("监控词命中但动作未全部成功", {{"rule_id", rule_id},
                                                   {"self_id", ev.SelfID},
                                                   {"group_id", ev.GroupID},
                                                   {"user_id", qq},
                                                   {"pattern", pattern},
                                                   {"action", action},
                                                   {"error", joined}});
    // Without a data store the failure is still in the log above; only the operation entry is
    // skipped.
    if (const auto& store = m.suiteStore()) {
      appendOperationLog(m, *store, "监控动作失败", "advertising",
                         {{"rule_id", rule_id},
                          {"self_id", ev.SelfID},
                          {"group_id", ev.GroupID},
                          {"user_id", qq},
                          {"pattern", pattern},
                          {"action", action},
                          {"error", joined}});
    }
  }
  // One success is enough. If the recall fails and the mute works, the failures are logged above,
  // the success is logged below, and the caller gets true.
  const bool succeeded = recalled || kicked || muted || warned;
  if (succeeded) {
    m.logger().Info("监控词动作已执行", {{"rule_id", rule_id},
                                         {"self_id", ev.SelfID},
                                         {"group_id", ev.GroupID},
                                         {"user_id", qq},
                                         {"pattern", pattern},
                                         {"action", action}});
  }
  return succeeded;
}

}  // namespace plugin::services
