// Points ledger: changes, transfers, legacy rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/ledger_internal.h"
#include "datastore/testing_ledger.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

constexpr const char* kConflict = "检测到重复或混合范围的积分账本，已安全停止，请先清理账本";

// A null self_id leaves the key out, which is the legacy form, while an empty string is stored as
// such. points is json so that a case can store text or a fraction.
json pointsRow(json self_id, const std::string& qq, json points) {
  json v{{"group_id", "20001"}, {"qq", qq}, {"points", points}};
  if (!self_id.is_null()) v["self_id"] = self_id;
  return v;
}

// The values a row should hold once the ledger has written it: self_id is present even when empty,
// and points is a number.
json want(const std::string& self_id, const std::string& qq, int64_t points) {
  return json{{"self_id", self_id}, {"group_id", "20001"}, {"qq", qq}, {"points", points}};
}

using PointsTest = LedgerTest;

TEST_F(PointsTest, ChangeWritesTheRowAndRefusesOverdrafts) {
  // A change of 0 is still applied: it creates the member's row and adds a log entry.
  auto r = store_->ChangePointsFor("10001", "20001", "30001", 0);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.balance, 0);
  json rows = saved("points-ledger");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["module"], "points-ledger");
  EXPECT_EQ(rows[0]["created_at"], rows[0]["updated_at"]);
  EXPECT_EQ(rows[0]["values"], want("10001", "30001", 0));
  EXPECT_EQ(lastAction(), "变更积分");
  EXPECT_EQ(*store_->Logs(1)[0].detail,
            (json{{"self_id", "10001"}, {"group_id", "20001"}, {"qq", "30001"}, {"delta", 0}, {"balance", 0}}));

  ASSERT_TRUE(store_->ChangePointsFor("10001", "20001", "30001", 7).applied);
  const uint64_t rev = store_->Revision();
  // 7 - 8 would be -1. An overdraft is no error: status stays good, applied is false, and the
  // revision check shows that nothing was committed.
  r = store_->ChangePointsFor("10001", "20001", "30001", -8);
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.balance, 7);
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(message(store_->ChangePointsFor("10001", " ", "30001", 1).status), "群号和 QQ 不能为空");
  EXPECT_EQ(message(store_->ChangePointsFor("10001", "20001", "30001", int64_t{1} << 53).status),
            "积分数额超出可保存的范围");

  *fail_saves_ = true;
  // The reported balance is the 7 that still stands, not the 10 the change would have made.
  r = store_->ChangePointsFor("10001", "20001", "30001", 3);
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.balance, 7);
  *fail_saves_ = false;
  EXPECT_EQ(store_->Items("points-ledger")[0].Values()["points"], 7);
  EXPECT_EQ(store_->Revision(), rev);
}

