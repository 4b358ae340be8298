/*
 * Turns configured group commands into framework calls and replies, and keeps a ledger of member
 * mutes on the way. handleFrameworkGroupCommand picks a branch by the canonical word; the branch
 * parses its arguments, checks the target's rank where the action needs it, calls the framework
 * and answers. Muting and unmuting members goes through setTrackedGroupMute, so the ledger follows
 * what the framework accepted. handleBatch14MuteCommand reads that ledger back as a list.
 */
#include "plugin/services/group_admin.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/privileges.h"
#include "plugin/services/recall_history.h"
#include "plugin/services/reply.h"
#include "plugin/services/runtime_status.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::services {
namespace {

using namespace std::chrono_literals;

// The full-width hash takes three bytes in UTF-8, so it is matched as a string and removed by its
// whole size; dropping one byte would leave a broken character.
constexpr std::string_view kFullHash = "＃";
// 2,592,000 seconds, the same 30 days as the 43200 minutes allowed for a bare number.
constexpr int64_t kMaxMuteSeconds = 30LL * 86400;

// Drops a leading run of hashes, half and full width mixed, and trims only once the run ends:
// "##x" gives "x", but "# #x" gives "#x".
std::string_view stripHashes(std::string_view s) {
  for (;;) {
    if (s.starts_with("#")) {
      s.remove_prefix(1);
    } else if (s.starts_with(kFullHash)) {
      s.remove_prefix(kFullHash.size());
    } else {
      return base::TrimSpace(s);
    }
  }
}

}  // namespace

