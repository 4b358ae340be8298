/*
 * Sends text or segments to a group and takes messages back after a delay. Both send paths pass
 * the silence check and name decoration, and a successful send then goes through afterSent, which
 * counts it and hands its reference to the recall scheduler. Messages from other configured bots
 * enter at the scheduler without being counted here. The scheduler puts a timer on the manager,
 * and recallNow makes the framework call when it fires. The chat commands at the end edit the same
 * per-group settings that scheduling and recall read.
 */
#include "plugin/services/arguments.h"
#include "plugin/services/send_path.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/member_names.h"
#include "plugin/services/reply.h"
#include "plugin/services/speech_stats.h"

namespace plugin::services {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kRecallCallTimeout{20};

json selfRecallSettings(Manager& m, std::string_view self_id, std::string_view group_id) {
  return services::groupModuleSettingsFor(m, self_id, group_id, services::kSelfRecallModule);
}

// Counts the bot's message and arranges its recall.
void afterSent(Manager& m, std::string_view self_id, std::string_view group_id, const sdk::MessageRef& ref) {
  // Every message the bot sends counts as its own speech.
  services::recordSpeechFor(m, self_id, group_id, self_id);
  scheduleGroupMessageRecall(m, self_id, group_id, ref.MsgSeq, ref.MsgRandom);
}

// Runs once the delay is over and reads the settings again, so turning recall or the group off in
// the meantime cancels recalls already waiting. A failed call is logged and not repeated.
void recallNow(Manager& m, const std::string& self_id, const std::string& group_id, uint64_t seq, uint64_t rnd) {
  if (!boolv(selfRecallSettings(m, self_id, group_id), "enabled")) return;
  if (!m.config().GroupEnabled(group_id) || !services::suiteGroupEnabled(m, self_id, group_id)) return;
  // Its own deadline: the recall belongs to no connection.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRecallCallTimeout);
  // Releases the deadline context on every way out, including after a failed call.
  base::ScopeExit end_ctx(cancel);
  auto done = m.sdk().RecallGroupMessage(ctx, self_id, group_id, seq, rnd);
  if (!done) {
    m.logger().Warn("自动撤回机器人消息失败", {{"self_id", self_id},
                                               {"group_id", group_id},
                                               {"msg_seq", static_cast<unsigned long long>(seq)},
                                               {"error", done.error()}});
  }
}

}  // namespace

