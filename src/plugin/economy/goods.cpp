// The goods store's commands over the data store's goods operations: list,
// buy (the card code goes out by private message), history and resend, and
// the super admins' listing, price, name, description and card commands.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/goods.h"
#include "plugin/economy/links.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::economy {

namespace {

// Runs a group's goods store from chat: handleBatch13PointsStoreCommand picks a handler, which
// checks the place and the argument, finds the good and hands the change to the data store. People
// type a good's display_id while the store's operations take the row's id, so findGroupGood and
// findPrivateGood translate between them. A good can be reached only when its groups hold exactly
// one entry. A purchased code goes out by private message, and the order row keeps it so that
// resend can send it again.
constexpr std::string_view kBadID = "请填写正确的商品数字 ID";

// The good's one group entry when groups hold exactly one entry.
std::optional<std::string> onlyGroup(const nlohmann::json& values) {
  auto it = values.find("groups");
  if (it == values.end()) return std::nullopt;
  std::vector<std::string> groups = stringsAny(*it);
  // A good listed for no group or for several gives no value, and the look-ups then skip it.
  if (groups.size() != 1) return std::nullopt;
  // May be empty after trimming; findPrivateGood tests for that itself.
  return std::string(base::TrimSpace(groups[0]));
}

// Gives no value for an empty or unreadable number, which the finders turn into kBadID. "+12"
// reads as 12.
std::optional<int64_t> goodNumber(std::string_view id_text) {
  std::string t(services::stripPlus(id_text));
  if (t.empty()) return std::nullopt;
  return base::ParseWholeText(t, internal::kAmountText);
}

// Tests the place only. edit and history stop at this check, so goods can be prepared and old
// orders read while the group's store is closed.
bool requireCoinStoreGroup(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!ev.GroupID.empty()) return true;
  services::reply(m, ctx, "该商店指令只能在群聊中使用", ev);
  return false;
}

bool requireCoinStoreEnabled(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!requireCoinStoreGroup(m, ctx, ev)) return false;
  nlohmann::json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, datastore::kGoodsCollection);
  // A group without the key counts as open.
  if (auto it = settings.find("enabled"); it != settings.end() && !asBool(*it)) {
    services::reply(m, ctx, "本群商店尚未开启", ev);
    return false;
  }
  return true;
}

// A good of the group by the id text, or the refusal text.
struct Found {
  // Either the item is set and refusal is empty, or there is no item and refusal holds the reply
  // to send.
  std::optional<datastore::Item> item;
  std::string refusal;
};

Found findGroupGood(Manager& m, const sdk::Event& ev, std::string_view id_text) {
  auto number = goodNumber(id_text);
  if (!number) return {std::nullopt, std::string(kBadID)};
  // Takes goods that are off sale too, since 上架 has to find them.
  for (auto& row : coinStoreItems(m, ev.SelfID, ev.GroupID, false)) {
    // The row may be moved out because the function returns at once and the list is its own copy.
    if (internal::wholeOf(row.Values(), "display_id") == *number) return {std::move(row), ""};
  }
  return {std::nullopt, "未找到商品 ID：" + std::string(services::stripPlus(id_text))};
}

// A private chat has no group to narrow the search, so the number is looked up over the bot's
// goods of all groups, and the first match is taken.
Found findPrivateGood(Manager& m, std::string_view self_id, std::string_view id_text) {
  auto number = goodNumber(id_text);
  if (!number) return {std::nullopt, std::string(kBadID)};
  const std::string_view bot = base::TrimSpace(self_id);
  for (auto& row : internal::rows(m, datastore::kGoodsCollection)) {
    const nlohmann::json& v = row.Values();
    const std::string owner = str(v, "self_id");
    // A row without an owner passes here, while coinStoreItems skips it.
    if (!owner.empty() && owner != bot) continue;
    auto group = onlyGroup(v);
    if (!group || group->empty()) continue;
    if (internal::wholeOf(v, "display_id") == *number) return {std::move(row), ""};
  }
  return {std::nullopt, "未找到商品 ID：" + std::string(services::stripPlus(id_text))};
}

