/*
 * Finds group members who have been silent too long, and member entries that look wrong, then
 * lists, notifies or removes them. Chat commands and the web action share one path: read the
 * group's settings, fetch the member list, select by last speech or else join time, then act. Chat
 * cleanup may take two steps, with the selection kept in the store under a key for bot and group
 * until the requester repeats the command; the web action selects afresh on each call and relies
 * on a confirmed flag. Times pass through one converter, whose "never" value the selection and the
 * display both depend on.
 */
#include "plugin/monitoring/inactive.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/group_record.h"
#include "plugin/services/member_names.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"

namespace plugin::monitoring {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kModule = "inactive-members";
constexpr std::string_view kDefaultNotification = "以下成员已长时间未发言，请及时参与群聊";
// The confirmation text spells out 60 seconds by itself, so both must change together.
constexpr auto kConfirmWindow = 60s;
// Stands for "no time known". As the smallest clock value it sorts before each real time, which
// puts members who never spoke first.
constexpr base::SystemTime kNever = base::SystemTime::min();

// The three numbers are fallbacks for settings that are not positive; settingsFor sets the text
// and both flags in each case.
struct Settings {
  int64_t days = 30;
  int64_t query_limit = 10;
  int64_t cleanup_limit = 10;
  std::string notification;
  bool exclude_admins = true;
  bool confirm = true;
};

Settings settingsFor(Manager& m, std::string_view bot, std::string_view group) {
  json s = services::groupModuleSettingsFor(m, bot, group, kModule);
  Settings out;
  // Zero and negative values keep the fallback, so a stored 0 means 30 days, not everyone.
  if (int64_t d = wholeNum(s, "inactive_days", base::kInt64Whole); d > 0) out.days = d;
  if (int64_t q = wholeNum(s, "query_limit", base::kInt64Whole); q > 0) out.query_limit = q;
  if (int64_t c = wholeNum(s, "cleanup_limit", base::kInt64Whole); c > 0) out.cleanup_limit = c;
  out.notification = str(s, "notification");
  if (out.notification.empty()) out.notification = kDefaultNotification;
  out.exclude_admins = boolv(s, "exclude_admins");
  out.confirm = boolv(s, "require_second_confirmation");
  return out;
}

// Null for text that is no whole number or is below 1; upper limits are left to the callers.
std::optional<int64_t> positive(std::string_view word) { return base::ParseWholeText(word, {.min = 1}); }

// An unknown time gives an empty text, so callers with their own wording for it must test kNever
// first.
std::string localTime(base::SystemTime t, bool seconds) {
  if (t == kNever) return "";
  const std::tm tm = base::LocalTime(t);
  char buf[32];
  if (seconds) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  } else {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  }
  return buf;
}

// The group card goes before the nickname; a card of blanks counts as none. Both may be blank, and
// then the name is empty.
std::string displayName(const sdk::Member& mem) {
  std::string card(base::TrimSpace(mem.Card));
  return card.empty() ? std::string(base::TrimSpace(mem.Nickname)) : card;
}

std::string noneFound(int64_t days) { return "没有找到连续 " + std::to_string(days) + " 天未发言的普通成员"; }

// The latest time that still counts as inactive. If it cannot be expressed the result is kNever,
// and then only members without any known time are selected.
base::SystemTime cutoffFor(base::SystemTime now, int64_t days) {
  // Beyond this the subtraction would leave the clock's range.
  constexpr int64_t kMaxDays = 100'000;
  // 100,000 days are 8.64e18 nanoseconds, just under the 64-bit limit of about 9.22e18, so the
  // conversion below cannot overflow.
  if (days > kMaxDays) return kNever;
  auto span = std::chrono::duration_cast<base::Nanos>(std::chrono::hours(24) * days);
  // The test adds to the minimum instead of subtracting from now, so the check itself stays in
  // range.
  if (now.time_since_epoch().count() < std::numeric_limits<int64_t>::min() + span.count()) return kNever;
  return now - span;
}

