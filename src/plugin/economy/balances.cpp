// The owners' balance commands (mantou, coins, points, whole-group coins,
// clearing sign-in data) and the invitation statistics.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/links.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::economy {

using internal::dec;
using internal::signedDec;

namespace {

// (member, amount) with the amount's magnitude within the exact range.
services::TargetAmount boundedTargetAndAmount(const ConfiguredCommand& cmd, const sdk::Event& ev) {
  // An amount beyond the bound in either direction clears ok, so callers treat it like text they
  // could not read and answer with the format line. Nothing is clamped: the store never sees a
  // smaller amount than the one typed.
  services::TargetAmount t = services::targetAndAmount(cmd.Arguments, ev.Mentions());
  if (t.ok && (t.amount > internal::kMaxAmount || t.amount < -internal::kMaxAmount)) t.ok = false;
  return t;
}

// The command name alone decides the direction, and the typed sign is dropped. The new balance in
// the reply is read from the ledger after the change, not added up here.
void changeMantou(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  services::TargetAmount t = boundedTargetAndAmount(cmd, ev);
  if (!t.ok) {
    services::reply(m, ctx, "格式：" + cmd.Canonical + " QQ 数量", ev);
    return;
  }
  // 扣馒头 with 5 or with -5 both give -5, and 加馒头 with either gives 5. The bound check above has
  // already refused INT64_MIN, which std::abs could not turn positive.
  const int64_t change = cmd.Canonical == "扣馒头" ? -std::abs(t.amount) : std::abs(t.amount);
  if (!changeMantouFor(m, ev.SelfID, ev.GroupID, t.qq, change)) {
    services::reply(m, ctx, "操作失败：馒头不足、数量超限或数据保存失败", ev);
    return;
  }
  services::reply(m, ctx,
                  fmt::format("QQ：{}\n变动：{}\n当前馒头：{}", t.qq, signedDec(change),
                              mantouLedgerFor(m, ev.SelfID, ev.GroupID, t.qq).balance),
                  ev);
}

// Unlike the mantou commands, the typed sign is kept here: 操作金币 with -50 takes 50 coins away. The
// store is used without a null check, so the caller must have checked it, as
// handleLegacyPointsCommand does.
void changeLedger(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  services::TargetAmount t = boundedTargetAndAmount(cmd, ev);
  if (!t.ok) {
    services::reply(m, ctx, "格式：" + cmd.Canonical + " QQ ±数量", ev);
    return;
  }
  // Any name other than 操作金币 is handled as points, so a new command routed here needs its own
  // case.
  const bool coins = cmd.Canonical == "操作金币";
  const std::string label = coins ? "金币" : "积分";
  const auto& store = m.suiteStore();
  datastore::BalanceChange done = coins ? store->ChangeCoinsFor(ev.SelfID, ev.GroupID, t.qq, t.amount)
                                        : store->ChangePointsFor(ev.SelfID, ev.GroupID, t.qq, t.amount);
  // An ok status is not enough: a change the store did not apply gets the same reply as a failed
  // write.
  if (!done.status || !done.applied) {
    services::reply(m, ctx, "操作失败：" + label + "不足或数据保存失败", ev);
    return;
  }
  // The balance must come from the same ledger that was just changed, so this choice follows the
  // one made for the store call.
  const int64_t balance = coins ? coinLedgerFor(m, ev.SelfID, ev.GroupID, t.qq).balance
                                : pointsLedgerFor(m, ev.SelfID, ev.GroupID, t.qq).balance;
  services::reply(m, ctx, fmt::format("QQ：{}\n变动：{}\n当前{}：{}", t.qq, signedDec(t.amount), label, balance), ev);
}

// 查看馒头 names its member by argument or mention, while the other commands routed here show the
// sender and refuse arguments. Both ways end in one member number, and the ledgers are read for
// this bot and group.
void showBalances(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  std::string member;
  if (cmd.Canonical == "查看馒头") {
    auto target = services::exactTargetArgument(cmd.Arguments, ev.Mentions());
    if (!target) {
      services::reply(m, ctx, "格式：查看馒头+QQ，或查看馒头并 @一名成员", ev);
      return;
    }
    member = *target;
  } else {
    if (!services::noCommandArguments(cmd.Arguments, ev.Mentions())) {
      services::reply(m, ctx, cmd.Canonical + "不需要填写参数", ev);
      return;
    }
    // His own balances, kept under his number.
    if (!services::senderNumbered(ev)) return;
    member = ev.Sender.UserID;
  }
  const int64_t mantou = mantouLedgerFor(m, ev.SelfID, ev.GroupID, member).balance;
  if (cmd.Canonical == "查看钱包") {
    services::reply(m, ctx,
                    fmt::format("QQ：{}\n馒头余额：{}\n金币余额：{}\n积分余额：{}", member, mantou,
                                coinLedgerFor(m, ev.SelfID, ev.GroupID, member).balance,
                                pointsLedgerFor(m, ev.SelfID, ev.GroupID, member).balance),
                    ev);
    return;
  }
  services::reply(m, ctx, fmt::format("QQ：{}\n馒头余额：{}", member, mantou), ev);
}

// Adds the same amount to, or takes it from, each listed member of the group. The member list
// comes from the framework, the change is one store call, and the reply gives the store's own
// count of changed members.
void changeGroupCoins(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  auto n = base::ParseWholeText(base::TrimSpace(cmd.Arguments), internal::kAmountText);
  // Zero and negative amounts are refused because the command name gives the direction. With
  // 扣除全体金币, a typed -10 would otherwise turn into a gift of 10.
  if (!n || *n < 1) {
    services::reply(m, ctx, "请填写大于 0 的数量", ev);
    return;
  }
  // The member query runs under its own deadline, and the scope exit ends that context on every
  // return path below.
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  base::ScopeExit end_ctx(cancel);
  auto members = m.sdk().Members(call_ctx, ev.SelfID, ev.GroupID);
  if (!members) {
    services::reply(m, ctx, "读取群成员失败：" + members.error().message(), ev);
    return;
  }
  std::vector<std::string> qqs;
  qqs.reserve(members->size());
  for (const auto& member : *members) {
    // A member without a number has no ledger to change and is left out, so the list may be
    // shorter than the group.
    if (!member.UIN.empty()) qqs.push_back(member.UIN);
  }
  const int64_t delta = cmd.Canonical == "扣除全体金币" ? -*n : *n;
  datastore::GroupCoinChange done = m.suiteStore()->ChangeCoinsForMembers(ev.SelfID, ev.GroupID, qqs, delta);
  if (!done.status) {
    services::reply(m, ctx, "操作失败：" + done.status.error().message(), ev);
    return;
  }
  services::reply(m, ctx, fmt::format("全体金币操作完成：成功 {} 人", done.changed), ev);
}

// Three deletions make up one clearing: sign-in states keyed by bot and group, states keyed by
// group alone, and the check-in rows. None of them depends on another succeeding, so a failure can
// leave part of the data cleared.
void clearCheckins(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  const std::string bot(base::TrimSpace(ev.SelfID));
  const std::string& group = ev.GroupID;
  // The key stops just before the member part that signKey appends, so the two layouts must change
  // together. The closing slash keeps group 12 from also matching group 123.
  auto a = store->DeleteSettings("points-sign/" + bot + "/" + group + "/");
  auto b = store->DeleteSettings("points-sign/" + group + "/");
  // Rows must carry this bot's number as well as the group, so another bot's records of the same
  // group stay.
  auto c = store->DeleteItems("checkin-records", [&](const datastore::Item& row) {
    const nlohmann::json& v = row.Values();
    return str(v, "self_id") == bot && str(v, "group_id") == group;
  });
  base::Status err = base::Ok();
  // Only the first error is kept for the reply; later ones do not replace it.
  for (const base::Error* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), c ? nullptr : &c.error()}) {
    if (e && err) err = base::Fail(*e);
  }
  // A failed deletion counts as zero. If the first removes 3 states and the second fails, the sum
  // is 3 and the second's error goes along with it.
  const int64_t states = (a ? *a : 0) + (b ? *b : 0);
  services::actionReply(m, ctx, err, fmt::format("已清空 {} 条签到状态和 {} 条打卡记录", states, c ? *c : 0), ev);
}

