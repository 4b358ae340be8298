// Title exchange: a member buys a group special title for coins; the group
// owner sets its price. The coins are taken before the framework call and
// given back, checked, when the framework refuses.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::economy {

namespace {

// Counted in runes, not bytes: 18 Chinese characters pass although they take 54 bytes in UTF-8.
constexpr size_t kMaxTitleRunes = 18;

// Needs a non-null store, which handleTitleExchangeCommand checks beforehand. The checks that can
// turn the request down come before the debit, so a refused request costs nothing and needs no
// refund.
void exchangeTitle(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const std::string title(services::stripPlus(cmd.Arguments));
  if (title.empty() || !ev.Mentions().empty() || base::RuneCount(title) > kMaxTitleRunes) {
    services::reply(m, ctx, "格式：兑换头衔+内容，头衔最长 18 个字符", ev);
    return;
  }
  const auto& store = m.suiteStore();
  nlohmann::json legacy = store->Settings("titles");
  if (auto it = legacy.find("forbidden_words"); it != legacy.end()) {
    const std::string lowered = base::ToLower(title);
    for (const auto& word : stringsAny(*it)) {
      // A forbidden word matches anywhere in the title and in any case: the word "Admin" blocks
      // the title "myADMIN1", since both are lowered first.
      if (lowered.find(base::ToLower(word)) != std::string::npos) {
        services::reply(m, ctx, "头衔包含违禁词", ev);
        return;
      }
    }
  }
  nlohmann::json points = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "points");
  if (!boolv(points, "sign_in")) {
    services::reply(m, ctx, "本群签到金币系统尚未开启", ev);
    return;
  }
  int64_t price = internal::wholeOf(points, "title_cost");
  // The group's own price wins and the shared one is the fallback: title_cost 30 gives 30, while
  // title_cost 0 with exchange_price 50 gives 50. If neither is positive, the exchange is closed.
  if (price <= 0) price = internal::wholeOf(legacy, "exchange_price");
  if (price <= 0) {
    services::reply(m, ctx, "群主尚未设置头衔兑换价格", ev);
    return;
  }
  // The price is the member's coins and the title his own.
  if (!services::senderNumbered(ev)) return;
  const std::string& member = ev.Sender.UserID;
  // The price is above zero here, so its negation is a true debit. The result has two parts: a
  // failed status is a store error, while a good status with applied unset means that the balance
  // did not cover the price.
  datastore::BalanceChange debit = store->ChangeCoinsFor(ev.SelfID, ev.GroupID, member, -price);
  if (!debit.status) {
    services::reply(m, ctx, "操作失败：" + debit.status.error().message(), ev);
    return;
  }
  if (!debit.applied) {
    services::reply(m, ctx, "金币不足", ev);
    return;
  }
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  base::ScopeExit end_ctx(cancel);
  // The title is set only after the coins are taken; the other order could hand out a title that
  // the member cannot pay for.
  base::Status set = m.sdk().SetGroupSpecialTitle(call_ctx, ev.SelfID, ev.GroupID, member, title);
  if (set) {
    services::reply(m, ctx, fmt::format("头衔兑换成功，扣除 {} 金币", price), ev);
    return;
  }
  // The refund takes no context, so an expired call deadline does not stop it.
  datastore::BalanceChange refund = store->ChangeCoinsFor(ev.SelfID, ev.GroupID, member, price);
  // Both parts of the result must be good before the member is told that the coins are back.
  // Otherwise the log entry keeps the account, group, member and amount, which is what is needed
  // to settle the debt by hand.
  if (!refund.status || !refund.applied) {
    const std::string why = refund.status ? std::string("退款未执行") : refund.status.error().message();
    m.logger().Error("头衔兑换金币退回失败", {{"self_id", ev.SelfID},
                                               {"group_id", ev.GroupID},
                                               {"user_id", member},
                                               {"coins", std::to_string(price)},
                                               {"error", why}});
    services::reply(m, ctx, "兑换失败，金币退回失败：" + why, ev);
    return;
  }
  services::reply(m, ctx, "兑换失败，金币已退回：" + set.error().message(), ev);
}

void setTitleCost(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  auto cost = base::ParseWholeText(services::stripPlus(cmd.Arguments), internal::kAmountText);
  // Accepts 1 up to and including kMaxAmount; zero is refused because exchangeTitle reads it as no
  // price set.
  if (!cost || *cost <= 0 || *cost > internal::kMaxAmount) {
    services::reply(m, ctx, "格式：设置头衔金币+正整数", ev);
    return;
  }
  // Changes only title_cost among the overrides of the points module. From then on exchangeTitle
  // uses it in place of the shared exchange_price.
  base::Status err = services::updateGroupModuleSettingsFor(
      m, ev.SelfID, ev.GroupID, "points", [&](nlohmann::json& overrides) { overrides["title_cost"] = *cost; });
  services::commandActionReply(m, ctx, "设置头衔金币", err, fmt::format("兑换头衔价格已设为 {} 金币", *cost), ev);
}

}  // namespace

namespace internal {
// The text must begin with the command and have a valid boundary after it, so a longer word that
// merely starts the same way can be turned down. A message with mentions is not a request.
bool isTitleRequest(std::string_view text, bool mentions) {
  text = base::TrimSpace(text);
  return !mentions && text.starts_with("申请头衔") && services::validCommandBoundary(text, "申请头衔", false);
}
}  // namespace internal

bool handleTitleExchangeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  if (cmd.Canonical != "兑换头衔" && cmd.Canonical != "设置头衔金币") return false;
  // Both commands use the store without checking it again, so this test has to stay ahead of them.
  if (!m.suiteStore()) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "头衔兑换只能在群聊中使用", ev);
    return true;
  }
  if (cmd.Canonical == "兑换头衔") {
    exchangeTitle(m, ctx, ev, cmd);
  } else {
    setTitleCost(m, ctx, ev, cmd);
  }
  return true;
}

// Only reports whether the text is a title request; it sends no reply and moves no coins.
bool handleTitleCommand(Manager&, const base::ContextPtr&, const sdk::Event& ev) {
  return internal::isTitleRequest(ev.Text(), false);
}

}  // namespace plugin::economy
