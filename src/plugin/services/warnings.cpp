/*
 * Keeps a warning count for each bot, group and member in the settings store and punishes when it
 * reaches the group's threshold. addWarning is the central step, used by the chat command here and
 * by the automatic punishments: it stores the new count, then reads the policy, then kicks or
 * mutes if the count is high enough. The policy is read afresh each time, from the group's
 * "advertising" module settings first and an older per-group record second, so a changed setting
 * works from the next warning on. handleWarningCommand offers the commands that give, show and
 * clear warnings and those that edit the policy.
 */
#include "plugin/services/warnings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

// Longest mute a warning may set or store, in minutes (30 days).
constexpr int64_t kMaxWarningMuteMinutes = 43200;
// Shared by the command that sets the length and by addWarning, which meets lengths already
// stored.
constexpr const char* kMuteTooLong = "单次禁言最长为 30 天";

// The defaults apply when neither settings source has a usable value. An empty action counts as a
// mute, since only "kick" is ever tested for.
struct Policy {
  int64_t threshold = 3;
  std::string action;
  int64_t mute_minutes = 10;
};

// Each value falls back by itself: module settings, then the older record, then the default. A
// group may thus take its threshold from one source and its mute length from the other; zero and
// negative numbers count as not set.
Policy policy(Manager& m, std::string_view self_id, std::string_view group_id) {
  nlohmann::json s = services::groupModuleSettingsFor(m, self_id, group_id, "advertising");
  nlohmann::json legacy = nlohmann::json::object();
  // This key names the group but no bot, so all bots in a group share the older record, unlike the
  // counts.
  if (const auto& store = m.suiteStore()) legacy = store->Settings("warning-config/" + std::string(group_id));
  Policy p;
  if (int64_t t = wholeNum(s, "warning_threshold", base::kInt64Whole); t > 0) {
    p.threshold = t;
  } else if (int64_t lt = wholeNum(legacy, "threshold", base::kInt64Whole); lt > 0) {
    p.threshold = lt;
  }
  p.action = str(s, "warning_action");
  if (p.action.empty()) p.action = str(legacy, "action");
  if (int64_t mm = wholeNum(s, "warning_mute_minutes", base::kInt64Whole); mm > 0) {
    p.mute_minutes = mm;
  } else if (int64_t ls = wholeNum(legacy, "mute_seconds", base::kInt64Whole) / 60; ls > 0) {
    // The older record holds seconds, and the division drops the rest: 90 becomes 1 minute, while
    // 59 becomes 0 and leaves the default of 10.
    p.mute_minutes = ls;
  }
  return p;
}

int64_t readCount(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  const auto& store = m.suiteStore();
  if (!store) return 0;
  return wholeNum(store->Settings(warningSettingsKey(self_id, group_id, qq)), "count", base::kInt64Whole);
}

// The count after one more warning; it stops at 2^53-1 rather than wrap.
int64_t nextCount(int64_t current) {
  // Up to this value a double holds every whole number exactly, so the count also survives JSON
  // readers that use doubles.
  constexpr int64_t kMaxCount = (int64_t{1} << 53) - 1;
  // A negative stored count is treated as none, so the next warning is number 1.
  if (current < 0) current = 0;
  return current >= kMaxCount ? kMaxCount : current + 1;
}

std::string twoLines(std::string_view qq, int64_t count) {
  return "QQ：" + std::string(qq) + "\n当前警告：" + std::to_string(count);
}

}  // namespace

// Reading, counting and clearing all build their key here, which keeps them on the same record.
// The parts are trimmed so that stray spaces do not open a second one: "1", " 22 " and "333" give
// "warning/1/22/333".
std::string warningSettingsKey(std::string_view self_id, std::string_view group_id, std::string_view qq) {
  return "warning/" + std::string(base::TrimSpace(self_id)) + "/" + std::string(base::TrimSpace(group_id)) + "/" +
         std::string(base::TrimSpace(qq));
}

