// Coin ledger, goods and purchases.
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/ledger_internal.h"
#include "datastore/testing_ledger.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Spelled out here instead of read from kCoinLedger.conflict, so a change to the text users see
// fails a test.
constexpr const char* kConflict = "检测到重复或混合范围的旧金币账本，已安全停止，请先清理账本";
constexpr const char* kUnclaimed = "旧商品未完成账号和群认领，请先在目标账号和群的网页中编辑";

// Adds builders for ledger rows and goods to LedgerTest. They default to bot 10001, group 20001
// and member 30001, so a test spells out only what differs from that.
class CoinsTest : public LedgerTest {
 protected:
  // Holds exactly the four keys a ledger row may have. Comparing whole values against it also
  // catches a key too many.
  json coinRow(const std::string& self_id, int64_t coins) {
    return json{{"self_id", self_id}, {"group_id", "20001"}, {"qq", "30001"}, {"coins", coins}};
  }

  // A good of bot 10001 in group 20001 selling at price with the codes.
  Item good(json cards, json extra = json::object()) {
    // The blanks around the name are deliberate: the purchase test expects the order to carry the
    // name without them.
    json v{{"self_id", "10001"}, {"groups", {"20001"}}, {"name", " 会员卡 "}, {"price", 10}, {"cards", cards}};
    // Runs after the defaults, so extra can replace one of them as well as add a key.
    for (auto& [k, e] : extra.items()) v[k] = e;
    return seed("points-store", v);
  }

  json goodValues(const std::string& id) {
    for (const auto& row : saved("points-store")) {
      if (row["id"] == id) return row["values"];
    }
    // An unknown id gives null, so a comparison with expected values fails instead of passing by
    // chance.
    return nullptr;
  }
};

// Follows one member from no row to 15 coins, through a refused debit, down to 0, checking the
// saved row and the log on the way.
TEST_F(CoinsTest, ChangeWritesTheFourKeysAndLogs) {
  // The bot has ordinary blanks around it and the group an ideographic space behind it; the row
  // must hold both without them.
  auto r = store_->ChangeCoinsFor(" 10001 ", "20001\u3000", "30001", 15);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.balance, 15);
  json rows = saved("coin-ledger");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["module"], "coin-ledger");
  EXPECT_EQ(rows[0]["created_at"], rows[0]["updated_at"]);
  EXPECT_EQ(rows[0]["values"], coinRow("10001", 15));
  auto logs = store_->Logs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action, "变更金币");
  EXPECT_EQ(logs[0].module, "coin-ledger");
  EXPECT_EQ(*logs[0].detail,
            (json{{"self_id", "10001"}, {"group_id", "20001"}, {"qq", "30001"}, {"delta", 15}, {"balance", 15}}));

  // A debit beyond the balance is refused whole and leaves no trace.
  const uint64_t rev = store_->Revision();
  r = store_->ChangeCoinsFor("10001", "20001", "30001", -16);
  // A refused debit is an answer and not an error: the status is true and only applied tells that
  // nothing happened. Here 15 - 16 would be -1.
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.balance, 15);
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(store_->Logs(10).size(), 1u);

  // Taking exactly the whole balance is allowed, as the limit is below zero and not at zero.
  r = store_->ChangeCoinsFor("10001", "20001", "30001", -15);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.balance, 0);

  // A change of 0 for a member without a row creates one with 0 coins.
  r = store_->ChangeCoinsFor("10001", "20001", "30002", 0);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(savedValues("coin-ledger")[1]["coins"], 0);
  EXPECT_EQ((*store_->Logs(1)[0].detail)["delta"], 0);

  // Blank means blank after trimming, so the ideographic space and the tab are refused like the
  // empty string.
  for (auto [group, qq] : {std::pair{"", "1"}, {"1", " "}, {"\u3000", "\t"}}) {
    r = store_->ChangeCoinsFor("10001", group, qq, 1);
    EXPECT_EQ(message(r.status), "群号和 QQ 不能为空");
    EXPECT_FALSE(r.applied);
  }
}

