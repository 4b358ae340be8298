// The member tools of the command chain: ping, feedback to the managers and
// the speech statistics.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/reply.h"
#include "plugin/services/speech_stats.h"
#include "plugin/tools/member_tools.h"
#include "plugin/tools/webmaster.h"
#include "sdk/event.h"

namespace plugin::tools {
namespace {

using nlohmann::json;

// The switch and the notify list are group settings under this module name; the messages
// themselves are rows of the collection below, where the rows of all groups lie together.
constexpr std::string_view kFeedbackModule = "feedback-settings";
constexpr std::string_view kFeedbackCollection = "feedback";

// Decides whether a stored message belongs to the event's group and bot account. Listing and
// deleting both go through it, which keeps one group from touching another's rows. A row without
// group_id never matches.
bool feedbackAccountMatches(const datastore::Item& row, const sdk::Event& ev) {
  const json& v = row.Values();
  auto group = v.find("group_id");
  return group != v.end() && looseText(*group) == ev.GroupID && str(v, "self_id") == base::TrimSpace(ev.SelfID);
}

// Reads the list from the settings object handed to the callback, lets edit change it and writes
// it back, so the edit doesn't start from a copy the caller read earlier. A missing list starts
// out empty.
base::Status updateNotifyList(Manager& m, const sdk::Event& ev,
                              const std::function<void(std::vector<std::string>&)>& edit) {
  return services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kFeedbackModule, [&edit](json& o) {
    std::vector<std::string> list;
    if (auto it = o.find("notify_qqs"); it != o.end()) list = stringsAny(*it);
    edit(list);
    o["notify_qqs"] = list;
  });
}

}  // namespace

// Returns false only for a word that isn't its own; a bad target still counts as handled and gets
// the format hint.
bool handleBatch9WebmasterCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                  const services::ConfiguredCommand& cmd) {
  const std::string& word = cmd.Canonical;
  if (word != "ping" && word != "超级ping") return false;
  json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "webmaster-tools");
  auto target = normalizeWebmasterTarget(cmd.Arguments);
  if (!target) {
    services::reply(m, ctx, "格式：" + word + "+域名、IP 或网址", ev);
    return true;
  }
  // The time limit covers the probe alone. The reply below uses the outer ctx, so it can still go
  // out after the probe has used up its time.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, webmasterTimeout(num(settings, "timeout_seconds")));
  base::ScopeExit end_ctx(cancel);
  auto results = probeWebmasterTarget(probe_ctx, *target, word == "超级ping", &m.logger());
  services::reply(m, ctx, formatWebmasterProbe(word, results), ev);
  return true;
}