// Counts the invitation rows filed under this group and inviter. Each row's own fields are
// compared again, so the index narrows the search but does not decide what counts.
int64_t inviteCount(Manager& m, std::string_view group, std::string_view inviter) {
  int64_t n = 0;
  for (const auto& row : services::rowsByKey(m, services::kInvitesByInviter, services::pairKey(group, inviter))) {
    const nlohmann::json& v = row.Values();
    n += str(v, "group_id") == group && str(v, "inviter") == inviter;
  }
  return n;
}

}  // namespace

// Returns false when there is no store or the name is not one of these commands. Otherwise it
// returns true, even if the handler refused the arguments or sent nothing, so the result says who
// owns the command and not whether it succeeded.
bool handleLegacyPointsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd) {
  if (!m.suiteStore()) return false;
  // The claim has to come before the handlers below, which then read and change balances as it
  // leaves them.
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  const std::string& name = cmd.Canonical;
  static const std::set<std::string, std::less<>> kNames{"加馒头",       "扣馒头",      "查看钱包", "查看馒头",
                                                         "我的馒头",     "操作金币",    "操作积分", "奖励全体金币",
                                                         "扣除全体金币", "清空签到数据"};
  if (!kNames.contains(name)) return false;
  if (name == "加馒头" || name == "扣馒头") {
    changeMantou(m, ctx, ev, cmd);
  } else if (name == "操作金币" || name == "操作积分") {
    changeLedger(m, ctx, ev, cmd);
  } else if (name == "奖励全体金币" || name == "扣除全体金币") {
    changeGroupCoins(m, ctx, ev, cmd);
  } else if (name == "清空签到数据") {
    clearCheckins(m, ctx, ev);
  } else {
    // Three names are left here: 查看钱包, 查看馒头 and 我的馒头. A name added to kNames without its own
    // branch would also end up showing balances.
    showBalances(m, ctx, ev, cmd);
  }
  return true;
}