void buy(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (!requireCoinStoreEnabled(m, ctx, ev)) return;
  Found found = findGroupGood(m, ev, cmd.Arguments);
  if (!found.item) {
    services::reply(m, ctx, found.refusal, ev);
    return;
  }
  // The price is the buyer's coins and the code goes to him privately.
  if (!services::senderNumbered(ev)) return;
  // From here the sale stands. Nothing below takes it back, so a failed private message is
  // answered with the way to fetch the code again.
  auto sold = m.suiteStore()->RedeemCoinStoreItem(found.item->id, ev.SelfID, ev.GroupID, ev.Sender.UserID);
  if (!sold) {
    services::reply(m, ctx, "兑换失败：" + sold.error().message(), ev);
    return;
  }
  // Refers into sold, which lives to the end of the function.
  const nlohmann::json& order = sold->Order.Values();
  std::vector<sdk::Segment> segments;
  segments.emplace_back("text", nlohmann::json{{"text", coinStoreOrderDelivery(order)}});
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  // Cancels the call's context on every way out, including the return after a failed message.
  base::ScopeExit end_ctx(cancel);
  base::Status sent = m.sdk().SendFriendSegments(call_ctx, ev.SelfID, ev.Sender.UserID, segments);
  // Built from the order, not from the good read earlier, so it shows the name and price the sale
  // recorded even if the good was edited in between.
  const std::string head = fmt::format("兑换成功：{}\n已扣除 {} 金币，剩余 {} 金币\n", str(order, "name"),
                                       internal::wholeOf(order, "price"), sold->Balance);
  if (!sent) {
    // The entry names the bot, group, member and error but leaves out the card code.
    m.logger().Warn("兑换卡密私发失败", {{"self_id", ev.SelfID},
                                         {"group_id", ev.GroupID},
                                         {"user_id", ev.Sender.UserID},
                                         {"error", sent.error().message()}});
    services::reply(m, ctx, head + "卡密私发失败，请私聊机器人发送“重发兑换”", ev);
    return;
  }
  services::reply(m, ctx, head + "卡密已私发，请注意查收", ev);
}

// Serves two shapes of command: 上架 and 下架 take the whole argument as the ID, the other three split
// it into an ID and a new value. Only the one changed field goes into edits.
void edit(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  if (!requireCoinStoreGroup(m, ctx, ev)) return;
  const bool listing = name == "上架" || name == "下架";
  std::string id_text = cmd.Arguments;
  std::string value;
  if (!listing) {
    IDValue split = splitCoinStoreIDValue(cmd.Arguments);
    if (!split.ok) {
      services::reply(m, ctx, "格式：" + name + "[ID] " + (name == "修改价格" ? "金币数" : "内容"), ev);
      return;
    }
    id_text = split.id;
    value = split.value;
  }
  Found found = findGroupGood(m, ev, id_text);
  if (!found.item) {
    services::reply(m, ctx, found.refusal, ev);
    return;
  }
  const std::string display = coinStoreDisplayID(found.item->Values());
  nlohmann::json edits = nlohmann::json::object();
  if (listing) {
    edits["enabled"] = name == "上架";
  } else if (name == "修改价格") {
    auto price = base::ParseWholeText(base::TrimSpace(value), internal::kAmountText);
    // Refuses text that is no whole number, anything below 1 and anything above kMaxAmount before
    // the store is asked.
    if (!price || *price < 1 || *price > internal::kMaxAmount) {
      services::reply(m, ctx, "商品金币价格必须是大于 0 的整数", ev);
      return;
    }
    edits["price"] = *price;
  } else if (name == "修改名称") {
    edits["name"] = std::string(base::TrimSpace(value));
  } else {
    // Takes what is left, which is 修改说明. A new editing word added to kNames needs its own branch
    // above, or its text would land in the description.
    edits["description"] = std::string(base::TrimSpace(value));
  }
  auto saved = m.suiteStore()->UpdateCoinStoreItemForScope(found.item->id, ev.SelfID, ev.GroupID, edits);
  // commandActionReply takes a plain status, so the saved row is reduced to success or its error.
  base::Status st = saved ? base::Ok() : base::Status(base::Fail(saved.error()));
  std::string text;
  if (listing) {
    text = fmt::format("商品{}成功：[{}] {}", name, display, str(found.item->Values(), "name"));
  } else {
    // After a rename the saved row carries the new name; when saving failed there is only the row
    // found before.
    text = fmt::format("商品信息已更新：[{}] {}", display,
                       saved ? str(saved->Values(), "name") : str(found.item->Values(), "name"));
  }
  services::commandActionReply(m, ctx, name, st, text, ev);
}