// Every operation on a member refuses an ambiguous or damaged ledger, and a
// legacy row is adopted by the bot that first uses it.
TEST_F(PointsTest, LegacyRowsAreAdoptedAndAmbiguousOnesRefused) {
  // Each case stores its rows through UpsertItem, then applies a change of +1 as bot. A case with
  // an error also tries member 30001 as sender and as receiver.
  struct Case {
    const char* name;
    std::vector<json> rows;   // member 30001's rows
    const char* bot;
    const char* error;        // empty: success
    std::vector<json> after;  // rows after a change of +1 (values)
  };
  // The successes cover adoption (4 + 1 = 5), numeric text with spaces (" 7 " becomes 8), and a
  // member known only to another bot, who starts from 0 and gets a second row. The refusals cover
  // rows that leave the owner of the balance unclear and points that are no whole number.
  const std::vector<Case> cases = {
      {"legacy adopted", {pointsRow(nullptr, "30001", 4)}, "B", "", {want("B", "30001", 5)}},
      {"legacy kept for no bot", {pointsRow("", "30001", 4)}, "", "", {want("", "30001", 5)}},
      {"points as text", {pointsRow("B", "30001", " 7 ")}, "B", "", {want("B", "30001", 8)}},
      {"another bot", {pointsRow("A", "30001", 4)}, "B", "", {want("A", "30001", 4), want("B", "30001", 1)}},
      {"legacy and scoped", {pointsRow(nullptr, "30001", 4), pointsRow("A", "30001", 1)}, "B", kConflict, {}},
      {"two rows of one bot", {pointsRow("B", "30001", 4), pointsRow("B", "30001", 1)}, "B", kConflict, {}},
      {"two legacy rows", {pointsRow(nullptr, "30001", 4), pointsRow(nullptr, "30001", 1)}, "B", kConflict, {}},
      {"no bot beside a scoped row", {pointsRow("A", "30001", 4)}, "", kConflict, {}},
      {"fractional points", {pointsRow("B", "30001", 7.5)}, "B", "积分账本数据无效", {}},
      {"points a word", {pointsRow(nullptr, "30001", "seven")}, "B", "积分账本数据无效", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A store of its own for each case, so the rows of one case cannot make the next one
    // ambiguous.
    auto store = mustOpen(dir.path() / "suite.json");
    ASSERT_TRUE(store);
    for (const auto& v : c.rows) ASSERT_TRUE(store->UpsertItem("points-ledger", "", v));
    const json before = fileJSON(dir.path() / "suite.json");
    auto change = store->ChangePointsFor(c.bot, "20001", "30001", 1);
    if (*c.error != '\0') {
      EXPECT_EQ(message(change.status), c.error);
      EXPECT_EQ(change.balance, 0);
      // Both sides of a transfer are checked.
      auto out = store->TransferPointsFor(c.bot, "20001", "30001", "30002", 1);
      EXPECT_EQ(message(out.status), c.error);
      // Member 30002 has no damaged rows, so this change works and gives them 5 points to send to
      // 30001.
      ASSERT_TRUE(store->ChangePointsFor(c.bot, "20001", "30002", 5).applied);
      auto in = store->TransferPointsFor(c.bot, "20001", "30002", "30001", 1);
      EXPECT_EQ(message(in.status), c.error);
      // The sender is read before the receiver is refused, so the result carries the sender's 5
      // and 0 for the receiver.
      EXPECT_EQ(in.sender_balance, 5);
      EXPECT_EQ(in.receiver_balance, 0);
      // The one extra row is 30002's. The refused calls neither added rows nor removed any of the
      // doubtful ones.
      EXPECT_EQ(fileJSON(dir.path() / "suite.json")["items"]["points-ledger"].size(), c.rows.size() + 1);
      continue;
    }
    ASSERT_TRUE(change.status) << change.status.error().message();
    json rows = fileJSON(dir.path() / "suite.json")["items"]["points-ledger"];
    ASSERT_EQ(rows.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(rows[i]["values"], c.after[i]);
    EXPECT_EQ(rows[0]["id"], before["items"]["points-ledger"][0]["id"]);  // the same row, adopted
  }
}

TEST_F(PointsTest, TransferMovesPointsInOneSave) {
  ASSERT_TRUE(store_->ChangePointsFor("10001", "20001", "30001", 5).applied);
  // Taken after the setup change, so the transfer alone must account for a step of exactly one:
  // both rows and the log entry share a commit.
  const uint64_t rev = store_->Revision();
  auto t = store_->TransferPointsFor("10001", "20001", "30001", "30002", 5);
  ASSERT_TRUE(t.status) << t.status.error().message();
  EXPECT_EQ(t.sender_balance, 0);
  EXPECT_EQ(t.receiver_balance, 5);
  EXPECT_EQ(store_->Revision(), rev + 1);
  // The sender's row stays in the file at 0, and the receiver's new row comes after it.
  EXPECT_EQ(savedValues("points-ledger"), (json{want("10001", "30001", 0), want("10001", "30002", 5)}));
  json rows = saved("points-ledger");
  EXPECT_EQ(rows[1]["module"], "points-ledger");
  EXPECT_EQ(rows[1]["created_at"], rows[1]["updated_at"]);
  EXPECT_EQ(lastAction(), "转移积分");
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"self_id", "10001"},
                                                {"group_id", "20001"},
                                                {"from_qq", "30001"},
                                                {"to_qq", "30002"},
                                                {"amount", 5}}));

  // 30002 holds 5, so sending 6 is refused.
  t = store_->TransferPointsFor("10001", "20001", "30002", "30001", 6);
  EXPECT_EQ(message(t.status), "转出方积分余额不足");
  EXPECT_EQ(t.sender_balance, 5);
  EXPECT_EQ(t.receiver_balance, 0);

  struct Refusal {
    const char* group;
    const char* from;
    const char* to;
    int64_t amount;
    const char* error;
  };
  for (const auto& c : std::vector<Refusal>{{" ", "1", "2", 1, "群号和双方 QQ 不能为空"},
                                            {"20001", "", "2", 1, "群号和双方 QQ 不能为空"},
                                            {"20001", "1", "\u3000", 1, "群号和双方 QQ 不能为空"},
                                            {"20001", "30002", " 30002", 1, "不能向自己转移积分"},
                                            {"20001", "30002", "30002", 0, "不能向自己转移积分"},
                                            {"20001", "30002", "30001", 0, "转移积分必须大于 0"},
                                            {"20001", "30002", "30001", -3, "转移积分必须大于 0"}}) {
    t = store_->TransferPointsFor("10001", c.group, c.from, c.to, c.amount);
    EXPECT_EQ(message(t.status), c.error) << c.from << "->" << c.to << " " << c.amount;
  }
  // Still one step past rev: none of the refusals committed anything.
  EXPECT_EQ(store_->Revision(), rev + 1);
}

