// Daily sign-in, the check-in lists and the read side of the coin and points
// ledgers.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/random.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/economy/state.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::economy {

using internal::dec;

namespace {

// This key holds the member's last sign-in state, which 我的签到 reads back. 清空签到数据 clears by the same
// leading parts, so a new layout must be changed there too.
std::string signKey(std::string_view self_id, std::string_view group_id, std::string_view qq) {
  return "points-sign/" + std::string(self_id) + "/" + std::string(group_id) + "/" + std::string(qq);
}

// "2026/3/7 08:05:09" in the local zone.
std::string signTime(base::SystemTime t) {
  const std::tm tm = base::LocalTime(t);
  // std::tm counts years from 1900 and months from 0, so 126 and 2 print as 2026/3.
  return fmt::format("{}/{}/{} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A missing sign_in setting counts as switched off, so a group has to enable sign-in before it
// works.
bool signInEnabled(Manager& m, const sdk::Event& ev) {
  nlohmann::json points = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "points");
  auto it = points.find("sign_in");
  return it != points.end() && asBool(*it);
}

// The rows of one group of this bot, newest first.
// The rows index files under key (pairKey of group_id and another text).
template <class Keep>
std::vector<datastore::Item> groupCheckins(Manager& m, const datastore::RowKeys& index, std::string_view key,
                                           std::string_view self_id, std::string_view group_id, Keep keep) {
  std::vector<datastore::Item> out;
  // The index only narrows the search; account and group are checked again on each row. keep has
  // to finish before the row is moved out, because v is a view of that row.
  for (auto& row : services::rowsByKey(m, index, key)) {
    const nlohmann::json& v = row.Values();
    if (!services::listItemAccountMatches(v, self_id) || str(v, "group_id") != group_id) continue;
    if (keep(v)) out.push_back(std::move(row));
  }
  return out;
}

// Returns one day's rows with the earliest sign-in first, the reverse of the index order. Ranks
// and the daily list both depend on this order.
std::vector<datastore::Item> checkinRowsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                            std::string_view date) {
  services::claimLegacyScopedItems(m, self_id, group_id);
  auto out = groupCheckins(m, services::kCheckinsByDay, services::pairKey(group_id, date), self_id, group_id,
                           [&](const nlohmann::json& v) { return str(v, "date") == date; });
  // Times are compared as text, so signed_at must keep a format whose text order is also its time
  // order. Rows with equal times keep the order the index gave them.
  std::stable_sort(out.begin(), out.end(), [](const datastore::Item& a, const datastore::Item& b) {
    return str(a.Values(), "signed_at") < str(b.Values(), "signed_at");
  });
  return out;
}

// kFailed asks handlePointsCommand to send the failure reply. kDone means nothing more is to be
// sent, which covers success, a repeated sign-in and a sender without a number.
enum class SignOutcome { kDone, kFailed };

// Records the sign-in first, then awards mantou, then reads balances and statistics for the reply.
// The order matters: the figures shown are read back from stored rows, so they must follow the
// writes.
SignOutcome signIn(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  if (!store) return SignOutcome::kFailed;
  // The sign-in is kept under the member's number: without one there is
  // nothing to keep, and nothing to answer.
  if (!services::senderNumbered(ev)) return SignOutcome::kDone;
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  const std::string& member = ev.Sender.UserID;
  // Both legacy claims in this method run before store->SignIn, which decides whether the member
  // has already signed today.
  services::claimLegacyPointSign(m, bot, group, member);
  // The day is taken once and used for the stored row, the mantou award and the statistics, so a
  // sign-in that crosses midnight does not mix two days.
  const std::string today = internal::today(m);
  nlohmann::json points = services::groupModuleSettingsFor(m, bot, group, "points");
  // The fallback of 1 applies when sign_points is missing or unreadable, so a sign-in still earns
  // a coin.
  const int64_t award = randomRange(str(points, "sign_points"), 1, *economyRandom(m));

  datastore::SignInRequest req;
  req.self_id = bot;
  req.group_id = group;
  req.qq = member;
  req.sign_key = signKey(bot, group, member);
  req.date = today;
  req.award = award;
  req.nickname = ev.Sender.Nickname;
  req.card = ev.Sender.Card;
  req.signed_at = internal::nowText(m);
  services::claimLegacyScopedItems(m, bot, group);
  datastore::SignInResult done = store->SignIn(req);
  // A repeated sign-in is answered before the status is looked at and returns before the mantou
  // award, so signing twice does not earn mantou twice.
  if (done.already_signed) {
    services::reply(m, ctx, "今天已经签到过了", ev);
    return SignOutcome::kDone;
  }
  if (!done.status) {
    m.logger().Warn("签到写入失败", {{"self_id", bot}, {"group_id", group}, {"user_id", member},
                                     {"error", done.status.error().message()}});
    return SignOutcome::kFailed;
  }

  // Mantou is awarded only once the sign-in itself is stored; a failed write has already returned
  // above.
  internal::MantouSign mantou = internal::awardMantouSign(m, ctx, today, ev);
  const int64_t coins = coinLedgerFor(m, bot, group, member).balance;
  const CheckinStats stats = checkinReplyStatsFor(m, bot, group, member, today);
  // The group card comes first, then the nickname, then the number. Each is trimmed before the
  // test, so a card made only of spaces falls through to the nickname.
  std::string name(base::TrimSpace(ev.Sender.Card));
  if (name.empty()) name = std::string(base::TrimSpace(ev.Sender.Nickname));
  if (name.empty()) name = member;
  const std::string time = signTime(m.now());
  const std::string text = fmt::format(
      "@{}，签到成功！\n====================\n● 今日第 {} 位签到\n● 获得金币：{}\n● 当前金币：{}\n● 累计签到：{} "
      "天\n● 本月已签：{} 天\n● {}\n● 当前馒头：{}\n{}",
      name, stats.rank, award, coins, stats.total_days, stats.month_days, mantou.status, mantou.balance, time);
  // The same figures as in the text above, offered by name to a template for the reply. A figure
  // added to one usually belongs in the other as well.
  services::TemplateValues values{{"coin_award", dec(award)},
                                  {"coin_balance", dec(coins)},
                                  {"mantou_award", dec(mantou.amount)},
                                  {"mantou_balance", dec(mantou.balance)},
                                  {"mantou_status", mantou.status},
                                  {"checkin_name", name},
                                  {"checkin_rank", dec(stats.rank)},
                                  {"checkin_total", dec(stats.total_days)},
                                  {"checkin_month", dec(stats.month_days)},
                                  {"checkin_time", time}};
  services::replyCommand(m, ctx, "签到", text, values, ev);
  return SignOutcome::kDone;
}

// Finds a member's balance in one ledger. A row owned by this bot wins at once, rows of other bots
// are skipped, and a row without an owner serves only if no owned row turns up. With an unowned 5
// and an owned 20 the result is 20, whichever comes first; with no row at all it is a default
// balance.
LedgerBalance ledgerFor(Manager& m, const datastore::RowKeys& index, std::string_view field, std::string_view self_id,
                        std::string_view group_id, std::string_view qq) {
  const std::string bot(base::TrimSpace(self_id));
  std::optional<LedgerBalance> legacy;
  for (const auto& row : services::rowsByKey(m, index, services::pairKey(group_id, qq))) {
    const nlohmann::json& v = row.Values();
    if (str(v, "group_id") != group_id || str(v, "qq") != qq) continue;
    const std::string owner = str(v, "self_id");
    LedgerBalance found{row.id, internal::wholeOf(v, field)};
    if (!owner.empty() && owner == bot) return found;
    if (owner.empty()) {
      // Without a bot number an unowned row is an exact match, so it is returned together with its
      // id.
      if (bot.empty()) return found;
      // The oldest legacy row of the member counts.
      legacy = LedgerBalance{"", found.balance};
    }
  }
  return legacy.value_or(LedgerBalance{});
}

}  // namespace