void addCards(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  // Comes before any parsing: codes sent in a group would be readable by its members.
  if (!ev.GroupID.empty()) {
    services::reply(m, ctx, "添加卡密必须私聊机器人发送，每行填写一条卡密", ev);
    return;
  }
  IDValue split = splitCoinStoreIDValue(cmd.Arguments);
  if (!split.ok) {
    services::reply(m, ctx, "格式：添加卡密[ID] 内容，每行填写一条卡密", ev);
    return;
  }
  Found found = findPrivateGood(m, ev.SelfID, split.id);
  if (!found.item) {
    services::reply(m, ctx, found.refusal, ev);
    return;
  }
  // The value may span lines: "12 AAA", a line break and "BBB" add two codes to good 12. A line
  // break straight after the ID works as well.
  datastore::CardsAdded added =
      m.suiteStore()->AddCoinStoreCards(found.item->id, ev.SelfID, coinStoreCardLines(split.value));
  if (!added.status) {
    services::reply(m, ctx, "添加卡密失败：" + added.status.error().message(), ev);
    return;
  }
  services::reply(
      m, ctx,
      fmt::format("卡密添加成功：[{}] {}\n本次添加：{} 条\n当前库存：{} 条", coinStoreDisplayID(found.item->Values()),
                  str(found.item->Values(), "name"), added.added, added.total),
      ev);
}

void resend(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (!ev.GroupID.empty()) {
    services::reply(m, ctx, "请私聊机器人发送“重发兑换”", ev);
    return;
  }
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "重发兑换不需要填写参数", ev);
    return;
  }
  // Sends the first matching order in the order of rows and stops, so one command repeats one
  // code.
  for (const auto& row : internal::rows(m, datastore::kGoodsOrderCollection)) {
    const nlohmann::json& v = row.Values();
    // Matches bot and member but no group, because the request comes from a private chat. Orders
    // without a stored code are passed over.
    if (str(v, "self_id") == base::TrimSpace(ev.SelfID) && str(v, "qq") == ev.Sender.UserID &&
        !str(v, "delivery_code").empty()) {
      services::reply(m, ctx, coinStoreOrderDelivery(v), ev);
      return;
    }
  }
  services::reply(m, ctx, "没有找到可重发的兑换记录", ev);
}

void listGoods(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!requireCoinStoreEnabled(m, ctx, ev)) return;
  std::vector<datastore::Item> goods = coinStoreItems(m, ev.SelfID, ev.GroupID, true);
  // Sorts by the number members type; the stable sort keeps goods with equal numbers in the order
  // they came.
  std::stable_sort(goods.begin(), goods.end(), [](const datastore::Item& a, const datastore::Item& b) {
    return internal::wholeOf(a.Values(), "display_id") < internal::wholeOf(b.Values(), "display_id");
  });
  std::vector<std::string> entries;
  for (const auto& good : goods) {
    const nlohmann::json& v = good.Values();
    std::string entry = fmt::format("[{}] {}\n价格：{} 金币｜库存：{}", coinStoreDisplayID(v), str(v, "name"),
                                    internal::wholeOf(v, "price"), internal::wholeOf(v, "card_count"));
    // The description line appears only when there is a description.
    if (std::string desc = str(v, "description"); !desc.empty()) entry += "\n说明：" + desc;
    entries.push_back(std::move(entry));
  }
  services::reply(m, ctx, services::listReply("商店列表", entries), ev);
}