std::pair<int64_t, std::string> warningTemplatePolicy(Manager& m, std::string_view self_id,
                                                      std::string_view group_id) {
  Policy p = policy(m, self_id, group_id);
  // Anything other than "kick" is labelled a mute, matching the branch addWarning takes; the two
  // must change together.
  return {p.threshold, p.action == "kick" ? "踢出" : "禁言"};
}

int64_t addWarning(Manager& m, const base::ContextPtr& ctx, std::string_view qq, const sdk::Event& ev) {
  // Also the result without a data store: nothing can be remembered then, so each warning counts
  // as the first.
  int64_t count = 1;
  if (const auto& store = m.suiteStore()) {
    // One read-modify-write under the store's lock: two warnings at the same
    // moment (a command and a monitor word, or two bots' shards) both count.
    const std::string at = base::FormatRFC3339(m.now());
    auto saved = store->UpdateSettingsWith(
        warningSettingsKey(ev.SelfID, ev.GroupID, qq),
        [&](const nlohmann::json& current) -> base::Result<std::optional<nlohmann::json>> {
          // Computed from the value the store hands in, not from an earlier read, and passed out
          // through the captured variable for the threshold test below.
          count = nextCount(wholeNum(current, "count", base::kInt64Whole));
          return nlohmann::json{{"count", count}, {"updated_at", at}};
        },
        datastore::SettingsAudit::kSilent);
    // A failed save is only logged; the threshold is still judged with the count in hand.
    if (!saved) {
      m.logger().Warn("保存警告次数失败", {{"self_id", ev.SelfID},
                                            {"group_id", ev.GroupID},
                                            {"user_id", qq},
                                            {"error", saved.error().message()}});
    }
  }
  Policy p = policy(m, ev.SelfID, ev.GroupID);
  // The count is not reset after a punishment, so with a threshold of 3 the fourth warning
  // punishes again until the record is cleared.
  if (count < p.threshold) return count;
  // Failures of the kick or mute are logged and not returned; the caller learns the count only.
  // For a mute the limit is tested before minutes become seconds, so the product is at most 43200
  // * 60 = 2592000.
  if (p.action == "kick") {
    if (auto st = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, qq, false); !st) {
      m.logger().Warn("警告达到阈值后踢出失败", {{"self_id", ev.SelfID},
                                                 {"group_id", ev.GroupID},
                                                 {"user_id", qq},
                                                 {"error", st.error().message()}});
    }
  } else {
    // A length stored before the bound existed is refused, not cut short.
    base::Status st = p.mute_minutes > kMaxWarningMuteMinutes
                          ? base::Status(base::Fail(kMuteTooLong, base::ErrorKind::InvalidArgument))
                          : setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, qq, ev.SelfID, "警告处罚",
                                                p.mute_minutes * 60);
    if (!st) {
      m.logger().Warn("警告达到阈值后禁言失败", {{"self_id", ev.SelfID},
                                                 {"group_id", ev.GroupID},
                                                 {"user_id", qq},
                                                 {"error", st.error().message()}});
    }
  }
  return count;
}