// The three ledgers differ only in index and field name. The two must belong to the same ledger,
// since the index finds the row and the field picks the amount from it.
LedgerBalance coinLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  return ledgerFor(m, services::kCoinLedgerByMember, "coins", self_id, group_id, qq);
}
LedgerBalance pointsLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  return ledgerFor(m, services::kPointsLedgerByMember, "points", self_id, group_id, qq);
}
LedgerBalance mantouLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  return ledgerFor(m, services::kMantouLedgerByMember, "mantou", self_id, group_id, qq);
}

// Reads "min|max" and draws a whole number with both ends included. A lone number is returned as
// it is, and an unreadable or non-positive minimum gives way to the fallback: with fallback 1,
// "abc|5" draws from 1 to 5.
int64_t randomRange(std::string_view text, int64_t fallback, base::Random& random) {
  std::vector<std::string> parts = base::Split(text, "|");
  int64_t min = fallback;
  if (!parts.empty()) {
    auto v = base::ParseWholeText(base::TrimSpace(parts[0]), internal::kAmountText);
    if (v && *v > 0) min = *v;
  }
  if (parts.size() < 2) return min;
  auto max = base::ParseWholeText(base::TrimSpace(parts[1]), internal::kAmountText);
  // A missing or smaller maximum leaves the minimum as a fixed result, so "8|3" gives 8.
  if (!max || *max < min) return min;
  // Both ends are positive here, so the span cannot overflow; without a
  // positive minimum (a bad fallback) the span is checked.
  int64_t span = 0;
  if (__builtin_sub_overflow(*max, min, &span) || span == INT64_MAX) return min;
  // The extra one makes the maximum reachable. For "3|8" the span is 5, Intn(6) yields 0 to 5, and
  // the result is 3 to 8.
  return min + random.Intn(span + 1);
}