// The notification text as the event template renders it, with the
// mentions of the selected members after it.
std::vector<sdk::Segment> notificationSegments(Manager& m, const base::ContextPtr& ctx, const Settings& s,
                                               const sdk::Event& ev, const std::vector<InactiveMember>& selected) {
  // The newline puts the mentions on a line of their own, after the rendered text.
  std::string text = services::renderEventTemplate(m, ctx, s.notification, nullptr, ev) + "\n";
  auto segments = services::renderedTemplateSegments(text).first;
  for (const auto& im : selected) {
    segments.emplace_back("at", json{{"uin", im.member.UIN}});
    // A blank after each mention keeps it apart from the next one.
    segments.emplace_back("text", json{{"text", " "}});
  }
  return segments;
}

// Holds no requester, so a group has one pending cleanup per bot, and a newer selection takes the
// place of the older one.
std::string cleanupKey(std::string_view bot, std::string_view group) {
  return "inactive-cleanup/" + std::string(bot) + "/" + std::string(group);
}

// Kicks the stored members that the sender may act on and that a fresh
// member list still shows inactive; (success, failed).
std::pair<int, int> runCleanup(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const std::vector<std::string>& qqs, const std::vector<sdk::Member>& fresh,
                               const Settings& s) {
  // Built without a count limit: a member who spoke after being selected is missing here and is
  // not kicked, whatever the stored selection says.
  std::unordered_set<std::string> still;
  for (const auto& im :
       inactiveMembers(fresh, ev.SelfID, m.now(), s.days, std::numeric_limits<int64_t>::max(), s.exclude_admins))
    still.insert(im.member.UIN);
  int ok = 0, failed = 0;
  for (const auto& qq : qqs) {
    // Members passed over here or by the rank check below count neither as success nor as failure,
    // so the two sums may be less than the selection.
    if (!still.count(qq)) continue;
    if (!services::targetBelowActor(m, ctx, ev.GroupID, qq, "", ev).first) continue;
    // A failed kick is counted and the loop goes on with the next member.
    if (m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, qq, false)) {
      ++ok;
    } else {
      ++failed;
    }
  }
  return {ok, failed};
}

std::string cleanupDone(int ok, int failed) {
  return "未发言成员清理完成：成功 " + std::to_string(ok) + " 人，失败 " + std::to_string(failed) + " 人";
}

json inactiveRows(const std::vector<InactiveMember>& selected, base::SystemTime now) {
  json rows = json::array();
  for (const auto& im : selected) {
    const sdk::Member& mem = im.member;
    base::SystemTime joined = unixTime(mem.JoinTime);
    // Same reference as in the selection: last speech, or the join time for a member who never
    // spoke.
    base::SystemTime ref = im.last != kNever ? im.last : joined;
    int64_t days = 0;
    // Whole days, rounded down: 47 hours give 1. An unknown or future time leaves 0.
    if (ref != kNever && ref <= now) days = std::chrono::duration_cast<std::chrono::hours>(now - ref).count() / 24;
    rows.push_back(json{{"qq", mem.UIN},
                        {"nickname", displayName(mem)},
                        {"role", mem.Role},
                        {"last_speak_at", localTime(im.last, true)},
                        {"joined_at", localTime(joined, true)},
                        {"inactive_days", days}});
  }
  return rows;
}

// Without a store the action goes unlogged but still succeeds. Only a cleanup that ran has success
// and failed, so other actions log the count alone.
void appendWebLog(Manager& m, std::string_view action, std::string_view bot, std::string_view group,
                  const json& result) {
  const auto& store = m.suiteStore();
  if (!store) return;
  json detail{{"source", "WebUI"}, {"self_id", bot}, {"group_id", group}, {"count", result.value("count", 0)}};
  for (const char* k : {"success", "failed"})
    if (result.contains(k)) detail[k] = result[k];
  appendOperationLog(m, *store, action, kModule, detail);
}

}  // namespace

// Zero and negative values mean that no time is known.
base::SystemTime unixTime(int64_t v) {
  if (v <= 0) return kNever;
  // Larger values are read as milliseconds: 1,700,000,000,000 becomes 1,700,000,000 seconds.
  // Exactly 1,000,000,000,000 is still read as seconds.
  if (v > 1'000'000'000'000) v /= 1000;
  // Seconds the clock cannot hold are the latest time it can.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (v > kMaxSeconds) return base::SystemTime::max();
  return base::FromUnixSeconds(v);
}

