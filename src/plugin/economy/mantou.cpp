// The mantou currency: its ledger writer, the join, invite and sign-in
// rewards, the coin exchange and the deputies' setting commands.
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/sender.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"

namespace plugin::economy {

using internal::dec;

namespace {

// Gives out, exchanges and configures the mantou currency. handleBatch11MantouCommand writes the
// group's settings or runs the coin exchange; awardMantouJoin and awardMantouSign read those
// settings and hand each reward to awardMantou, which makes one store operation of it and
// announces it. Balances live in the data store and are changed only through its operations. The
// setting keys in the maps below must stay the same as those the reward code reads.
constexpr std::string_view kModule = "mantou";

// Both words of a pair share one key; the handler takes on or off from the word's beginning.
const std::map<std::string, std::string, std::less<>> kSwitches{
    {"开启入群发馒头", "join_enabled"},   {"关闭入群发馒头", "join_enabled"},
    {"开启邀请发馒头", "invite_enabled"}, {"关闭邀请发馒头", "invite_enabled"},
    {"开启签到发馒头", "sign_enabled"},   {"关闭签到发馒头", "sign_enabled"},
    {"开启金币换馒头", "coin_exchange_enabled"}, {"关闭金币换馒头", "coin_exchange_enabled"},
};
// The handler allows zero only for the words that contain 上限.
const std::map<std::string, std::string, std::less<>> kNumbers{
    {"设置入群价值", "join_value"},     {"设置入群发放上限", "join_limit"}, {"设置邀请人数", "invite_count"},
    {"设置邀请价值", "invite_value"},   {"设置邀请发放上限", "invite_limit"}, {"设置签到价值", "sign_value"},
    {"设置签到发放上限", "sign_limit"},
};
const std::map<std::string, std::string, std::less<>> kPrompts{
    {"设置入群提示", "join_prompt"}, {"设置邀请提示", "invite_prompt"}, {"设置签到提示", "sign_prompt"}};

nlohmann::json mantouSettings(Manager& m, const sdk::Event& ev) {
  return services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule);
}

// Fills the mantou tokens and leaves other text for services::expand. "+{amount}，共{balance}" with
// 5 and 12 becomes "+5，共12".
std::string fillReward(std::string text, int64_t amount, int64_t balance, int64_t invite_count) {
  text = base::ReplaceAll(text, "{amount}", dec(amount));
  text = base::ReplaceAll(text, "{balance}", dec(balance));
  return base::ReplaceAll(text, "{invite_count}", dec(invite_count));
}

void exchange(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "格式：兑换馒头", ev);
    return;
  }
  nlohmann::json settings = mantouSettings(m, ev);
  if (!boolv(settings, "coin_exchange_enabled")) {
    services::reply(m, ctx, "本群尚未开启金币兑换馒头", ev);
    return;
  }
  int64_t price = internal::wholeOf(settings, "exchange_points");
  // A price below 1 becomes 100 and a gain below 1 becomes 1, so a group that set neither still
  // has a rate and no exchange is free.
  if (price < 1) price = 100;
  int64_t gain = internal::wholeOf(settings, "exchange_mantou");
  if (gain < 1) gain = 1;
  const auto& store = m.suiteStore();
  // The coins and the mantou are the member's own balances.
  if (!store || !services::senderNumbered(ev)) return;
  // Debit and credit are one store operation, so this code never has to pay coins back.
  datastore::MantouExchange done = store->ExchangeCoinsForMantou(ev.SelfID, ev.GroupID, ev.Sender.UserID, price, gain);
  if (!done.status) {
    // The three outcomes are told apart in this order: an error of the store, too few coins, then
    // a credit that was not applied.
    services::reply(m, ctx, "操作失败：" + done.status.error().message(), ev);
  } else if (done.refusal == datastore::MantouExchange::kCoins) {
    services::reply(m, ctx, fmt::format("金币不足，每次兑换需要 {} 金币", price), ev);
  } else if (!done.applied) {
    // The mantou bound refused the credit; nothing was debited.
    services::reply(m, ctx, "兑换失败，已退回金币", ev);
  } else {
    services::reply(m, ctx, fmt::format("兑换成功：消耗 {} 金币，获得 {} 馒头\n当前馒头：{}", price, gain, done.mantou),
                    ev);
  }
}

}  // namespace