// Works out the day's rank and the member's day counts from the stored rows, so a fresh sign-in
// must be written before this is called. checkinRowsFor claims legacy rows first, which the second
// look-up by member then benefits from.
CheckinStats checkinReplyStatsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                  std::string_view qq, std::string_view date) {
  CheckinStats out;
  std::set<std::string> seen;
  // The rank is the number of distinct members seen up to and including this one. Rows of A, B, A,
  // C give C rank 3; a member without a row that day keeps the default rank.
  for (const auto& row : checkinRowsFor(m, self_id, group_id, date)) {
    const std::string who = str(row.Values(), "qq");
    if (!who.empty()) seen.insert(who);
    if (who == qq) {
      out.rank = static_cast<int64_t>(seen.size());
      break;
    }
  }
  // The set counts each date once, so several rows on one day still make one day.
  std::set<std::string> days;
  for (const auto& row : groupCheckins(m, services::kCheckinsByMember, services::pairKey(group_id, qq), self_id,
                                       group_id, [&](const nlohmann::json& v) { return str(v, "qq") == qq; })) {
    std::string d = str(row.Values(), "date");
    if (!d.empty()) days.insert(std::move(d));
  }
  out.total_days = static_cast<int64_t>(days.size());
  // The first seven characters are the year and month: for 2026-03-07 every day starting with
  // 2026-03 counts. The min keeps a shorter date from being cut beyond its end.
  const std::string_view month = date.substr(0, std::min<size_t>(7, date.size()));
  for (const auto& d : days) out.month_days += d.starts_with(month) ? 1 : 0;
  return out;
}

// Four of these commands must be the whole trimmed text. 积分转让 may be followed by more, so it is
// matched by its beginning and a boundary check.
bool isRetiredLegacyPointsCommand(std::string_view text, const std::vector<std::string>& mentions) {
  text = base::TrimSpace(text);
  if (text == "我的积分" || text == "查询积分" || text == "积分抽奖" || text == "积分签到") return true;
  return text.starts_with("积分转让") && services::validCommandBoundary(text, "积分转让", !mentions.empty());
}

bool handlePointsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string text = ev.Text();
  // Retired commands are swallowed without a reply, and this comes before the group and setting
  // checks, so it also holds outside groups.
  if (isRetiredLegacyPointsCommand(text, ev.Mentions())) return true;
  // False hands the message back to the caller, including a plain 签到 in a group where sign-in is
  // off; no reply is sent then.
  if (base::TrimSpace(text) != "签到" || ev.GroupID.empty() || !signInEnabled(m, ev)) return false;
  if (signIn(m, ctx, ev) == SignOutcome::kFailed) services::reply(m, ctx, "签到执行失败，请检查签到配置", ev);
  return true;
}