// The member's rows before a change of +5 by bot "B" (or by no bot), and
// what must come of it.
TEST_F(CoinsTest, LegacyRowsAreAdoptedAndAmbiguousOnesRefused) {
  // One starting state of the ledger with the outcome of a single +5 change.
  struct Case {
    const char* name;
    std::vector<json> rows;  // values of the member's rows (group 20001, qq 30001)
    const char* bot;
    const char* error;       // empty: success
    int64_t balance;         // the balance after
    std::vector<json> after; // the rows after (values), on success
  };
  // A null self_id leaves the key out altogether, which is different from a blank text; the cases
  // use both, and both must count as legacy.
  auto row = [](json self_id, json coins, json extra = json::object()) {
    json v{{"group_id", "20001"}, {"qq", "30001"}, {"coins", coins}};
    if (!self_id.is_null()) v["self_id"] = self_id;
    for (auto& [k, e] : extra.items()) v[k] = e;
    return v;
  };
  auto want = [](const char* self_id, int64_t coins) {
    return json{{"self_id", self_id}, {"group_id", "20001"}, {"qq", "30001"}, {"coins", coins}};
  };
  // The successes start from 10 and end at 15, except where another bot owns the 10 and B begins
  // at 0 and gets 5, and where the text "7" is read as a number and becomes 12. In the conflicts
  // the stored amounts do not matter, only who owns the rows.
  const std::vector<Case> cases = {
      {"legacy row taken over, extra keys dropped", {row(nullptr, 10, {{"note", "x"}})}, "B", "", 15, {want("B", 15)}},
      {"blank self_id is legacy", {row(" ", 10)}, "B", "", 15, {want("B", 15)}},
      {"legacy row stays legacy for no bot", {row(nullptr, 10)}, "", "", 15, {want("", 15)}},
      {"own row", {row("B", 10)}, "B", "", 15, {want("B", 15)}},
      {"another bot's row is no conflict", {row("A", 10)}, "B", "", 5, {want("A", 10), want("B", 5)}},
      {"coins as text", {row("B", "7")}, "B", "", 12, {want("B", 12)}},
      {"legacy beside own row", {row(nullptr, 1), row("B", 2)}, "B", kConflict, 0, {}},
      {"legacy beside another bot's row", {row("A", 1), row(nullptr, 2)}, "B", kConflict, 0, {}},
      {"two own rows", {row("B", 1), row("B", 2)}, "B", kConflict, 0, {}},
      {"two legacy rows", {row(nullptr, 1), row("", 2)}, "B", kConflict, 0, {}},
      {"no bot while a scoped row exists", {row("A", 1)}, "", kConflict, 0, {}},
      {"fractional coins", {row("B", 7.5)}, "B", "金币账本数据无效", 0, {}},
      {"coins a word", {row(nullptr, "many")}, "B", "金币账本数据无效", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own store, since rows left from an earlier case would belong to the same
    // member and change the verdict.
    TempDir dir;
    auto store = mustOpen(dir.path() / "suite.json");
    ASSERT_TRUE(store);
    // Rows of other members never count.
    ASSERT_TRUE(store->UpsertItem("coin-ledger", "", json{{"group_id", "20002"}, {"qq", "30001"}, {"coins", 1}}));
    for (const auto& v : c.rows) ASSERT_TRUE(store->UpsertItem("coin-ledger", "", v));
    // Taken after the rows are in place, so the comparison below covers the refused change alone.
    const json before = fileJSON(dir.path() / "suite.json");
    auto r = store->ChangeCoinsFor(c.bot, "20001", "30001", 5);
    if (*c.error != '\0') {
      EXPECT_EQ(message(r.status), c.error);
      // The balance is 0 and not a stored amount, because an ambiguous or unreadable ledger has
      // none that could be named.
      EXPECT_EQ(r.balance, 0);
      EXPECT_FALSE(r.applied);
      EXPECT_EQ(fileJSON(dir.path() / "suite.json"), before);
      continue;
    }
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.balance, c.balance);
    json rows = fileJSON(dir.path() / "suite.json")["items"]["coin-ledger"];
    // One more than expected for the member, because the row of group 20002 was put in first. The
    // loop skips it with i + 1.
    ASSERT_EQ(rows.size(), c.after.size() + 1);
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(rows[i + 1]["values"], c.after[i]);
  }
}