// Removes the command word, then splits the remainder into target and rest. A mention wins: the
// first one becomes the target and the whole remainder the rest, so "禁言 30" with 777 mentioned
// gives 777 and "30". Without a mention the target runs up to the first hash or blank: "通知
// 123456#开会" gives 123456 and "开会". On error, target and rest are empty.
CommandTarget commandTarget(std::string_view text, const std::vector<std::string>& aliases,
                            const std::vector<std::string>& mentions) {
  text = base::TrimSpace(text);
  for (const auto& a : aliases) {
    // The first alias that fits wins, so an alias must stand before any shorter one that begins
    // it. An empty alias would fit every text and end the search, hence the check.
    if (!a.empty() && text.starts_with(a)) {
      text = base::TrimSpace(text.substr(a.size()));
      break;
    }
  }
  text = stripPlus(text);
  if (!mentions.empty()) return {mentions[0], std::string(stripHashes(text)), ""};
  if (text.empty()) return {"", "", "请 @目标成员，或在命令后填写成员 QQ"};
  size_t end = 0;
  while (end < text.size()) {
    std::string_view tail = text.substr(end);
    if (tail.starts_with("#") || tail.starts_with(kFullHash)) break;
    // Four bytes hold the longest UTF-8 character, so decoding this much is enough to see a
    // Unicode blank, such as the full-width space, that a byte comparison would miss.
    auto c = base::DecodeUTF8(tail.substr(0, std::min<size_t>(4, tail.size())));
    if (!c.empty() && base::IsUnicodeSpace(c[0])) break;
    auto b = static_cast<unsigned char>(text[end]);
    // Steps a whole character by its lead byte, so the next round does not begin inside one.
    end += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  // A character cut off at the end can carry the step past the text: a last byte of 0xE5 adds 3
  // where 1 is left. Without the clamp, substr(end) below would throw.
  end = std::min(end, text.size());
  std::string target(base::TrimSpace(text.substr(0, end)));
  std::string rest(stripHashes(base::TrimSpace(text.substr(end))));
  if (!sdk::NumericID(target)) return {"", "", "目标成员 QQ 无效"};
  return {target, rest, ""};
}

// Tries the whole text as a number of minutes first and only then looks for terms with units. The
// terms are added up: "1天2h 30S" is 86400 + 7200 + 30 = 93630 seconds.
base::Result<base::Nanos> parseMuteDuration(std::string_view text, base::Nanos fallback) {
  text = base::TrimSpace(text);
  if (text.empty()) return fallback;
  // A bare number past 64 bits is no number: the unit grammar below refuses it.
  if (auto v = base::ReadWholeText(text, {.plus = true})) {
    if (*v <= 0) return base::Fail("禁言时长必须大于 0");
    if (*v > 43200) return base::Fail("单次禁言最长为 30 天");
    // The bound has been checked by now, so the conversion cannot overflow: 30 days are about
    // 2.6e15 nanoseconds, far below the 64-bit limit.
    return std::chrono::duration_cast<base::Nanos>(std::chrono::minutes(*v));
  }
  // Static, so the pattern is compiled once, on first use.
  static const RE2 kTerm("(?i)([0-9]+)\\s*(秒钟|秒|s|分钟|分|m|小时|时|h|天|d)");
  re2::StringPiece in(text.data(), text.size());
  std::string digits, unit;
  bool any = false;
  int64_t total = 0;
  // Each match moves the input past itself, which ends the loop; the search is not anchored, so
  // the blanks between terms are skipped.
  while (RE2::FindAndConsume(&in, kTerm, &digits, &unit)) {
    any = true;
    // Digits past 64 bits are no positive 64-bit number.
    auto read = base::ReadWholeText(digits);
    if (!read || *read <= 0) return base::Fail("禁言时长必须大于 0");
    const int64_t n = *read;
    // The pattern accepts units in either case but captures them as typed. Without lowering, "30S"
    // would match none of the comparisons below and be counted as 30 days.
    std::string u = base::ToLower(unit);
    int64_t per = (u == "s" || u == "秒" || u == "秒钟") ? 1 : (u == "m" || u == "分" || u == "分钟") ? 60
                  : (u == "h" || u == "时" || u == "小时")                                   ? 3600
                                                                                           : 86400;
    // Dividing the limit instead of multiplying n keeps huge input from overflowing: for minutes n
    // may reach 2592000 / 60 = 43200, so n * per stays within 30 days.
    if (n > kMaxMuteSeconds / per) return base::Fail("单次禁言最长为 30 天");
    total += n * per;
    // Catches sums whose terms are each allowed, such as "20天 20天". Checking after each term also
    // keeps total small enough for the next addition.
    if (total > kMaxMuteSeconds) return base::Fail("单次禁言时长必须在 1 秒到 30 天之间");
  }
  if (!any) return base::Fail("时长格式无效，请使用 10分钟、2小时 或 1天");
  return std::chrono::duration_cast<base::Nanos>(std::chrono::seconds(total));
}

// Uses the largest unit that divides the duration evenly, so nothing is rounded away: 48 hours
// give "2天", but 90 seconds stay "90秒". Zero and negative values fall through to seconds.
std::string formatDuration(base::Nanos d) {
  if (d > 0ns && d % 24h == 0ns) return std::to_string(d / 24h) + "天";
  if (d > 0ns && d % 1h == 0ns) return std::to_string(d / 1h) + "小时";
  if (d > 0ns && d % 1min == 0ns) return std::to_string(d / 1min) + "分钟";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "秒";
}

// Rounds up to whole seconds and then lists the units that are not zero: 59.5 seconds become 60
// and read "1分钟", and 3661 seconds read "1小时1分钟1秒".
std::string formatMuteRemaining(base::Nanos d) {
  auto secs = static_cast<int64_t>(std::ceil(std::chrono::duration<double>(d).count()));
  // Zero or negative time is shown as one second.
  if (secs <= 0) secs = 1;
  int64_t days = secs / 86400, hours = secs % 86400 / 3600, mins = secs % 3600 / 60, s = secs % 60;
  std::string out;
  if (days > 0) out += std::to_string(days) + "天";
  if (hours > 0) out += std::to_string(hours) + "小时";
  if (mins > 0) out += std::to_string(mins) + "分钟";
  if (s > 0 || out.empty()) out += std::to_string(s) + "秒";
  return out;
}

base::Status setTrackedGroupMute(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                 std::string_view group_id, std::string_view qq, std::string_view operator_qq,
                                 std::string_view source, int64_t seconds) {
  // The framework goes first and its refusal ends the call, so the ledger does not record a mute
  // or unmute that was turned down.
  if (auto st = m.sdk().SetGroupMute(ctx, self_id, group_id, qq, seconds); !st) return st;
  persistRuntimeMute(m, self_id, group_id, qq, operator_qq, source, seconds, m.now());
  return base::Ok();
}

void persistRuntimeMute(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                        std::string_view operator_qq, std::string_view source, int64_t seconds,
                        base::SystemTime at) {
  const auto& store = m.suiteStore();
  // With no store or an empty id the record is skipped without a log line; setTrackedGroupMute
  // still reports success, since the mute itself went through.
  if (!store || self_id.empty() || group_id.empty() || qq.empty()) return;
  if (auto st = store->SetRuntimeMute(self_id, group_id, qq, operator_qq, source, seconds, at); !st) {
    m.logger().Warn("保存禁言状态失败", {{"self_id", self_id},
                                         {"group_id", group_id},
                                         {"user_id", qq},
                                         {"error", st.error().message()}});
  }
}

// False means only that the word is a different one. Once the word fits, the result is true even
// when the reply reports an error.
bool handleBatch14MuteCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd) {
  if (cmd.Canonical != "禁言列表") return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "禁言列表只能在群聊中查询", ev);
    return true;
  }
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "格式：禁言列表", ev);
    return true;
  }
  const auto& store = m.suiteStore();
  if (!store) {
    services::reply(m, ctx, "禁言状态存储尚未初始化", ev);
    return true;
  }
  // One reading of the clock serves both the query and the remaining times, so the two agree on
  // what "now" is.
  auto now = m.now();
  auto mutes = store->RuntimeMutes(ev.SelfID, ev.GroupID, now);
  if (!mutes) {
    services::reply(m, ctx, "读取禁言列表失败：" + mutes.error().message(), ev);
    return true;
  }
  if (mutes->empty()) {
    services::replyCommand(m, ctx, "禁言列表", "当前没有本插件已同步且仍在生效的成员禁言", {}, ev);
    return true;
  }
  std::string text = "当前禁言列表：";
  int i = 0;
  for (const auto& mu : *mutes) {
    std::string source(base::TrimSpace(mu.Source));
    if (source.empty()) source = "框架同步";
    text += "\n" + std::to_string(++i) + ". " + mu.QQ + "｜剩余 " +
            formatMuteRemaining(std::chrono::duration_cast<base::Nanos>(mu.ExpiresAt - now)) + "｜" + source;
  }
  services::replyCommand(m, ctx, "禁言列表", text, {}, ev);
  return true;
}