// On an error days and count are 0 and only the error text counts, so callers must test it first.
// The defaults fill whatever words are missing.
InactiveArguments parseInactiveArguments(std::string_view canonical, std::string_view text, int64_t default_days,
                                         int64_t default_count) {
  std::string t(text);
  // A plus sign separates words like a blank, so "+30+5" reads as 30 days and 5 members.
  std::replace(t.begin(), t.end(), '+', ' ');
  std::vector<std::string> words;
  for (const auto& w : base::Fields(base::TrimSpace(t))) words.emplace_back(w);
  InactiveArguments out{default_days, default_count, ""};
  // For a notification the single word is the number of people; the days always come from the
  // defaults.
  if (canonical == "通知未发言") {
    if (words.size() > 1) return {0, 0, "格式：通知未发言+人数"};
    if (words.size() == 1) {
      auto n = positive(words[0]);
      if (!n) return {0, 0, "通知人数必须是正整数"};
      out.count = *n;
    }
  } else {
    if (words.size() > 2) return {0, 0, "格式：查未发言+天数 人数"};
    for (size_t i = 0; i < words.size(); ++i) {
      auto n = positive(words[i]);
      if (!n) return {0, 0, "天数和人数必须是正整数"};
      (i == 0 ? out.days : out.count) = *n;
    }
  }
  // Checked after the defaults are filled in, so a stored setting beyond these limits is refused
  // as well.
  if (out.days > 3650 || out.count > 50) return {0, 0, "最多查询 3650 天、50 人"};
  return out;
}

// Selects by last speech, or by join time for those who never spoke, and returns the longest
// silent first. A member with neither time is selected too.
std::vector<InactiveMember> inactiveMembers(const std::vector<sdk::Member>& members, std::string_view self_id,
                                            base::SystemTime now, int64_t days, int64_t count, bool exclude_admins) {
  const base::SystemTime cutoff = cutoffFor(now, days);
  std::vector<InactiveMember> out;
  for (const auto& mem : members) {
    // An entry without a real number is not a member anyone can name.
    if (!sdk::NumericID(mem.UIN) || mem.UIN == self_id) continue;
    if (exclude_admins && sdk::IsManagerRole(mem.Role)) continue;
    base::SystemTime last = unixTime(mem.LastSpeakTime);
    base::SystemTime ref = last != kNever ? last : unixTime(mem.JoinTime);
    // Only times after the cutoff spare a member. With 30 days, one who never spoke and joined 40
    // days ago is selected, one who joined 5 days ago is not, and a time exactly at the cutoff is
    // selected.
    if (ref != kNever && ref > cutoff) continue;
    out.push_back({mem, last});
  }
  // Those who never spoke come first through kNever; the stable sort keeps equal times in list
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const InactiveMember& a, const InactiveMember& b) { return a.last < b.last; });
  // Cut only after sorting, so the limit keeps the longest silent. A negative count means no
  // limit.
  if (count >= 0 && out.size() > static_cast<uint64_t>(count)) out.resize(static_cast<size_t>(count));
  return out;
}

// Collects the reasons for each entry, so one entry may have several, and stops after 30 entries
// with a reason.
std::vector<AbnormalMember> abnormalMembers(const std::vector<sdk::Member>& members, base::SystemTime now) {
  static const std::set<std::string> kRoles = {"0",     "1",    "2",   "member", "admin", "administrator",
                                               "owner", "群主", "管理员"};
  // An hour of grace, so a time slightly ahead of this clock is not reported.
  const base::SystemTime soon = now + 1h;
  std::set<std::string> seen;
  std::vector<AbnormalMember> out;
  for (const auto& mem : members) {
    std::vector<std::string> reasons;
    // Repeats are told by the text as listed: "020035" and "20035" are two
    // entries of the list, whatever number they name.
    const std::string& listed = mem.ListedUIN();
    if (!sdk::NumericID(mem.UIN)) reasons.emplace_back("QQ号无效");
    // The first entry with a given text is not reported for this, only the later ones.
    if (!listed.empty() && !seen.insert(listed).second) reasons.emplace_back("QQ号重复");
    // Roles are compared trimmed and in lower case, so " Owner " is accepted; an empty role is
    // reported.
    if (!kRoles.count(base::ToLower(base::TrimSpace(mem.Role)))) reasons.emplace_back("角色字段异常");
    // A join time too large for the clock was turned into its maximum and is therefore reported
    // here as future.
    if (auto j = unixTime(mem.JoinTime); j != kNever && j > soon) reasons.emplace_back("入群时间在未来");
    if (auto l = unixTime(mem.LastSpeakTime); l != kNever && l > soon) reasons.emplace_back("最后发言时间在未来");
    if (reasons.empty()) continue;
    out.push_back({mem, std::move(reasons)});
    if (out.size() >= 30) break;
  }
  return out;
}