// Calls the lookup directly on rows built by hand, to see the index and balance that
// RedeemCoinStoreItem works with.
TEST_F(CoinsTest, LookupReportsTheRowItFound) {
  // The amounts are floating-point values on purpose: 4.0 has no fraction and must be read as the
  // integer 4.
  std::vector<Item> rows(3);
  rows[0].values = std::make_shared<const json>(json{{"group_id", "20001"}, {"qq", "30002"}, {"coins", 4.0}});
  rows[1].values =
      std::make_shared<const json>(json{{"self_id", "A"}, {"group_id", "20001"}, {"qq", "30001"}, {"coins", 8.0}});
  // The blanks around the group do not hide this row. It matches member 30001 and stands as a
  // legacy row beside A's.
  rows[2].values = std::make_shared<const json>(json{{"group_id", " 20001 "}, {"qq", "30001"}, {"coins", 3.0}});
  auto none = internal::coinLedgerMutationRowLocked(rows, "B", "20001", "30003");
  ASSERT_TRUE(none);
  // No row is a valid result and not an error: the index is missing and the balance is 0.
  EXPECT_FALSE(none->index);
  EXPECT_EQ(none->balance, 0);
  auto own = internal::coinLedgerMutationRowLocked(rows, "A", "20001", "30001");
  EXPECT_FALSE(own);  // A's row beside the legacy row of the same member
  auto legacy = internal::coinLedgerMutationRowLocked(rows, "", "20001", "30002");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->index, 0u);
  EXPECT_EQ(legacy->balance, 4);
}

TEST_F(CoinsTest, BalancesStayWithinTheExactRange) {
  // 9007199254740991, the largest integer below which a double still represents every whole
  // number. A member may hold exactly this many coins.
  constexpr int64_t kMax = (int64_t{1} << 53) - 1;
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", kMax).applied);
  const uint64_t rev = store_->Revision();
  auto r = store_->ChangeCoinsFor("10001", "20001", "30001", 1);
  EXPECT_EQ(message(r.status), "金币数额超出可保存的范围");
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.balance, kMax);
  // This sum does not even fit in 64 bits, so it takes the overflow branch of addToBalance, while
  // the +1 above fails on the plain upper bound.
  r = store_->ChangeCoinsFor("10001", "20001", "30001", std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(r.status);
  // A debit beyond any balance is a plain refusal, never a wrap.
  r = store_->ChangeCoinsFor("10001", "20001", "30001", std::numeric_limits<int64_t>::min());
  // The sum here is -9214364837600034817, which still fits in 64 bits but is below zero, so it
  // counts as an ordinary debit beyond the balance.
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.balance, kMax);
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(savedValues("coin-ledger")[0]["coins"], kMax);
}

// Makes saving and then drawing ids fail, and checks that neither the memory nor the file keeps
// any part of the change.
TEST_F(CoinsTest, FailedChangeLeavesEverythingAsItWas) {
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 10).applied);
  const json before = fileJSON(path());
  const auto logs = store_->Logs(10).size();

  *fail_saves_ = true;
  auto r = store_->ChangeCoinsFor("10001", "20001", "30001", 5);   // existing row
  EXPECT_EQ(message(r.status), "磁盘已满");
  // The reported balance is the one still in force, 10, and not the 15 that could not be saved.
  EXPECT_EQ(r.balance, 10);
  EXPECT_FALSE(r.applied);
  r = store_->ChangeCoinsFor("10001", "20001", "30009", 5);  // new row
  EXPECT_FALSE(r.status);
  *fail_saves_ = false;
  EXPECT_EQ(store_->Logs(10).size(), logs);
  EXPECT_EQ(store_->Items("coin-ledger").size(), 1u);

  *fail_ids_ = true;
  // Uses a member without a row because changeBalance draws a row id only for a new row; an
  // existing one would not reach that step.
  r = store_->ChangeCoinsFor("10001", "20001", "30009", 5);
  EXPECT_EQ(message(r.status), "随机数不可用");
  EXPECT_FALSE(r.applied);
  *fail_ids_ = false;

  // The next save writes the document as it was, plus its own change only.
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 1).applied);
  json after = fileJSON(path());
  EXPECT_EQ(after["items"]["coin-ledger"].size(), 1u);
  // 10 + 1 = 11. Had the failed +5 stayed in memory, this save would have written 16.
  EXPECT_EQ(after["items"]["coin-ledger"][0]["values"]["coins"], 11);
  EXPECT_EQ(after["logs"].size(), before["logs"].size() + 1);
}