void history(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!requireCoinStoreGroup(m, ctx, ev)) return;
  // His orders are kept under his number.
  if (!services::senderNumbered(ev)) return;
  std::vector<std::string> lines;
  for (const auto& row : internal::rows(m, datastore::kGoodsOrderCollection)) {
    const nlohmann::json& v = row.Values();
    // Limits the list to orders of this bot, group and member; orders from other groups do not
    // show.
    if (str(v, "self_id") != base::TrimSpace(ev.SelfID) || str(v, "group_id") != ev.GroupID ||
        str(v, "qq") != ev.Sender.UserID) {
      continue;
    }
    lines.push_back(fmt::format("{}：[{}] {}（{} 金币）", str(v, "created_at"), coinStoreDisplayID(v), str(v, "name"),
                                internal::wholeOf(v, "price")));
    // Keeps the first 20 matches, so the heading's 最近 relies on rows giving newer orders first.
    if (lines.size() >= 20) break;
  }
  services::reply(m, ctx, services::listReply("兑换历史（最近 20 条）", lines), ev);
}

}  // namespace

std::vector<datastore::Item> coinStoreItems(Manager& m, std::string_view self_id, std::string_view group_id,
                                            bool only_enabled) {
  const std::string_view bot = base::TrimSpace(self_id);
  const std::string_view group = base::TrimSpace(group_id);
  std::vector<datastore::Item> out;
  for (auto& row : internal::rows(m, datastore::kGoodsCollection)) {
    const nlohmann::json& v = row.Values();
    const std::string owner = str(v, "self_id");
    // Owner and group must both match; a row without an owner belongs to no bot here.
    if (owner.empty() || owner != bot) continue;
    auto only = onlyGroup(v);
    if (!only || *only != group) continue;
    if (only_enabled) {
      // A good without the key counts as on sale.
      if (auto it = v.find("enabled"); it != v.end() && !asBool(*it)) continue;
    }
    // Must stay the last use of the row, since v refers into it.
    out.push_back(std::move(row));
  }
  return out;
}

IDValue splitCoinStoreIDValue(std::string_view text) {
  // Kept as an own string because the views below are cut from it.
  const std::string t(services::stripPlus(text));
  // Cuts only at the first separator, so the value may hold blanks and line breaks: "12 红包 大"
  // gives "12" and "红包 大". After a CR LF pair the leftover LF is trimmed away.
  const size_t cut = t.find_first_of(" \t\r\n");
  // An ID with nothing after it, such as "12", comes back with ok false.
  if (cut == std::string::npos) return {};
  IDValue out{std::string(base::TrimSpace(std::string_view(t).substr(0, cut))),
              std::string(base::TrimSpace(std::string_view(t).substr(cut + 1))), false};
  out.ok = !out.id.empty() && !out.value.empty();
  return out;
}

std::vector<std::string> coinStoreCardLines(std::string_view text) {
  // CR LF is replaced before the lone CR, so each break counts once. "A", CR LF, " B ", CR, "C"
  // gives A, B and C.
  std::string unified = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> out;
  for (const auto& line : base::Split(unified, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string coinStoreDisplayID(const nlohmann::json& values) {
  return std::to_string(internal::wholeOf(values, "display_id"));
}

// Both buy and resend use this text, so a repeated message reads like the first one.
std::string coinStoreOrderDelivery(const nlohmann::json& order) {
  return fmt::format("商品兑换卡密\n商品：[{}] {}\n消耗：{} 金币\n卡密：{}", str(order, "display_id"),
                     str(order, "name"), internal::wholeOf(order, "price"), str(order, "delivery_code"));
}

bool handleBatch13PointsStoreCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  static const std::set<std::string, std::less<>> kNames{"上架",     "下架",     "修改价格", "修改名称", "修改说明",
                                                         "添加卡密", "商店列表", "兑换商品", "兑换历史", "重发兑换"};
  // Returns false for words of other links and also while there is no store.
  if (!kNames.contains(name) || !m.suiteStore()) return false;
  if (name == "兑换商品") {
    buy(m, ctx, ev, cmd);
  } else if (name == "商店列表") {
    listGoods(m, ctx, ev);
  } else if (name == "兑换历史") {
    history(m, ctx, ev);
  } else if (name == "重发兑换") {
    resend(m, ctx, ev, cmd);
  } else if (name == "添加卡密") {
    addCards(m, ctx, ev, cmd);
  } else {
    // The five words left over are 上架, 下架 and the three 修改 commands.
    edit(m, ctx, ev, cmd);
  }
  return true;
}

}  // namespace plugin::economy