bool changeMantouFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                     int64_t delta) {
  const auto& store = m.suiteStore();
  // A blank group or member or a zero change returns false without asking the store.
  if (!store || base::TrimSpace(group_id).empty() || base::TrimSpace(qq).empty() || delta == 0) return false;
  datastore::BalanceChange done = store->ChangeMantouFor(self_id, group_id, qq, delta);
  // Only errors are logged; a change the store did not apply just gives false.
  if (!done.status) {
    m.logger().Warn("馒头余额变更失败", {{"self_id", std::string(self_id)},
                                         {"group_id", std::string(group_id)},
                                         {"user_id", std::string(qq)},
                                         {"error", done.status.error().message()}});
  }
  return done.status && done.applied;
}

namespace internal {

bool mantouRewardExistsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                           std::string_view reward_type, std::string_view qq, std::string_view unique) {
  services::claimLegacyScopedItems(m, self_id, group_id);
  // The index narrows the rows to group and member, and each field is then compared again, so rows
  // for other rewards or accounts do not count.
  for (const auto& row : services::rowsByKey(m, services::kMantouRewardsByMember, services::pairKey(group_id, qq))) {
    const nlohmann::json& v = row.Values();
    if (services::listItemAccountMatches(v, self_id) && str(v, "group_id") == group_id &&
        str(v, "reward_type") == reward_type && str(v, "qq") == qq && str(v, "unique") == unique) {
      return true;
    }
  }
  return false;
}

bool awardMantou(Manager& m, const base::ContextPtr& ctx, std::string_view reward_type, std::string_view qq,
                 std::string_view unique, const MantouRequest& request, const sdk::Event& ev, int64_t* balance) {
  const auto& store = m.suiteStore();
  if (!store) return false;
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  // A reward set to zero or less is not given and writes nothing.
  if (request.amount <= 0 || base::TrimSpace(qq).empty()) return false;
  datastore::MantouRewardRequest req;
  req.self_id = ev.SelfID;
  req.group_id = ev.GroupID;
  req.reward_type = std::string(reward_type);
  req.qq = std::string(qq);
  // Tells rewards of one type and member apart: the date for a sign-in, the joiner's number for a
  // join or an invitation.
  req.unique = std::string(unique);
  req.amount = request.amount;
  req.daily_limit = request.daily_limit;
  req.today = today(m);
  req.created_at = nowText(m);
  datastore::MantouAward done = store->AwardMantou(req);
  if (!done.status) {
    m.logger().Warn("馒头奖励发放失败", {{"self_id", ev.SelfID},
                                         {"group_id", ev.GroupID},
                                         {"user_id", std::string(qq)},
                                         {"reward_type", std::string(reward_type)},
                                         {"error", done.status.error().message()}});
    return false;
  }
  // Not awarded is a normal refusal, so it is not logged, and balance keeps the caller's value.
  if (!done.awarded) return false;
  if (balance) *balance = done.balance;
  if (!request.prompt.empty()) {
    // The prompt is filled in for the rewarded member, who for an invitation is the inviter and
    // not the member the notice is about. The reply itself still goes out on the original event.
    sdk::Event rewarded;
    rewarded.SelfID = ev.SelfID;
    rewarded.GroupID = ev.GroupID;
    rewarded.Sender.UserID = std::string(qq);
    rewarded.UserID = std::string(qq);
    const std::string text = services::expand(
        fillReward(request.prompt, request.amount, done.balance, request.invite_count), rewarded, m.now());
    services::reply(m, ctx, text, ev);
  }
  return true;
}

MantouSign awardMantouSign(Manager& m, const base::ContextPtr& ctx, std::string_view date, const sdk::Event& ev) {
  nlohmann::json settings = mantouSettings(m, ev);
  const std::string& member = ev.Sender.UserID;
  if (!boolv(settings, "sign_enabled")) {
    // Both refusals report the member's present balance, so the sign-in reply can show it without
    // a reward.
    return {false, 0, mantouLedgerFor(m, ev.SelfID, ev.GroupID, member).balance, "签到馒头奖励：未开启"};
  }
  const int64_t amount = wholeOf(settings, "sign_value");
  int64_t balance = 0;
  // The prompt is left empty so that awardMantou sends nothing; the text goes back as status
  // instead.
  if (!awardMantou(m, ctx, "sign", member, date, {amount, wholeOf(settings, "sign_limit"), "", 0}, ev, &balance)) {
    return {false, 0, mantouLedgerFor(m, ev.SelfID, ev.GroupID, member).balance,
            "签到馒头奖励：今日已发放或达到发放上限"};
  }
  const std::string prompt = str(settings, "sign_prompt");
  std::string status = prompt.empty() ? fmt::format("本次获得 {} 馒头", amount)
                                      : services::expand(fillReward(prompt, amount, balance, 0), ev, m.now());
  return {true, amount, balance, std::move(status)};
}

}  // namespace internal