// Starts from an old good with two groups, no bot and its codes as text, and sends an edit that
// also tries to set keys it may not.
TEST_F(CoinsTest, EditClaimsTheGoodAndTakesOnlyTheEditableKeys) {
  Item g = seed("points-store", json{{"groups", {"20001", "20002"}},
                                     {"name", "旧"},
                                     {"cards", "c1, c2"},
                                     {"stock", 5},
                                     {"scope_status", "unclaimed"},
                                     {"scope_error", "请认领"}});
  // Only the first four keys are editable. The cards, card_count, self_id, groups and stock sent
  // after them must have no effect.
  auto r = store_->UpdateCoinStoreItemForScope(" " + g.id, "10001", "20002",
                                               json{{"name", "新"},
                                                    {"price", "12"},
                                                    {"enabled", false},
                                                    {"description", "说明"},
                                                    {"cards", {"x"}},
                                                    {"card_count", 9},
                                                    {"self_id", "99"},
                                                    {"groups", {"99"}},
                                                    {"stock", 0}});
  ASSERT_TRUE(r) << r.error().message();
  json v = goodValues(g.id);
  EXPECT_EQ(r->Values(), v);
  EXPECT_EQ(v["self_id"], "10001");
  EXPECT_EQ(v["groups"], json::array({"20002"}));
  EXPECT_EQ(v["name"], "新");
  // The price is stored as it was sent, as text. It becomes a number only when a purchase reads
  // it.
  EXPECT_EQ(v["price"], "12");
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["description"], "说明");
  EXPECT_EQ(v["cards"], json::array({"c1", "c2"}));
  EXPECT_EQ(v["card_count"], 2);
  // A key the store does not know keeps its stored value: neither lost in the rewrite nor set to
  // the 0 from the edit.
  EXPECT_EQ(v["stock"], 5);
  EXPECT_FALSE(v.contains("scope_status"));
  EXPECT_FALSE(v.contains("scope_error"));
  EXPECT_EQ(lastAction(), "认领并编辑商品");
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"item_id", g.id}, {"self_id", "10001"}, {"group_id", "20002"}}));

  // A good of the bot without groups gets the group.
  Item h = seed("points-store", json{{"self_id", "10001"}, {"name", "h"}});
  // Even an edit with no keys claims the good, here by giving it the group it lacked.
  ASSERT_TRUE(store_->UpdateCoinStoreItemForScope(h.id, "10001", "20003", json::object()));
  EXPECT_EQ(goodValues(h.id)["groups"], json::array({"20003"}));

  const uint64_t rev = store_->Revision();
  EXPECT_EQ(message(store_->UpdateCoinStoreItemForScope(g.id, "10002", "20002", json::object())), "商品不属于当前机器人");
  // Group 20001 was on the good before the first edit; that edit narrowed it to 20002, so 20001 is
  // now a stranger.
  EXPECT_EQ(message(store_->UpdateCoinStoreItemForScope(g.id, "10001", "20001", json::object())), "商品不属于当前群");
  EXPECT_EQ(message(store_->UpdateCoinStoreItemForScope("nope", "10001", "20001", json::object())), "商品不存在");
  EXPECT_EQ(message(store_->UpdateCoinStoreItemForScope(g.id, " ", "20001", json::object())), "商品、机器人和群号不能为空");
  // The refusals above must not count as changes, so the revision stands still.
  EXPECT_EQ(store_->Revision(), rev);

  *fail_saves_ = true;
  EXPECT_FALSE(store_->UpdateCoinStoreItemForScope(g.id, "10001", "20002", json{{"name", "坏"}}));
  EXPECT_EQ(store_->Item("points-store", g.id)->Values()["name"], "新");
}