std::vector<std::string> abnormalMemberLines(const std::vector<sdk::Member>& members, base::SystemTime now) {
  std::vector<std::string> lines;
  for (const auto& a : abnormalMembers(members, now)) {
    // The text as listed is shown, not the normalized number, so a repeat can be recognized.
    lines.push_back(a.member.ListedUIN() + "：" + base::Join(a.reasons, "、"));
  }
  return lines;
}

// Returns false only for other command words. For its own it returns true even on failure, after a
// reply or a sent notification.
bool handleInactiveMemberCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "查未发言" && c != "通知未发言" && c != "设置通知内容") return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "潜水管理指令只能在群聊中执行", ev);
    return true;
  }
  // Handled before the member list is fetched, so the text can be changed even when that list
  // cannot be read.
  if (c == "设置通知内容") {
    std::string text(base::TrimSpace(cmd.Arguments));
    // The marker becomes a real line break; the search goes on after the inserted character, so it
    // ends at the last marker.
    for (size_t p = text.find("【换行】"); p != std::string::npos; p = text.find("【换行】", p + 1))
      text.replace(p, std::string_view("【换行】").size(), "\n");
    if (text.empty()) {
      services::reply(m, ctx, "格式：设置通知内容+文本", ev);
      return true;
    }
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule,
                                                     [&](json& o) { o["notification"] = text; });
    if (!st) {
      services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
    } else {
      services::replyCommand(m, ctx, c, "未发言通知内容已更新", {}, ev);
    }
    return true;
  }
  Settings s = settingsFor(m, ev.SelfID, ev.GroupID);
  auto args = parseInactiveArguments(c, cmd.Arguments, s.days, s.query_limit);
  if (!args.error.empty()) {
    services::reply(m, ctx, args.error, ev);
    return true;
  }
  auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
  if (!members) {
    services::reply(m, ctx, "读取群成员失败：" + members.error().message(), ev);
    return true;
  }
  auto selected = inactiveMembers(*members, ev.SelfID, m.now(), args.days, args.count, s.exclude_admins);
  if (selected.empty()) {
    services::reply(m, ctx, noneFound(args.days), ev);
    return true;
  }
  if (c == "查未发言") {
    std::string text = "连续 " + std::to_string(args.days) + " 天未发言成员：";
    int i = 0;
    for (const auto& im : selected) {
      text += "\n" + std::to_string(++i) + ". " + displayName(im.member) + "（" + im.member.UIN + "） 最后发言：" +
              (im.last == kNever ? std::string("从未发言") : localTime(im.last, false));
    }
    services::reply(m, ctx, text, ev);
    return true;
  }
  // On success the notification itself is the answer; only a failure gets a separate reply.
  auto sent = services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, notificationSegments(m, ctx, s, ev, selected));
  if (!sent) services::reply(m, ctx, "发送未发言通知失败：" + sent.error().message(), ev);
  return true;
}