// Serves the configured form of the sign-in commands. Once the name is known the result is true,
// whatever the reply was.
bool handleCheckinRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  static const std::set<std::string, std::less<>> kNames{"签到", "我的签到", "查看今日打卡", "查看昨日打卡",
                                                         "查看打卡统计"};
  if (!kNames.contains(name)) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "签到指令只能在群聊中使用", ev);
    return true;
  }
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "格式：" + name, ev);
    return true;
  }
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  const std::string& member = ev.Sender.UserID;

  if (name == "签到") {
    services::claimLegacyScopedItems(m, bot, group);
    // Checked here although handlePointsCommand checks it too: that method only returns false when
    // sign-in is off, which would bring the failure reply below instead of this explanation.
    if (!signInEnabled(m, ev)) {
      services::reply(m, ctx, "本群签到功能尚未开启", ev);
      return true;
    }
    // handlePointsCommand goes by the message text, which need not be the canonical name. The copy
    // carries exactly 签到 and keeps the sender, group and bot of the original event.
    sdk::Event copy = ev;
    copy.Message.clear();
    copy.Message.emplace_back("text", nlohmann::json{{"text", "签到"}});
    copy.AltMessage = "签到";
    // A failed sign-in has already been answered inside handlePointsCommand, which then returns
    // true, so this reply does not double it.
    if (!handlePointsCommand(m, ctx, copy)) services::reply(m, ctx, "签到执行失败，请检查签到配置", ev);
    return true;
  }
  if (name == "我的签到") {
    // His sign-in and balances are kept under his number.
    if (!services::senderNumbered(ev)) return true;
    services::claimLegacyPointSign(m, bot, group, member);
    const auto& store = m.suiteStore();
    // Signed today means that the date stored under the sign key equals today's. Without a store
    // the answer is not signed.
    const bool signed_today =
        store && str(store->Settings(signKey(bot, group, member)), "date") == internal::today(m);
    services::reply(
        m, ctx,
        fmt::format("签到状态：{}\n当前金币：{}\n当前馒头：{}", signed_today ? "今日已签到" : "今日未签到",
                    coinLedgerFor(m, bot, group, member).balance, mantouLedgerFor(m, bot, group, member).balance),
        ev);
    return true;
  }
  if (name == "查看今日打卡" || name == "查看昨日打卡") {
    base::SystemTime day = m.now();
    if (name == "查看昨日打卡") day -= std::chrono::hours(24);
    const std::string date = base::FormatLocalDate(day);
    std::vector<std::string> lines;
    // Rows arrive earliest first, so the line number shows the order of signing in.
    for (const auto& row : checkinRowsFor(m, bot, group, date)) {
      lines.push_back(fmt::format("{}. {}（奖励 {}）", lines.size() + 1, str(row.Values(), "qq"),
                                  internal::wholeOf(row.Values(), "award")));
    }
    services::reply(m, ctx, services::listReply(date + " 打卡", lines), ev);
    return true;
  }
  // 查看打卡统计
  services::claimLegacyScopedItems(m, bot, group);
  std::map<std::string, int64_t> counts;
  for (const auto& row :
       groupCheckins(m, services::kCheckinsByGroup, group, bot, group, [](const nlohmann::json&) { return true; })) {
    ++counts[str(row.Values(), "qq")];
  }
  // The map hands over members in text order and the stable sort keeps that order among equal
  // counts, so ties are listed the same way each time.
  std::vector<std::pair<std::string, int64_t>> ranking(counts.begin(), counts.end());
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Ten lines unless a ranking_size of at least 1 is stored: a stored 3 shows three lines, a
  // stored 0 still shows ten.
  int64_t size = 10;
  if (const auto& store = m.suiteStore()) {
    const int64_t stored = internal::wholeOf(store->Settings("checkin-stats"), "ranking_size");
    if (stored >= 1) size = stored;
  }
  std::vector<std::string> lines;
  for (const auto& [qq, count] : ranking) {
    if (static_cast<int64_t>(lines.size()) >= size) break;
    lines.push_back(fmt::format("{}. {}：{} 天", lines.size() + 1, qq, count));
  }
  services::reply(m, ctx, services::listReply("累计打卡排行", lines), ev);
  return true;
}

void awardMessagePoints(Manager&, const sdk::Event&) {}
void countMessagePush(Manager&, const base::ContextPtr&, const sdk::Event&) {}
void scheduleMessageForward(Manager&, const sdk::Event&) {}
std::string applyGlobalReplacements(std::string_view text) { return std::string(text); }

// Returns a shared pointer, so a generator in use stays alive when setEconomyRandom replaces it.
// The lock covers fetching the pointer, not drawing from the generator.
std::shared_ptr<base::Random> economyRandom(Manager& m) {
  State& st = m.economyState();
  std::lock_guard lk(st.randomMu);
  return st.random;
}

// Takes the same lock as economyRandom. Draws already under way finish on the old generator, and
// later calls get the new one.
void setEconomyRandom(Manager& m, std::shared_ptr<base::Random> random) {
  State& st = m.economyState();
  std::lock_guard lk(st.randomMu);
  st.random = std::move(random);
}

}  // namespace plugin::economy