// Recalls the member's cached messages one by one and answers with the totals. It returns true on
// every path, a wrong format included.
bool handleMemberRecallCommand(Manager& m, const base::ContextPtr& ctx, std::string_view arguments,
                               const std::vector<std::string>& mentions, const sdk::Event& ev) {
  auto ta = targetAndAmount(arguments, mentions);
  if (!ta.ok || ta.amount <= 0) {
    services::reply(m, ctx, "格式：撤回 QQ 数量，QQ 可使用 @成员", ev);
    return true;
  }
  if (ta.amount > 100) {
    services::reply(m, ctx, "单次最多撤回 100 条消息", ev);
    return true;
  }
  // The target is checked before the cache is read, so a refused target does not reveal whether
  // messages of that member are cached.
  if (!services::allowManualTarget(m, ctx, ev.GroupID, ta.qq, ev)) return true;
  auto messages = recentRecallMessages(m, ev.SelfID, ev.GroupID, ta.qq, ta.amount);
  if (messages.empty()) {
    services::reply(m, ctx, "没有缓存到该成员可撤回的消息", ev);
    return true;
  }
  std::vector<RecallMessageRef> done;
  int failed = 0;
  // A failed recall is counted and the loop goes on, so one refused message does not keep the rest
  // from being tried.
  for (const auto& msg : messages) {
    if (m.sdk().RecallGroupMessage(ctx, ev.SelfID, ev.GroupID, msg.seq, msg.random)) {
      done.push_back(msg);
    } else {
      ++failed;
    }
  }
  // Only the messages that were recalled are passed on to be forgotten; the failed ones are left
  // out.
  forgetRecalledMessages(m, ev.SelfID, ev.GroupID, ta.qq, done);
  std::string n = std::to_string(done.size());
  // n counts successes alone: with 5 messages and 2 refusals the reply names 3 recalled and 2
  // failed.
  if (failed > 0) {
    services::reply(m, ctx, "共操作撤回：" + n + "条，失败：" + std::to_string(failed) + "条", ev);
    return true;
  }
  services::replyCommand(m, ctx, "撤回", "共操作撤回：" + n + "条", {{"撤回数量", n}, {"对方QQ", ta.qq}}, ev);
  return true;
}