bool handleWarningCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                          const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  static constexpr std::string_view kWords[] = {
      "警告",         "查警告",         "我的警告",         "清空警告",
      "设定警告次数", "设定警告词时间", "设定警告处理禁言", "设定警告处理踢出"};
  // False is returned only here and means the command belongs to someone else. Every later exit
  // returns true, even after a format error, so that the command is not handled twice.
  if (std::find(std::begin(kWords), std::end(kWords), c) == std::end(kWords)) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "警告系统只能在目标群内使用", ev);
    return true;
  }
  std::vector<std::string> mentions = ev.Mentions();
  if (c == "警告" || c == "查警告" || c == "清空警告") {
    auto target = exactTargetArgument(cmd.Arguments, mentions);
    if (!target) {
      services::reply(m, ctx, "格式：" + c + "QQ号，或" + c + " @成员", ev);
      return true;
    }
    // Showing a count changes nothing, so it is answered before the check on whether the sender
    // may act on this target.
    if (c == "查警告") {
      services::reply(m, ctx, twoLines(*target, readCount(m, ev.SelfID, ev.GroupID, *target)), ev);
      return true;
    }
    if (!services::allowManualTarget(m, ctx, ev.GroupID, *target, ev)) return true;
    if (c == "清空警告") {
      // Starts as a failure so that a missing store is reported through the same reply as a failed
      // write.
      base::Status st = base::Fail("当前群尚未初始化");
      if (const auto& store = m.suiteStore()) {
        // The record stays with a count of 0 rather than being removed; the next warning then
        // makes it 1.
        st = store->UpdateRuntimeSettings(warningSettingsKey(ev.SelfID, ev.GroupID, *target), {{"count", 0}});
      }
      services::actionReply(m, ctx, st, "警告记录已清空", ev);
      return true;
    }
    // At the threshold the member is already kicked or muted when this returns, so the reply below
    // follows the punishment.
    int64_t count = addWarning(m, ctx, *target, ev);
    auto [threshold, label] = warningTemplatePolicy(m, ev.SelfID, ev.GroupID);
    services::replyCommand(m, ctx, "警告", twoLines(*target, count),
                           {{"艾特警告", *target},
                            {"对方QQ", *target},  // the mention follows the target's number
                            {"当前次数", std::to_string(count)},
                            {"设定次数", std::to_string(threshold)},
                            {"当前惩罚", label}},
                           ev);
    return true;
  }
  if (c == "我的警告") {
    if (!noCommandArguments(cmd.Arguments, mentions)) {
      services::reply(m, ctx, "格式：我的警告", ev);
      return true;
    }
    // His warnings are kept under his number.
    if (!senderNumbered(ev)) return true;
    int64_t count = readCount(m, ev.SelfID, ev.GroupID, ev.Sender.UserID);
    services::replyCommand(m, ctx, c, twoLines(ev.Sender.UserID, count),
                           {{"艾特警告", ev.Sender.UserID}, {"当前次数", std::to_string(count)}}, ev);
    return true;
  }
  if (c == "设定警告次数" || c == "设定警告词时间") {
    std::string_view a = base::TrimSpace(cmd.Arguments);
    const auto read = base::ReadWholeText(a);
    // A whole number too large for the type is told apart from text that is no number, so that an
    // absurdly long mute gets the message about the limit.
    const bool overflow = !read && read.error() == base::WholeTextError::kRange;
    const bool minutes = c == "设定警告词时间";
    // The sign is read from the text because an overflowing number has no value to compare. A
    // hugely negative input therefore gets the "greater than 0" message, not the one about the
    // limit.
    const bool positive = (read || overflow) && a[0] != '-';
    const bool too_long = overflow || (read && *read > kMaxWarningMuteMinutes);
    // Applies to minutes only: 43200 is accepted and 43201 refused. A warning threshold has no
    // such bound.
    if (minutes && positive && too_long) {
      services::reply(m, ctx, kMuteTooLong, ev);
      return true;
    }
    if (!read || *read < 1) {
      services::reply(m, ctx, c == "设定警告次数" ? "请填写大于 0 的警告次数" : "请填写大于 0 的禁言分钟数", ev);
      return true;
    }
    const int64_t n = *read;
    const char* key = c == "设定警告次数" ? "warning_threshold" : "warning_mute_minutes";
    // Written to the module settings that policy reads first, so the new value takes precedence
    // over one in the older record.
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "advertising",
                                                     [&](nlohmann::json& o) { o[key] = n; });
    services::actionReply(m, ctx, st, c == "设定警告次数" ? "警告次数已更新" : "警告禁言时间已更新", ev);
    return true;
  }
  // Only the two commands that choose the punishment get this far, and their whole meaning is in
  // the name, so any argument is a format error.
  if (!noCommandArguments(cmd.Arguments, mentions)) {
    services::reply(m, ctx, "格式：" + c, ev);
    return true;
  }
  auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "advertising", [&](nlohmann::json& o) {
    // policy and addWarning compare with "kick" literally, so this spelling must match theirs.
    o["warning_action"] = c == "设定警告处理踢出" ? "kick" : "mute";
  });
  services::actionReply(m, ctx, st, "警告处罚方式已更新", ev);
  return true;
}

}  // namespace plugin::services