void awardMantouJoin(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!m.suiteStore()) return;
  const std::string joiner(base::TrimSpace(ev.UserID));
  if (joiner.empty() || ev.GroupID.empty()) return;
  nlohmann::json settings = mantouSettings(m, ev);
  if (boolv(settings, "join_enabled")) {
    // The joiner is also the unique part, so someone who leaves and joins again asks for the same
    // reward key.
    internal::awardMantou(m, ctx, "join", joiner, joiner,
                          {internal::wholeOf(settings, "join_value"), internal::wholeOf(settings, "join_limit"),
                           str(settings, "join_prompt"), 0},
                          ev);
  }
  const std::string inviter(base::TrimSpace(ev.OperatorID));
  // No invite reward without an inviter, for inviting oneself, or when the bot did the inviting.
  if (!boolv(settings, "invite_enabled") || inviter.empty() || inviter == joiner ||
      inviter == base::TrimSpace(ev.SelfID)) {
    return;
  }
  // A set, so an invitee with several joined rows counts once. This join's row must already be
  // written, or the count is one short.
  std::set<std::string> invitees;
  for (const auto& row : services::rowsByKey(m, services::kInvitesByInviter, services::pairKey(ev.GroupID, inviter))) {
    const nlohmann::json& v = row.Values();
    if (str(v, "group_id") != ev.GroupID || str(v, "inviter") != inviter || str(v, "status") != "joined") continue;
    if (std::string who = str(v, "invitee"); !who.empty()) invitees.insert(std::move(who));
  }
  const int64_t n = static_cast<int64_t>(invitees.size());
  // Needs its own return, since 0 is divisible by any k and would pass the test below.
  if (n == 0) return;
  int64_t k = internal::wholeOf(settings, "invite_count");
  if (k < 1) k = 1;
  // Pays at each full multiple: with k = 3 the third and sixth invitee bring a reward, the fourth
  // and fifth do not.
  if (n % k != 0) return;
  internal::awardMantou(m, ctx, "invite", inviter, joiner,
                        {internal::wholeOf(settings, "invite_value"), internal::wholeOf(settings, "invite_limit"),
                         str(settings, "invite_prompt"), n},
                        ev);
}

bool handleBatch11MantouCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  const auto sw = kSwitches.find(name);
  const auto number = kNumbers.find(name);
  const auto prompt = kPrompts.find(name);
  // After this check the word belongs to mantou, so every later path returns true, refusals
  // included.
  if (sw == kSwitches.end() && number == kNumbers.end() && prompt == kPrompts.end() && name != "兑换馒头") {
    return false;
  }
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "馒头系统只能在群聊中使用和配置", ev);
    return true;
  }
  if (name == "兑换馒头") {
    exchange(m, ctx, ev, cmd);
    return true;
  }
  nlohmann::json value;
  std::string key;
  if (sw != kSwitches.end()) {
    key = sw->second;
    value = name.starts_with("开启");
  } else if (number != kNumbers.end()) {
    key = number->second;
    auto n = base::ParseWholeText(services::stripPlus(cmd.Arguments), internal::kAmountText);
    const bool limit = name.find("上限") != std::string::npos;
    // 设置签到价值 with 0 is refused, while 设置签到发放上限 with 0 is stored and means no limit.
    if (!n || *n < 0 || *n > datastore::kMaxMantou || (*n == 0 && !limit)) {
      services::reply(m, ctx, "格式：" + name + "+数字；奖励必须大于 0，上限填 0 表示不限", ev);
      return true;
    }
    value = *n;
  } else {
    key = prompt->second;
    // Trimming comes before the replacement, so a line break asked for at the end of the prompt is
    // kept.
    std::string text = base::ReplaceAll(base::TrimSpace(cmd.Arguments), "【换行】", "\n");
    if (text.empty()) {
      services::reply(m, ctx, "格式：" + name + "+提示内容", ev);
      return true;
    }
    value = std::move(text);
  }
  // Changes one key and leaves the group's other mantou settings alone.
  base::Status err = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule,
                                                            [&](nlohmann::json& overrides) { overrides[key] = value; });
  services::commandActionReply(m, ctx, name, err, name + "设置成功", ev);
  return true;
}

}  // namespace plugin::economy