// The cleanup runs in one or two steps. Without a valid pending record it selects members and
// stores them; it then asks for a repeat, or goes on at once if no confirmation is required.
bool handleInactiveCleanupCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                  const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "清理未发言" && c != "查异常群成员") return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "潜水管理指令只能在群聊中使用", ev);
    return true;
  }
  if (c == "查异常群成员") {
    if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
      services::reply(m, ctx, "格式：查异常群成员", ev);
      return true;
    }
    auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
    if (!members) {
      services::reply(m, ctx, "读取群成员失败：" + members.error().message(), ev);
      return true;
    }
    auto lines = abnormalMemberLines(*members, m.now());
    services::reply(m, ctx, lines.empty() ? "异常群成员：暂无数据" : "异常群成员：\n" + base::Join(lines, "\n"), ev);
    return true;
  }

  std::string_view arg = base::TrimSpace(cmd.Arguments);
  // Strips leading plus signs in half and full width, in any mix. The full-width one is several
  // bytes long, so its whole length is removed.
  for (;;) {
    if (arg.starts_with("+")) {
      arg.remove_prefix(1);
    } else if (arg.starts_with("＋")) {
      arg.remove_prefix(std::string_view("＋").size());
    } else {
      break;
    }
  }
  arg = base::TrimSpace(arg);
  Settings s = settingsFor(m, ev.SelfID, ev.GroupID);
  int64_t count = s.cleanup_limit;
  if (!arg.empty()) {
    auto n = positive(arg);
    if (!n || *n > 50) {
      services::reply(m, ctx, "格式：清理未发言+人数，人数范围 1 到 50", ev);
      return true;
    }
    count = *n;
  }
  // Needed even when no confirmation is asked for, because the selection is written to the store
  // in both cases.
  const auto& store = m.suiteStore();
  if (!store) {
    services::reply(m, ctx, "操作失败：数据存储不可用", ev);
    return true;
  }
  const std::string key = cleanupKey(ev.SelfID, ev.GroupID);
  const base::SystemTime now = m.now();
  // Fetched before the pending record is touched, so a failed read leaves a confirmation usable
  // for another try.
  auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
  if (!members) {
    services::reply(m, ctx, "读取群成员失败：" + members.error().message(), ev);
    return true;
  }

  json pending = store->Settings(key);
  auto expires = base::ParseRFC3339(str(pending, "expires_at"), base::TimeRange::Clamp);
  // A repeat confirms only if it comes from the same known sender before the expiry. Anyone else,
  // or a late repeat, falls through to a new selection.
  if (!ev.Sender.UserID.empty() && str(pending, "requester") == ev.Sender.UserID && expires && *expires > now) {
    auto qqs = pending.contains("qqs") ? stringsAny(pending["qqs"]) : std::vector<std::string>();
    // Removed before the first kick, so one confirmation cannot run twice; if it cannot be
    // removed, nobody is kicked.
    if (auto del = store->DeleteSettingsExact(key); !del) {
      services::reply(m, ctx, "操作失败：" + del.error().message(), ev);
      return true;
    }
    // The stored members are run, not a new selection, but they are checked against the list just
    // fetched.
    auto [ok, failed] = runCleanup(m, ctx, ev, qqs, *members, s);
    services::reply(m, ctx, cleanupDone(ok, failed), ev);
    return true;
  }

  auto selected = inactiveMembers(*members, ev.SelfID, now, s.days, count, s.exclude_admins);
  if (selected.empty()) {
    services::reply(m, ctx, noneFound(s.days), ev);
    return true;
  }
  std::vector<std::string> qqs;
  for (const auto& im : selected) qqs.push_back(im.member.UIN);
  // The expiry is counted from the start of this command: one begun at 12:00:00 can be confirmed
  // until just before 12:01:00.
  auto written = store->UpdateRuntimeSettings(
      key, {{"requester", ev.Sender.UserID}, {"qqs", qqs}, {"expires_at", base::FormatRFC3339(now + kConfirmWindow)}});
  if (!written) {
    // Without the record a confirmation could never find the selection.
    services::reply(m, ctx, "操作失败：" + written.error().message(), ev);
    return true;
  }
  // The reply names the members and repeats the count, and ends here; the kicks wait for the next
  // command.
  if (s.confirm) {
    services::reply(m, ctx,
                    "将清理连续 " + std::to_string(s.days) + " 天未发言的 " + std::to_string(qqs.size()) +
                        " 名普通成员：\n" + base::Join(qqs, "、") + "\n请在 60 秒内再次发送“" +
                        services::commandUsage(m, cmd.Trigger, "+" + std::to_string(count)) + "”确认",
                    ev);
    return true;
  }
  (void)store->DeleteSettingsExact(key);
  // Uses the list the selection came from, so here mainly the rank check can still drop a member.
  auto [ok, failed] = runCleanup(m, ctx, ev, qqs, *members, s);
  services::reply(m, ctx, cleanupDone(ok, failed), ev);
  return true;
}