// Answers the message and notify-list words of a group. False means the word is not in kWords;
// every other path replies and returns true, failures included. The checks for a group and a data
// store come first because all branches below depend on both.
bool handleFeedbackCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                           const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  static constexpr std::string_view kWords[] = {"我要留言",     "查看留言",    "删除留言",   "清空留言",
                                                "添加通知人",   "删除通知人",  "清空通知人", "查看通知人",
                                                "开启留言功能", "关闭留言功能"};
  if (std::find(std::begin(kWords), std::end(kWords), c) == std::end(kWords)) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "留言功能只能在目标群内使用", ev);
    return true;
  }
  const auto& store = m.suiteStore();
  if (!store) {
    services::reply(m, ctx, "操作失败：数据存储不可用", ev);
    return true;
  }
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kFeedbackModule);
  // A copy of the list as it stands now, used to send notices and to show the list. The commands
  // that change it go through updateNotifyList instead.
  std::vector<std::string> notify;
  if (auto it = settings.find("notify_qqs"); it != settings.end()) notify = stringsAny(*it);
  const std::vector<std::string> mentions = ev.Mentions();
  const std::string self(base::TrimSpace(ev.SelfID));

  if (c == "我要留言") {
    // The switch only stops new messages. Reading, deleting and managing the notify list work
    // while it is off.
    if (!boolv(settings, "enabled")) {
      services::reply(m, ctx, "留言功能尚未开启", ev);
      return true;
    }
    std::string text(base::TrimSpace(cmd.Arguments));
    if (text.empty()) {
      services::reply(m, ctx, "请填写留言内容", ev);
      return true;
    }
    // The author as the event gives him: no number when it gave none, and
    // his message is still stored and passed on.
    json row = {{"self_id", self},
                {"group_id", ev.GroupID},
                {"qq", ev.Sender.UserID},
                {"content", text},
                {"created_at", base::FormatRFC3339(m.now())}};
    // The row is saved before anyone is told: a failed save returns here without notices. The id
    // in the saved row goes into the notice, and it is the one 删除留言 expects.
    auto saved = store->UpsertItem(kFeedbackCollection, "", row);
    if (!saved) {
      services::actionReply(m, ctx, base::Fail(saved.error()), "留言已提交", ev);
      return true;
    }
    const std::string notice = "收到群 " + ev.GroupID + " 的新留言（" + saved->id + "）：\n" + text;
    for (const auto& qq : notify) {
      // The message is stored either way; a missed notice is only logged.
      auto st = m.sdk().SendFriendSegments(ctx, ev.SelfID, qq, {sdk::Segment("text", json{{"text", notice}})});
      if (!st) m.logger().Warn("留言通知发送失败", {{"group_id", ev.GroupID}, {"qq", qq}, {"error", st.error()}});
    }
    services::actionReply(m, ctx, base::Ok(), "留言已提交", ev);
    return true;
  }
  if (c == "查看留言") {
    std::string lines;
    for (const auto& row : store->Items(kFeedbackCollection)) {
      if (!feedbackAccountMatches(row, ev)) continue;
      if (!lines.empty()) lines += "\n";
      // One line per message, such as "ID 30003：你好"; the leading id is what a manager copies into
      // 删除留言.
      lines += row.id + " " + str(row.Values(), "qq") + "：" + str(row.Values(), "content");
    }
    services::reply(m, ctx, lines.empty() ? std::string("留言列表：暂无数据") : "留言列表：\n" + lines, ev);
    return true;
  }
  if (c == "删除留言") {
    const std::string key(base::TrimSpace(cmd.Arguments));
    if (key.empty()) {
      services::reply(m, ctx, "当前群没有这条留言", ev);
      return true;
    }
    const sdk::Event* evp = &ev;
    // The id alone is not enough: the row must also belong to this group and account. An id from
    // another group deletes nothing and gets the same answer as an unknown one.
    auto n = store->DeleteItems(kFeedbackCollection, [&key, evp](const datastore::Item& row) {
      return row.id == key && feedbackAccountMatches(row, *evp);
    });
    // Zero deleted rows is a success for the store, so it is told apart here; a store error skips
    // this branch and is reported below.
    if (n && *n == 0) {
      services::reply(m, ctx, "当前群没有这条留言", ev);
      return true;
    }
    services::actionReply(m, ctx, n ? base::Ok() : base::Status(base::Fail(n.error())), "留言已删除", ev);
    return true;
  }
  if (c == "清空留言") {
    const sdk::Event* evp = &ev;
    auto n = store->DeleteItems(kFeedbackCollection,
                                [evp](const datastore::Item& row) { return feedbackAccountMatches(row, *evp); });
    if (!n) {
      services::actionReply(m, ctx, base::Fail(n.error()), "", ev);
      return true;
    }
    // An empty list is no error here: the answer then reads "已清空 0 条留言".
    services::actionReply(m, ctx, base::Ok(), "已清空 " + std::to_string(*n) + " 条留言", ev);
    return true;
  }
  if (c == "添加通知人" || c == "删除通知人") {
    const bool add = c == "添加通知人";
    auto target = services::exactTargetArgument(cmd.Arguments, mentions);
    if (!target) {
      services::reply(
          m, ctx, add ? "格式：添加通知人QQ号，或添加通知人 @成员" : "格式：删除通知人QQ号，或删除通知人 @成员", ev);
      return true;
    }
    const std::string t = *target;
    // Adding and removing share one pass that rebuilds the list. From {" 31000 ", "", "32000"},
    // removing 31000 leaves {"32000"}; adding 31000 gives {"31000", "32000"}, with the blank entry
    // gone and no second 31000. Removing a number that isn't listed also succeeds.
    auto st = updateNotifyList(m, ev, [add, &t](std::vector<std::string>& list) {
      // Entries are kept trimmed and compared trimmed, so one stored with
      // blanks can still be removed.
      std::vector<std::string> out;
      bool listed = false;
      for (const auto& e : list) {
        std::string v(base::TrimSpace(e));
        if (v == t) {
          listed = true;
          if (!add) continue;
        }
        if (!v.empty()) out.push_back(v);
      }
      if (add && !listed) out.push_back(t);
      list = std::move(out);
    });
    services::actionReply(m, ctx, st, add ? "通知人已添加" : "通知人已删除", ev);
    return true;
  }
  if (c == "清空通知人" || c == "查看通知人") {
    // Extra text or a mention is refused, so a 清空通知人 sent with a member's number doesn't wipe the
    // whole list.
    if (!services::noCommandArguments(cmd.Arguments, mentions)) {
      services::reply(m, ctx, "格式：" + c, ev);
      return true;
    }
    if (c == "清空通知人") {
      auto st = updateNotifyList(m, ev, [](std::vector<std::string>& list) { list.clear(); });
      services::actionReply(m, ctx, st, "通知人已清空", ev);
      return true;
    }
    std::string lines;
    for (const auto& e : notify) lines += (lines.empty() ? "" : "\n") + e;
    services::reply(m, ctx, lines.empty() ? std::string("留言通知人：暂无数据") : "留言通知人：\n" + lines, ev);
    return true;
  }
  // Only the two switch words get this far, so anything but 开启留言功能 means off. A word added to
  // kWords needs its own branch above, or it would switch the feature off.
  const bool on = c == "开启留言功能";
  auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kFeedbackModule,
                                                   [on](json& o) { o["enabled"] = on; });
  services::actionReply(m, ctx, st, "留言功能状态已更新", ev);
  return true;
}