// Returns false for an event without a group and for a word no branch knows. A branch that took
// the word returns true even if the action failed, because the failure has been dealt with there.
bool handleFrameworkGroupCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  if (ev.GroupID.empty()) return false;
  const std::string& c = cmd.Canonical;
  std::vector<std::string> mentions = ev.Mentions();
  const std::string& actor = ev.Sender.UserID;
  if (c == "禁言" || c == "改头衔") {
    // The canonical word is put in front again because commandTarget expects to strip it; the
    // arguments alone arrive here.
    auto t = commandTarget(c + " " + cmd.Arguments, {c}, mentions);
    if (c == "改头衔") {
      // A title needs text after the target, so an empty rest is refused along with the parse
      // errors, all with the one format hint.
      if (!t.error.empty() || t.rest.empty()) {
        services::reply(m, ctx, "格式：改头衔 QQ 头衔内容", ev);
        return true;
      }
      if (!services::allowManualTarget(m, ctx, ev.GroupID, t.target, ev)) return true;
      auto st = m.sdk().SetGroupSpecialTitle(ctx, ev.SelfID, ev.GroupID, t.target, t.rest);
      services::commandActionReply(m, ctx, "改头衔", st, "成员头衔已更新", ev, {{"对方QQ", t.target}});
      return true;
    }
    if (!t.error.empty()) {
      services::reply(m, ctx, t.error, ev);
      return true;
    }
    // "禁言 123456" without a time mutes for ten minutes.
    auto d = parseMuteDuration(t.rest, 10min);
    if (!d) {
      services::reply(m, ctx, d.error().message(), ev);
      return true;
    }
    if (!services::allowManualTarget(m, ctx, ev.GroupID, t.target, ev)) return true;
    // parseMuteDuration yields whole seconds, so the cast loses nothing and the reply names the
    // time really sent.
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    auto st = setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, t.target, actor, "禁言指令", secs);
    services::commandActionReply(m, ctx, "禁言", st, "禁言操作已完成", ev,
                                 {{"对方QQ", t.target}, {"禁言时间", formatDuration(*d)}});
    return true;
  }
  if (c == "解禁" || c == "踢出" || c == "强踢" || c == "上群管理" || c == "下群管理") {
    auto target = exactTargetArgument(cmd.Arguments, mentions);
    if (!target) {
      services::reply(m, ctx, "格式：" + c + "QQ号，或" + c + " @成员", ev);
      return true;
    }
    if (!services::allowManualTarget(m, ctx, ev.GroupID, *target, ev)) return true;
    services::TemplateValues values{{"对方QQ", *target}};
    if (c == "解禁") {
      // Zero seconds lifts the mute and removes the member's ledger entry.
      auto st = setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, *target, actor, "解禁指令", 0);
      services::commandActionReply(m, ctx, "解禁", st, "解禁操作已完成", ev, values);
    } else if (c == "踢出" || c == "强踢") {
      // Both words share the call and the "踢出" reply; they differ only in the last argument, true
      // for "强踢".
      auto st = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, *target, c == "强踢");
      services::commandActionReply(m, ctx, "踢出", st, "成员已移出群聊", ev, values);
    } else {
      auto st = m.sdk().SetGroupAdmin(ctx, ev.SelfID, ev.GroupID, *target, c == "上群管理");
      // Runs whether or not the framework accepted the change, so later rank checks need not rely
      // on roles cached before it.
      services::invalidateAdminCache(m, ev.SelfID, ev.GroupID);
      services::commandActionReply(m, ctx, c, st, "群管理员状态已更新", ev, values);
    }
    return true;
  }
  if (c == "全群禁言" || c == "全群解禁") {
    // Extra words or mentions are refused, so "全群禁言 123456", perhaps meant for one member, does
    // not mute the whole group.
    if (!noCommandArguments(cmd.Arguments, mentions)) {
      services::reply(m, ctx, "格式：" + c, ev);
      return true;
    }
    auto st = m.sdk().SetGroupMuteAll(ctx, ev.SelfID, ev.GroupID, c == "全群禁言");
    services::commandActionReply(m, ctx, c, st, c == "全群禁言" ? "已开启全群禁言" : "已关闭全群禁言", ev, {});
    return true;
  }
  if (c == "一键解禁") {
    if (!noCommandArguments(cmd.Arguments, mentions)) {
      services::reply(m, ctx, "格式：一键解禁", ev);
      return true;
    }
    auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
    if (!members) {
      // The success text is passed here too; the failed status decides what is reported.
      services::commandActionReply(m, ctx, c, base::Status(base::Fail(members.error())), "已解除所有成员禁言", ev, {});
      return true;
    }
    base::Status first = base::Ok();
    for (const sdk::Member& member : *members) {
      if (member.UIN.empty() || member.UIN == ev.SelfID) continue;
      // Members not below the actor are passed over without counting as failures.
      if (!services::targetBelowActor(m, ctx, ev.GroupID, member.UIN, member.Role, ev).first) continue;
      auto st = setTrackedGroupMute(m, ctx, ev.SelfID, ev.GroupID, member.UIN, actor, "一键解禁", 0);
      // Keeps the first failure only; first turns false with it, so later ones do not replace it
      // and the loop still reaches the remaining members.
      if (!st && first) first = st;
    }
    services::commandActionReply(m, ctx, c, first, "已解除所有成员禁言", ev, {});
    return true;
  }
  if (c == "通知") {
    auto t = commandTarget(c + " " + cmd.Arguments, {c}, mentions);
    if (!t.error.empty() || t.rest.empty()) {
      services::reply(m, ctx, "格式：通知 QQ#内容", ev);
      return true;
    }
    // The blank before the text keeps it apart from the mention. There is no rank check in this
    // branch, so an admin can notify the owner.
    std::vector<sdk::Segment> segments{{"at", nlohmann::json{{"uin", t.target}}},
                                       {"text", nlohmann::json{{"text", " " + t.rest}}}};
    if (auto st = services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, segments); !st) {
      services::reply(m, ctx, "发送通知失败：" + st.error().message(), ev);
    }
    return true;
  }
  if (c == "召唤全体" || c == "召唤管理") {
    std::string text(base::TrimSpace(cmd.Arguments));
    if (text.empty()) {
      services::reply(m, ctx, "请填写召唤内容", ev);
      return true;
    }
    std::vector<sdk::Segment> segments;
    if (c == "召唤全体") {
      segments.emplace_back("at", nlohmann::json{{"uin", "all"}});
      segments.emplace_back("text", nlohmann::json{{"text", " " + text}});
    } else {
      auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
      if (!members) {
        services::reply(m, ctx, "读取群管理失败：" + members.error().message(), ev);
        return true;
      }
      for (const sdk::Member& member : *members) {
        // The bot is not left out here, so it mentions itself when it is a manager. Entries
        // without a numeric id are dropped, as they cannot be mentioned.
        if (!sdk::IsManagerRole(member.Role) || !sdk::NumericID(member.UIN)) continue;
        segments.emplace_back("at", nlohmann::json{{"uin", member.UIN}});
        segments.emplace_back("text", nlohmann::json{{"text", " "}});
      }
      segments.emplace_back("text", nlohmann::json{{"text", text}});
    }
    // Success brings no extra reply, since the summons itself is the visible result.
    if (auto st = services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, segments); !st) {
      services::reply(m, ctx, c + "失败：" + st.error().message(), ev);
    }
    return true;
  }
  if (c == "运行状态") {
    services::handleRuntimeStatusCommand(m, ctx, ev);
    return true;
  }
  if (c == "撤回") return handleMemberRecallCommand(m, ctx, cmd.Arguments, mentions, ev);
  return false;
}

}  // namespace plugin::services