// Puts a good without owner between two claimed ones, so removing it shows whether the others keep
// their order.
TEST_F(CoinsTest, DeleteKeepsTheOtherGoodsInOrder) {
  Item a = good(json::array());
  Item unclaimed = seed("points-store", json{{"name", "无主"}});
  Item c = good(json::array());
  EXPECT_EQ(message(store_->DeleteCoinStoreItemForScope(a.id, "10002", "20001")), "商品不属于当前机器人");
  EXPECT_EQ(message(store_->DeleteCoinStoreItemForScope(a.id, "10001", "20009")), "商品不属于当前群");
  EXPECT_EQ(message(store_->DeleteCoinStoreItemForScope("", "10001", "20001")), "商品、机器人和群号不能为空");

  *fail_saves_ = true;
  EXPECT_FALSE(store_->DeleteCoinStoreItemForScope(unclaimed.id, "1", "2"));
  // The good must still be found in memory after the failed save, not just in the file.
  EXPECT_TRUE(store_->Item("points-store", unclaimed.id));
  *fail_saves_ = false;

  ASSERT_TRUE(store_->DeleteCoinStoreItemForScope(unclaimed.id, "1", "2"));  // any bot and group
  EXPECT_EQ(lastAction(), "删除商品");
  json rows = saved("points-store");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], a.id);
  EXPECT_EQ(rows[1]["id"], c.id);
  // The second delete finds nothing, which shows that the id is really gone and that deleting is
  // not silently repeatable.
  EXPECT_EQ(message(store_->DeleteCoinStoreItemForScope(unclaimed.id, "1", "2")), "商品不存在");
}

TEST_F(CoinsTest, CardsAreAppendedOnceEach) {
  Item g = good(json{"A"});
  // "A" is in stock already, the empty text is skipped, and "B " is the same as "B" after
  // trimming, so one code is added and the total is 2.
  auto r = store_->AddCoinStoreCards(g.id, "10001", {" A ", "A", "", "B", "B "});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(goodValues(g.id)["cards"], json::array({"A", "B"}));
  EXPECT_EQ(goodValues(g.id)["card_count"], 2);
  EXPECT_EQ(lastAction(), "添加商品卡密");
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"item_id", g.id},
                                                {"self_id", "10001"},
                                                {"groups", {"20001"}},
                                                {"added", 1},
                                                {"total", 2}}));

  const uint64_t rev = store_->Revision();
  r = store_->AddCoinStoreCards(g.id, "10001", {" ", "B"});
  EXPECT_EQ(message(r.status), "没有可添加的新卡密");
  EXPECT_EQ(r.added, 0);
  // When nothing is new, the stock size is still reported; the refusal for the wrong bot below
  // gives 0 instead.
  EXPECT_EQ(r.total, 2);
  r = store_->AddCoinStoreCards(g.id, "10002", {"C"});
  EXPECT_EQ(message(r.status), "商品不属于当前机器人");
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(message(store_->AddCoinStoreCards(" ", "10001", {"C"}).status), "商品和机器人 QQ 不能为空");
  EXPECT_EQ(message(store_->AddCoinStoreCards("nope", "10001", {"C"}).status), "商品不存在");
  // Three ways to have no single group: none, two, and one that is blank. Adding codes cannot
  // choose a group, so all three are refused.
  for (json groups : {json(nullptr), json::array({"1", "2"}), json::array({" "})}) {
    Item bad = seed("points-store", json{{"self_id", "10001"}, {"groups", groups}});
    EXPECT_EQ(message(store_->AddCoinStoreCards(bad.id, "10001", {"C"}).status), kUnclaimed) << groups;
  }
  *fail_saves_ = true;
  r = store_->AddCoinStoreCards(g.id, "10001", {"C"});
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(store_->Item("points-store", g.id)->Values()["card_count"], 2);
  *fail_saves_ = false;
  // Neither the refused calls nor the failed save may advance the revision.
  EXPECT_EQ(store_->Revision(), rev + 3);  // only the three seeds

  // One group but no bot: the adding bot claims the good.
  Item half = seed("points-store", json{{"groups", {"20001"}}, {"scope_status", "unclaimed"}});
  r = store_->AddCoinStoreCards(half.id, "10001", {"C"});
  ASSERT_TRUE(r.status);
  // The good had no bot, so the caller's was written. Its only group was enough for the call to go
  // through.
  EXPECT_EQ(goodValues(half.id)["self_id"], "10001");
  EXPECT_FALSE(goodValues(half.id).contains("scope_status"));
}