// Fractions are cut off: 45.9 gives 45, while 0.5 is below one second and gives the default 30.
int64_t selfRecallDelaySeconds(const json& settings) {
  const double d = num(settings, "delay_seconds");
  // NaN compares false with everything, so without the finite test it would pass both range checks
  // and reach an undefined conversion.
  if (!std::isfinite(d) || d < 1) return kDefaultRecallDelaySeconds;
  // Far beyond any accepted value; keeps the conversion defined.
  if (d > static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(std::trunc(d));
}

// A silent group returns Ok, so a caller cannot tell from the status that nothing was sent.
base::Status sendGroupText(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                           std::string_view group_id, std::string_view text) {
  if (services::groupSilent(m, self_id, group_id)) return base::Ok();
  auto [segments, mention] = services::renderedTemplateSegments(text);
  // The segment path does its own decorating and counting; returning here keeps the message from
  // being counted twice.
  if (mention) return sendGroupSegments(m, ctx, self_id, group_id, segments);
  const std::string decorated = services::decorateMemberQQs(m, self_id, group_id, text);
  auto ref = m.sdk().SendGroupWithRef(ctx, self_id, group_id, decorated);
  if (!ref) return base::Fail(ref.error());
  afterSent(m, self_id, group_id, *ref);
  return base::Ok();
}

base::Status sendGroupSegments(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                               std::string_view group_id, const std::vector<sdk::Segment>& segments) {
  auto ref = sendGroupSegmentsWithRef(m, ctx, self_id, group_id, segments);
  if (!ref) return base::Fail(ref.error());
  return base::Ok();
}

base::Result<sdk::MessageRef> sendGroupSegmentsWithRef(Manager& m, const base::ContextPtr& ctx,
                                                       std::string_view self_id, std::string_view group_id,
                                                       const std::vector<sdk::Segment>& segments) {
  // Success with an empty reference: no message went out, so no speech is counted and no recall is
  // planned.
  if (services::groupSilent(m, self_id, group_id)) return sdk::MessageRef{};
  const auto decorated = services::decorateMemberSegments(m, self_id, group_id, segments);
  auto ref = m.sdk().SendGroupSegmentsWithRef(ctx, self_id, group_id, decorated);
  if (!ref) return ref;
  // Reached only after the framework accepted the message, so failed sends are neither counted nor
  // scheduled.
  afterSent(m, self_id, group_id, *ref);
  return ref;
}

void scheduleGroupMessageRecall(Manager& m, std::string_view self_id, std::string_view group_id, uint64_t msg_seq,
                                uint64_t msg_random) {
  if (!m.suiteStore()) return;
  const json settings = selfRecallSettings(m, self_id, group_id);
  if (!boolv(settings, "enabled")) return;
  // A recall needs both numbers, and a zero in either means there is no handle. Testing this after
  // the switch keeps groups without self-recall from filling the log.
  if (msg_seq == 0 || msg_random == 0) {
    m.logger().Info("机器人消息未返回撤回句柄，跳过自动撤回", {{"self_id", self_id}, {"group_id", group_id}});
    return;
  }
  // Fixed at scheduling time: a later change of the delay applies to later messages, not to those
  // already waiting.
  const int64_t delay = selfRecallDelaySeconds(settings);
  // The timer only wakes the recall; the framework call runs on the one-off
  // workers, so a burst of recalls waiting on a slow framework stays within
  // them, and scheduled jobs stuck on it never hold a recall up.
  std::weak_ptr<Manager> weak = m.weak_from_this();
  // The ids are copied because the caller's views may be gone when the timer fires. The weak
  // pointer keeps a waiting recall from prolonging the manager's life; if the manager is gone, the
  // task does nothing.
  m.afterInBackground(std::chrono::seconds(delay), "机器人消息自动撤回",
                      [weak, self = std::string(self_id), group = std::string(group_id), msg_seq, msg_random] {
                        if (auto mm = weak.lock()) recallNow(*mm, self, group, msg_seq, msg_random);
                      });
}

void scheduleConfiguredBotRecall(Manager& m, const sdk::Event& ev) {
  if (ev.MsgSeq == 0 || ev.MsgRandom == 0 || !m.suiteStore()) return;
  const json settings = selfRecallSettings(m, ev.SelfID, ev.GroupID);
  auto it = settings.find("bot_qqs");
  if (it == settings.end()) return;
  const std::string_view sender = ev.Sender.UserID;
  // Without this, a blank entry in the list would match an event that has no sender number.
  if (sender.empty()) return;
  // Stops at the first match, so a number listed twice, say with and without spaces, still gets
  // one recall. The enabled switch is checked by the scheduler.
  for (const std::string& qq : stringsAny(*it)) {
    if (base::TrimSpace(qq) == sender) {
      scheduleGroupMessageRecall(m, ev.SelfID, ev.GroupID, ev.MsgSeq, ev.MsgRandom);
      return;
    }
  }
}

namespace {

// Whole seconds 1..86400: trimmed decimal with an optional sign.
std::optional<int64_t> recallDelayArgument(std::string_view text) {
  return services::wholeNumberInRange(text, 1, kMaxRecallDelaySeconds);
}

// One QQ number: the word alone, or exactly one mention and no text.
std::optional<std::string> exactTargetArgument(std::string_view arguments, const sdk::Event& ev) {
  std::string_view args = base::TrimSpace(arguments);
  while (true) {
    if (base::StartsWith(args, "+")) {
      args.remove_prefix(1);
    } else if (base::StartsWith(args, "＋")) {
      // The full-width plus takes several bytes, so its whole length is removed; "+＋10001" leaves
      // "10001".
      args.remove_prefix(std::string_view("＋").size());
    } else {
      break;
    }
  }
  args = base::TrimSpace(args);
  const auto mentions = ev.Mentions();
  if (mentions.size() == 1) {
    // A mention together with leftover text is ambiguous, so it is refused rather than one of the
    // two being picked.
    if (!args.empty()) return std::nullopt;
    return mentions.front();
  }
  if (!mentions.empty()) return std::nullopt;
  auto words = base::Fields(args);
  if (words.size() != 1) return std::nullopt;
  // Serves only as a check; the word is returned as typed.
  auto number = sdk::NumericID(words.front());
  if (!number) return std::nullopt;
  return std::string(words.front());
}

}  // namespace

// True means the word was one of these commands, even when the argument was wrong or the update
// failed; false leaves the word to the caller.
bool handleSelfRecallCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                             std::string_view canonical, std::string_view arguments) {
  if (canonical == "开启撤回自身" || canonical == "关闭撤回自身") {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "分群撤回开关只能在群聊中设置", ev);
      return true;
    }
    const bool on = canonical == "开启撤回自身";
    // The callback changes one key of the settings object, so the delay and the bot list survive
    // switching recall off and on.
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, services::kSelfRecallModule,
                                                     [on](json& o) { o["enabled"] = on; });
    services::actionReply(m, ctx, st, "本群撤回自身开关已更新", ev);
    return true;
  }
  if (canonical == "设置撤回时间") {
    // Out-of-range values such as 0 or 86401 get the format hint and leave the stored delay alone.
    auto seconds = recallDelayArgument(arguments);
    if (!seconds) {
      services::reply(m, ctx, "格式：设置撤回时间+秒数，范围 1 到 86400 秒", ev);
      return true;
    }
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, services::kSelfRecallModule,
                                                     [&](json& o) { o["delay_seconds"] = *seconds; });
    services::actionReply(m, ctx, st, "本群消息将在发送 " + std::to_string(*seconds) + " 秒后自动撤回", ev);
    return true;
  }
  if (canonical == "设置撤回机器") {
    auto target = exactTargetArgument(arguments, ev);
    if (!target) {
      services::reply(m, ctx, "格式：设置撤回机器+QQ号，或设置撤回机器 @机器人", ev);
      return true;
    }
    auto st =
        services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, services::kSelfRecallModule, [&](json& o) {
          std::vector<std::string> list;
          if (auto it = o.find("bot_qqs"); it != o.end()) list = stringsAny(*it);
          bool listed = false;
          // Stored entries are compared trimmed, so " 10001" already counts as 10001. Repeating
          // the command adds no second entry, and the existing ones are written back unchanged.
          for (const std::string& qq : list) listed = listed || base::TrimSpace(qq) == *target;
          if (!listed) list.push_back(*target);
          o["bot_qqs"] = list;
        });
    services::actionReply(m, ctx, st, "已将机器人 " + *target + " 加入本群自动撤回名单", ev);
    return true;
  }
  return false;
}

}  // namespace plugin::services