// The same selection for the web interface, as a JSON result. Bot and group are checked before
// anything is fetched, and each call selects anew, so a confirmed cleanup may differ from its
// preview.
base::Result<json> ExecuteInactiveMemberAction(Manager& m, const base::ContextPtr& ctx, std::string_view bot_in,
                                               std::string_view group_in, std::string_view action_in, int64_t req_days,
                                               int64_t req_limit, bool confirmed) {
  const std::string bot(base::TrimSpace(bot_in)), group(base::TrimSpace(group_in));
  if (bot.empty() || group.empty()) return base::Fail("请先选择当前 QQ 和当前群号");
  if (!m.config().BotEnabled(bot)) return base::Fail("当前租户无权使用该机器人账号");
  if (!m.config().GroupEnabled(group) || !services::suiteGroupEnabled(m, bot, group))
    return base::Fail("当前群未启用群管功能");
  Settings s = settingsFor(m, bot, group);
  const std::string action(base::TrimSpace(action_in));
  const base::SystemTime now = m.now();
  // Uses neither days nor limit, so it comes before their range checks.
  if (action == "abnormal") {
    auto members = m.sdk().Members(ctx, bot, group);
    if (!members) return base::FailWrap("读取群成员失败", members.error());
    json items = json::array();
    for (const auto& a : abnormalMembers(*members, now)) {
      items.push_back(json{{"qq", a.member.ListedUIN()},
                           {"nickname", displayName(a.member)},
                           {"role", a.member.Role},
                           {"reason", base::Join(a.reasons, "、")}});
    }
    // Taken before items is moved into the result, where it would no longer give the count.
    const size_t n = items.size();
    json result{{"action", action},
                {"items", std::move(items)},
                {"count", n},
                {"message", n > 0 ? "共发现 " + std::to_string(n) + " 名异常群成员" : std::string("没有发现异常群成员")}};
    appendWebLog(m, action, bot, group, result);
    return result;
  }
  int64_t days = s.days;
  // The requested days apply to a query only; notify and cleanup keep to the group's setting. In
  // both request numbers 0 means not given.
  if (action == "query" && req_days != 0) days = req_days;
  int64_t limit = action == "cleanup" ? s.cleanup_limit : s.query_limit;
  if (req_limit != 0) limit = req_limit;
  // Stored values pass through here too, so a group setting of 4000 days is refused and not
  // shortened.
  if (days < 1 || days > 3650) return base::Fail("未发言天数范围为 1 到 3650");
  if (limit < 1 || limit > 50) return base::Fail("成员人数范围为 1 到 50");
  if (action != "query" && action != "notify" && action != "cleanup") return base::Fail("不支持的潜水管理操作");
  auto members = m.sdk().Members(ctx, bot, group);
  if (!members) return base::FailWrap("读取群成员失败", members.error());
  auto selected = inactiveMembers(*members, bot, now, days, limit, s.exclude_admins);
  json result{{"action", action},
              {"items", inactiveRows(selected, now)},
              {"count", selected.size()},
              {"days", days},
              {"limit", limit}};
  const std::string n = std::to_string(selected.size()), d = std::to_string(days);
  // Comes before the actions, so an empty selection sends nothing, kicks nobody and needs no
  // confirmation.
  if (selected.empty()) {
    result["message"] = noneFound(days);
  } else if (action == "query") {
    result["message"] = "共找到 " + n + " 名连续 " + d + " 天未发言的普通成员";
  } else if (action == "notify") {
    // No chat message lies behind this call, so the template gets an event with just the bot and
    // the group, without a sender.
    sdk::Event ev;
    ev.SelfID = bot;
    ev.GroupID = group;
    auto sent = services::sendGroupSegments(m, ctx, bot, group, notificationSegments(m, ctx, s, ev, selected));
    if (!sent) return base::FailWrap("发送未发言通知失败", sent.error());
    result["sent"] = true;
    result["message"] = "已向群内通知 " + n + " 名未发言成员";
  } else if (!confirmed) {
    // A preview returns here, ahead of the log entry, so only actions that were carried out or
    // found nobody are logged.
    result["requires_confirmation"] = true;
    result["message"] = "将清理连续 " + d + " 天未发言的 " + n + " 名普通成员，请确认后执行";
    return result;
  } else {
    int ok = 0, failed = 0;
    // Kicks exactly the members selected in this call; a failure is counted and does not end the
    // loop.
    for (const auto& im : selected) {
      if (m.sdk().KickGroupMember(ctx, bot, group, im.member.UIN, false)) {
        ++ok;
      } else {
        ++failed;
      }
    }
    result["success"] = ok;
    result["failed"] = failed;
    result["message"] = cleanupDone(ok, failed);
  }
  appendWebLog(m, action, bot, group, result);
  return result;
}

}  // namespace plugin::monitoring