// Picks a period and either one member's count or the group's ranking from the word and an
// optional target. As with the feedback words, false means the word belongs to someone else.
bool handleSpeechCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  static constexpr std::string_view kWords[] = {"查发言",   "今日发言", "本月发言", "本年发言", "我的发言",
                                                "发言周榜", "发言统计", "本群统计", "清空发言"};
  if (std::find(std::begin(kWords), std::end(kWords), c) == std::end(kWords)) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "发言统计只能在目标群内使用", ev);
    return true;
  }
  auto target = services::optionalExactTargetArgument(cmd.Arguments, ev.Mentions());
  // Checked before the words are told apart, so a malformed target is refused even for the
  // rankings that take none.
  if (!target.error.empty()) {
    services::reply(m, ctx, "目标成员只能填写一个 QQ，或 @一名成员", ev);
    return true;
  }
  using K = services::SpeechPeriodKind;
  // Read once, so the period of whichever count or ranking follows is worked out from the same
  // moment.
  const base::SystemTime now = m.now();
  // Sends one member's count, for example "QQ：30003", then "今日发言：12" on the next line.
  auto count = [&](std::string_view qq, K kind, std::string_view label) {
    int64_t n = services::speechCount(m, ev.SelfID, ev.GroupID, qq, services::speechPeriodOf(kind, now));
    services::reply(m, ctx, "QQ：" + std::string(qq) + "\n" + std::string(label) + "：" + std::to_string(n), ev);
  };
  auto ranking = [&](std::string_view title, K kind) {
    services::reply(m, ctx,
                    services::speechPeriodSummary(m, title, ev.SelfID, ev.GroupID, services::speechPeriodOf(kind, now)),
                    ev);
  };
  if (c == "查发言") {
    if (!target.given) {
      services::reply(m, ctx, "格式：查发言+QQ号，或查发言 @成员", ev);
    } else {
      count(target.qq, K::Today, "今日发言");
    }
  } else if (c == "今日发言") {
    // With a target this is that member's count, without one the group's ranking over the same
    // period; the month and year words below work alike.
    target.given ? count(target.qq, K::Today, "今日发言") : ranking("今日发言排行", K::Today);
  } else if (c == "本月发言") {
    target.given ? count(target.qq, K::ThisMonth, "本月发言") : ranking("本月发言排行", K::ThisMonth);
  } else if (c == "本年发言") {
    target.given ? count(target.qq, K::ThisYear, "本年发言") : ranking("本年发言排行", K::ThisYear);
  } else if (c == "我的发言") {
    // The sender's own number comes first and the event's UserID stands in when it is blank. If
    // neither gives a valid number, the command ends without a reply but still counts as handled.
    std::string qq(base::TrimSpace(ev.Sender.UserID));
    if (qq.empty()) qq = base::TrimSpace(ev.UserID);
    // No number, nobody's count: an empty one would read the whole group's.
    if (sdk::NumericID(qq)) count(qq, K::Today, "今日发言");
  } else if (c == "发言周榜") {
    // This word and the two group statistics words below show a ranking even when a target was
    // given.
    ranking("近七日发言排行", K::LastSevenDays);
  } else if (c == "发言统计" || c == "本群统计") {
    ranking("本群今日发言统计", K::Today);
  } else if (c == "清空发言") {
    // Clearing needs a named member; the bare word only brings up the format hint and clears
    // nothing.
    if (!target.given) {
      services::reply(m, ctx, "格式：清空发言+QQ号，或清空发言 @成员", ev);
    } else {
      services::clearSpeechFor(m, ev.SelfID, ev.GroupID, target.qq);
      services::reply(m, ctx, "成员 " + target.qq + " 的发言统计已清空", ev);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace plugin::tools