TEST_F(PointsTest, TransferBetweenLegacyRowsAdoptsBoth) {
  Item other = seed("points-ledger", pointsRow("A", "30001", 9));  // another bot's row stays
  Item from = seed("points-ledger", pointsRow(nullptr, "30001", 4));
  (void)from;
  ASSERT_TRUE(store_->UpsertItem("points-ledger", "", pointsRow(nullptr, "30002", 1)));
  // A legacy row and a row of another bot for one member conflict...
  EXPECT_EQ(message(store_->TransferPointsFor("B", "20001", "30001", "30002", 1).status), kConflict);
  // Without A's row, member 30001 has a single legacy row left, which bot B may adopt.
  ASSERT_TRUE(store_->DeleteItem("points-ledger", other.id));

  const uint64_t rev = store_->Revision();
  // 4 - 3 leaves 1 and 1 + 3 makes 4. Both rows gain self_id B in the same revision as the
  // transfer.
  auto t = store_->TransferPointsFor("B", "20001", "30001", "30002", 3);
  ASSERT_TRUE(t.status) << t.status.error().message();
  EXPECT_EQ(t.sender_balance, 1);
  EXPECT_EQ(t.receiver_balance, 4);
  EXPECT_EQ(store_->Revision(), rev + 1);
  EXPECT_EQ(savedValues("points-ledger"), (json{want("B", "30001", 1), want("B", "30002", 4)}));
}

// Member 30001 starts with a legacy row, so each failed transfer would also have adopted it. The
// test checks that this is dropped too, not just the balances.
TEST_F(PointsTest, FailedTransferLeavesBothRowsAndTheLogAsTheyWere) {
  ASSERT_TRUE(store_->UpsertItem("points-ledger", "", pointsRow(nullptr, "30001", 10)));
  ASSERT_TRUE(store_->ChangePointsFor("10001", "20001", "30002", 2).applied);
  const json before = fileJSON(path());
  const auto logs = store_->Logs(500).size();

  *fail_saves_ = true;
  auto t = store_->TransferPointsFor("10001", "20001", "30001", "30002", 4);
  EXPECT_EQ(message(t.status), "磁盘已满");
  EXPECT_EQ(t.sender_balance, 10);
  EXPECT_EQ(t.receiver_balance, 2);
  // 30003 has no row, so this failing save would also have added one.
  t = store_->TransferPointsFor("10001", "20001", "30001", "30003", 4);  // new receiver row
  EXPECT_FALSE(t.status);
  *fail_saves_ = false;
  *fail_ids_ = true;
  // Saves work again here. The transfer fails earlier, when it asks for an id for 30003's new row.
  t = store_->TransferPointsFor("10001", "20001", "30001", "30003", 4);
  EXPECT_EQ(message(t.status), "随机数不可用");
  EXPECT_EQ(t.sender_balance, 10);
  *fail_ids_ = false;

  EXPECT_EQ(store_->Logs(500).size(), logs);
  auto rows = store_->Items("points-ledger");
  ASSERT_EQ(rows.size(), 2u);
  // The legacy row is still legacy: the adoption went with the failed save.
  ASSERT_TRUE(store_->AppendOperationLog("检查", "test", json::object()));
  // Appending the log entry writes the file again from the store's state, so equal items show that
  // the failed transfers left nothing behind in memory either.
  json after = fileJSON(path());
  EXPECT_EQ(after["items"], before["items"]);

  // The receiver's balance has no upper limit but the exact range.
  ASSERT_TRUE(store_->ChangePointsFor("10001", "20001", "30002", (int64_t{1} << 53) - 3).applied);
  // 30002 now holds 2 + 2^53 - 3 = 2^53 - 1, and 2 more would pass the limit.
  t = store_->TransferPointsFor("10001", "20001", "30001", "30002", 2);
  EXPECT_EQ(message(t.status), "积分数额超出可保存的范围");
  EXPECT_EQ(t.receiver_balance, (int64_t{1} << 53) - 1);
}

// Calls the routines directly on rows built by hand, with no store.
TEST(PointsRoutinesTest, AdoptionTouchesOnlyTheMembersLegacyRow) {
  auto row = [](const char* id, json values) {
    Item it;
    it.id = id;
    it.values = std::make_shared<const json>(std::move(values));
    return it;
  };
  // Row b is the one to adopt. It stands between rows of other members, one of them a legacy row
  // too, so a routine that ignored the member would be caught.
  const std::vector<Item> rows = {row("a", pointsRow(nullptr, "30002", 1)), row("b", pointsRow(nullptr, "30001", 2)),
                                  row("c", pointsRow("A", "30003", 3))};
  auto loc = internal::locatePointsLedger(rows, "B", "20001", "30001");
  ASSERT_TRUE(loc);
  EXPECT_FALSE(loc->exact);
  EXPECT_EQ(loc->legacy_id, "b");
  EXPECT_EQ(loc->balance, 2);
  auto adopted = internal::normalizeLegacyPointsRows(rows, "B", "20001", "30001", loc->legacy_id);
  ASSERT_EQ(adopted.size(), 3u);
  EXPECT_EQ(adopted[0].values, rows[0].values);  // untouched rows are shared, not copied
  EXPECT_EQ(adopted[1].id, "b");
  EXPECT_EQ(adopted[1].Values()["self_id"], "B");
  EXPECT_FALSE(rows[1].Values().contains("self_id"));  // the input stays as it was
  EXPECT_EQ(internal::exactPointsLedgerIndex(adopted, "B", "20001", "30001"), 1u);
  // In the input, row b still has no self_id, so no exact row for B exists there.
  EXPECT_FALSE(internal::exactPointsLedgerIndex(rows, "B", "20001", "30001"));
}

}  // namespace
}  // namespace datastore