// Buys twice from a stock of two with 20 coins at a price of 10, then restocks and buys again, and
// ends with a buyer whose row is legacy.
TEST_F(CoinsTest, PurchaseTakesThePriceTheOldestCodeAndWritesTheOrder) {
  Item g = good(json{"c1", "c2"}, json{{"display_id", 7}, {"stock", 3}});
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 20).applied);
  // Moves the clock on so that the order's time can be told from the time the good was seeded.
  clock_->Advance(std::chrono::seconds(5));

  auto r = store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Balance, 10);
  EXPECT_EQ(r->CardsLeft, 1);
  EXPECT_EQ(r->Item.Values()["cards"], json::array({"c2"}));
  EXPECT_EQ(r->Item.Values()["stock"], 3);
  // The order is compared as a whole: the price is a number, the name is trimmed, and
  // balance_after is 20 - 10.
  const json order = r->Order.Values();
  EXPECT_EQ(order, (json{{"self_id", "10001"},
                         {"group_id", "20001"},
                         {"qq", "30001"},
                         {"item_id", g.id},
                         {"display_id", 7},
                         {"name", "会员卡"},
                         {"price", 10},
                         {"delivery_code", "c1"},
                         {"status", "completed"},
                         {"balance_after", 10},
                         {"created_at", base::FormatRFC3339(clock_->Now())}}));
  json orders = saved("coin-store-orders");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["module"], "coin-store-orders");
  EXPECT_EQ(orders[0]["values"], order);
  EXPECT_EQ(orders[0]["created_at"], orders[0]["updated_at"]);
  EXPECT_EQ(goodValues(g.id)["card_count"], 1);
  EXPECT_EQ(savedValues("coin-ledger")[0]["coins"], 10);
  EXPECT_EQ(lastAction(), "兑换金币商品");
  EXPECT_EQ(*store_->Logs(1)[0].detail,
            (json{{"item_id", g.id}, {"group_id", "20001"}, {"qq", "30001"}, {"price", 10}}));

  // A balance equal to the price is enough; the last code empties the list.
  r = store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Balance, 0);
  EXPECT_EQ(r->CardsLeft, 0);
  EXPECT_EQ(r->Order.Values()["delivery_code"], "c2");
  // A sold-out good keeps an empty list and a count of 0, and does not lose the keys.
  EXPECT_EQ(goodValues(g.id)["cards"], json::array());
  EXPECT_EQ(goodValues(g.id)["card_count"], 0);
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 100).applied);
  EXPECT_EQ(message(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")), "商品卡密库存不足");

  // Codes added later are handed out in the order they came.
  ASSERT_TRUE(store_->AddCoinStoreCards(g.id, "10001", {"c3", "c4"}).status);
  // c3 comes before c4, so restocking keeps the first-in, first-out order.
  EXPECT_EQ(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")->Order.Values()["delivery_code"], "c3");

  // A good without display number orders null; a buyer with a legacy row is
  // adopted by the purchase.
  Item plain =
      seed("points-store", json{{"self_id", "10001"}, {"groups", {"20001"}}, {"price", "10"}, {"cards", {"p"}}});
  // Picks out the good by its cards, ["p"], which no other good here has, and leaves the rest as
  // they are.
  ASSERT_TRUE(store_->UpdateItems("points-store", [&](json& v) {
    if (v.value("cards", json()) != json::array({"p"})) return false;
    v.erase("display_id");
    return true;
  }));
  ASSERT_TRUE(
      store_->UpsertItem("coin-ledger", "", json{{"group_id", "20001"}, {"qq", "30002"}, {"coins", 10}, {"x", 1}}));
  r = store_->RedeemCoinStoreItem(plain.id, "10001", "20001", "30002");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Order.Values()["display_id"].is_null());
  // The good's price is the text "10", but the order records the number that was charged.
  EXPECT_EQ(r->Order.Values()["price"], 10);
  // The row stays in second place, gains the bot, loses the extra key x and ends at 10 - 10 = 0.
  EXPECT_EQ(savedValues("coin-ledger")[1],
            (json{{"self_id", "10001"}, {"group_id", "20001"}, {"qq", "30002"}, {"coins", 0}}));
}

TEST_F(CoinsTest, PurchaseRefusalsChangeNothing) {
  // Five coins are just enough for the price of the claimed good below, so each refusal comes from
  // the one value its case changes.
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 5).applied);
  struct Case {
    const char* name;
    json values;  // the good
    const char* error;
  };
  const json claimed{{"self_id", "10001"}, {"groups", {"20001"}}, {"price", 5}, {"cards", {"c"}}};
  // Copies the claimed good and applies the changes; a null removes the key, which JSON values
  // alone could not express here.
  auto with = [&](json changes) {
    json v = claimed;
    for (auto& [k, e] : changes.items()) {
      if (e.is_null()) {
        v.erase(k);
      } else {
        v[k] = e;
      }
    }
    return v;
  };
  const std::vector<Case> cases = {
      {"no bot", with({{"self_id", nullptr}}), kUnclaimed},
      {"two groups", with({{"groups", {"20001", "20002"}}}), kUnclaimed},
      {"no group", with({{"groups", nullptr}}), kUnclaimed},
      {"other bot", with({{"self_id", "10002"}}), "商品不属于当前机器人"},
      {"other group", with({{"groups", {"20002"}}}), "商品不属于当前群"},
      {"switched off", with({{"enabled", false}}), "商品已下架"},
      {"switched off as text 0", with({{"enabled", "0"}}), "商品已下架"},
      {"fractional price", with({{"price", 10.5}}), "商品金币价格无效"},
      {"zero price", with({{"price", 0}}), "商品金币价格无效"},
      {"price a word", with({{"price", "ten"}}), "商品金币价格无效"},
      {"no codes", with({{"cards", json::array()}}), "商品卡密库存不足"},
      {"balance too low", with({{"price", 6}}), "金币余额不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item g = seed("points-store", c.values);
    // Read after seeding, so the comparison covers the refused purchase and not the new good.
    const json before = fileJSON(path());
    EXPECT_EQ(message(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")), c.error);
    EXPECT_EQ(fileJSON(path()), before);
  }
  EXPECT_EQ(message(store_->RedeemCoinStoreItem("nope", "10001", "20001", "30001")), "商品不存在");
  // The id "x" does not exist either, but the blank member is reported first, since the input is
  // checked before the good is looked up.
  EXPECT_EQ(message(store_->RedeemCoinStoreItem("x", "10001", "20001", " ")), "商品、机器人、群号和 QQ 不能为空");

  // The enabled switch reads true when absent or truthy.
  for (json enabled : {json("是"), json(1), json(true)}) {
    Item g = seed("points-store", with({{"enabled", enabled}}));
    EXPECT_TRUE(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")) << enabled;
    // Each purchase takes all 5 coins, so they are put back for the next round.
    ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 5).applied);
  }

  // A buyer whose ledger is ambiguous cannot buy.
  ASSERT_TRUE(store_->UpsertItem("coin-ledger", "", json{{"group_id", "20001"}, {"qq", "30001"}, {"coins", 50}}));
  Item g = seed("points-store", claimed);
  EXPECT_EQ(message(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")), kConflict);
}

// Makes a purchase fail after one has succeeded, so there are already an order, a debited balance
// and a shortened stock that must survive unchanged.
TEST_F(CoinsTest, FailedPurchaseLeavesBalanceCodesAndOrdersAsTheyWere) {
  Item g = good(json{"c1", "c2"});
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20001", "30001", 30).applied);
  ASSERT_TRUE(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001"));
  const json before = fileJSON(path());
  const auto good_before = store_->Item("points-store", g.id)->Values();
  const auto logs_before = store_->Logs(500).size();

  *fail_saves_ = true;
  EXPECT_EQ(message(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")), "磁盘已满");
  // A buyer without a row: the row would be appended, and must go again.
  EXPECT_FALSE(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30002"));
  *fail_saves_ = false;
  *fail_ids_ = true;
  // This buyer has a ledger row already, but a purchase also draws an id for its order and so
  // fails all the same.
  EXPECT_EQ(message(store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001")), "随机数不可用");
  *fail_ids_ = false;

  EXPECT_EQ(store_->Item("points-store", g.id)->Values(), good_before);
  EXPECT_EQ(store_->Items("coin-store-orders").size(), 1u);
  EXPECT_EQ(store_->Items("coin-ledger").size(), 1u);
  // 30 - 10 from the one purchase that went through; the failed ones took nothing.
  EXPECT_EQ(store_->Items("coin-ledger")[0].Values()["coins"], 20);
  EXPECT_EQ(store_->Logs(500).size(), logs_before);
  EXPECT_EQ(fileJSON(path()), before);

  // The next purchase hands out the code the failed ones did not.
  auto r = store_->RedeemCoinStoreItem(g.id, "10001", "20001", "30001");
  ASSERT_TRUE(r) << r.error().message();
  // c1 went with the first purchase, and c2 is still at the front because the failed attempts
  // removed it only from their discarded copies.
  EXPECT_EQ(r->Order.Values()["delivery_code"], "c2");
  EXPECT_EQ(r->Balance, 10);
}

}  // namespace
}  // namespace datastore