// False leaves the command to the caller, for a foreign name or a missing store. Once the command
// is accepted, wrong arguments and failed deletions still return true.
bool handleInviteStatsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  if (name != "我的邀请" && name != "查看邀请" && name != "邀请排行" && name != "清空邀请" && name != "清空邀请数据") {
    return false;
  }
  if (!m.suiteStore()) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "邀请统计只能在目标群内使用", ev);
    return true;
  }
  const std::string& group = ev.GroupID;
  if (name == "邀请排行") {
    // The map keeps inviters in text order, and the stable sort below relies on that for ties.
    // Counts of A 2, B 5 and C 2 come out as B, A, C.
    std::map<std::string, int64_t> counts;
    for (const auto& row : services::rowsByKey(m, services::kInvitesByGroup, group)) {
      const nlohmann::json& v = row.Values();
      if (str(v, "group_id") == group) ++counts[str(v, "inviter")];
    }
    // Equal counts come in inviter text order.
    std::vector<std::pair<std::string, int64_t>> ranking(counts.begin(), counts.end());
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> lines;
    for (const auto& [inviter, count] : ranking) {
      // The reply holds at most 20 lines. The number in each line is the size before the push plus
      // one, so numbering starts at 1 and ties get separate places.
      if (lines.size() >= 20) break;
      lines.push_back(fmt::format("{}. {}：{}", lines.size() + 1, inviter, count));
    }
    services::reply(m, ctx, services::listReply("邀请排行", lines), ev);
    return true;
  }
  if (name == "查看邀请" || name == "我的邀请") {
    std::string who;
    if (name == "查看邀请") {
      auto target = services::exactTargetArgument(cmd.Arguments, ev.Mentions());
      if (!target) {
        services::reply(m, ctx, "格式：查看邀请+QQ，或查看邀请并 @一名成员", ev);
        return true;
      }
      who = *target;
    } else {
      if (!services::noCommandArguments(cmd.Arguments, ev.Mentions())) {
        services::reply(m, ctx, "我的邀请不需要填写参数", ev);
        return true;
      }
      // His own invitations, kept under his number.
      if (!services::senderNumbered(ev)) return true;
      who = ev.Sender.UserID;
    }
    services::reply(m, ctx, fmt::format("QQ：{}\n邀请人数：{}", who, inviteCount(m, group, who)), ev);
    return true;
  }
  if (name != "清空邀请" && name != "清空邀请数据") return false;
  // Here a target is optional: without one the whole group's invitations are cleared. The error
  // must therefore be checked first, or a mistyped number could be taken for no target at all.
  services::OptionalTarget target = services::optionalExactTargetArgument(cmd.Arguments, ev.Mentions());
  if (!target.error.empty()) {
    services::reply(m, ctx, "格式：" + name + "，或" + name + "+QQ / @一名成员", ev);
    return true;
  }
  // The group is compared in both cases, so clearing without a target still stays inside this
  // group.
  auto removed = m.suiteStore()->DeleteItems("invites", [&](const datastore::Item& row) {
    const nlohmann::json& v = row.Values();
    return str(v, "group_id") == group && (!target.given || str(v, "inviter") == target.qq);
  });
  base::Status err = removed ? base::Ok() : base::Status(base::Fail(removed.error()));
  services::actionReply(m, ctx, err, fmt::format("已清空 {} 条邀请记录", removed ? *removed : 0), ev);
  return true;
}

}  // namespace plugin::economy
