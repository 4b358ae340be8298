/*
 * Exercises daily sign-ins, mantou balances and rewards, coin exchanges and bulk coin changes
 * against a store, one operation at a time. Two builders fill in requests for bot 100 in group
 * 200, and the fixture reads balances back from the stored rows, so that a test can compare what
 * an operation returned with what it left behind. Revision counts show how many saves an operation
 * took, or that it took none. The last test makes saves fail and expects memory and file to stay
 * as they were.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "datastore/testing_ledger.h"

namespace datastore::testing {
namespace {

// The key names bot, group and member but not the day. The day is stored under it as a value, so a
// later sign-in meets the date of the previous one.
SignInRequest signIn(const std::string& qq, const std::string& date, int64_t award = 5) {
  SignInRequest r;
  r.self_id = "100";
  r.group_id = "200";
  r.qq = qq;
  r.sign_key = "points-sign/100/200/" + qq;
  r.date = date;
  r.award = award;
  r.nickname = "nick";
  r.signed_at = date + "T08:00:00+08:00";
  return r;
}

// type, qq and unique together identify a reward. With the default limit of 0 the awards below are
// still granted, so 0 does not mean that none are allowed.
MantouRewardRequest reward(const std::string& type, const std::string& qq, const std::string& unique,
                           int64_t amount = 3, int64_t limit = 0) {
  MantouRewardRequest r;
  r.self_id = "100";
  r.group_id = "200";
  r.reward_type = type;
  r.qq = qq;
  r.unique = unique;
  r.amount = amount;
  r.daily_limit = limit;
  r.today = "2026-03-07";
  r.created_at = "2026-03-07T09:00:00+08:00";
  return r;
}

class EconomyLedgerTest : public LedgerTest {
 protected:
  // The member's balance of the bot as stored (0 without a row).
  int64_t balance(const std::string& collection, const char* field, const std::string& qq) {
    // The first row of bot 100 for the member wins, whatever its group, which is enough while the
    // tests keep to group 200. A legacy row has no self_id and does not match, so it reads as 0
    // until an operation has taken it over.
    for (const auto& row : store_->Items(collection)) {
      const json& v = row.Values();
      if (v.value("self_id", "") == "100" && v.value("qq", "") == qq) return v[field].get<int64_t>();
    }
    return 0;
  }
  int64_t coins(const std::string& qq) { return balance("coin-ledger", "coins", qq); }
  int64_t mantou(const std::string& qq) { return balance("mantou-ledger", "mantou", qq); }
};

TEST_F(EconomyLedgerTest, SignInOncePerDayInOneSave) {
  const uint64_t before = store_->Revision();
  SignInResult first = store_->SignIn(signIn("300", "2026-03-07"));
  ASSERT_TRUE(first.status) << message(first.status);
  EXPECT_FALSE(first.already_signed);
  EXPECT_EQ(first.coins, 5);
  // The credit, the check-in record and the remembered date arrive in a single save, so no failure
  // can separate them.
  EXPECT_EQ(store_->Revision(), before + 1);
  EXPECT_EQ(store_->Settings("points-sign/100/200/300")["date"], "2026-03-07");
  json rows = savedValues("checkin-records");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["award"], 5);
  EXPECT_EQ(rows[0]["qq"], "300");

  // A different award makes a wrong second payment visible: the balance would become 14 instead of
  // staying at 5.
  SignInResult again = store_->SignIn(signIn("300", "2026-03-07", 9));
  EXPECT_TRUE(again.already_signed);
  EXPECT_EQ(store_->Revision(), before + 1);
  EXPECT_EQ(coins("300"), 5);

  SignInResult next_day = store_->SignIn(signIn("300", "2026-03-08", 2));
  ASSERT_TRUE(next_day.status);
  // The new day pays 2 on top of the 5 from the day before.
  EXPECT_EQ(next_day.coins, 7);
  EXPECT_EQ(savedValues("checkin-records").size(), 2u);
}

TEST_F(EconomyLedgerTest, SignInRefusedCreditWritesNothing) {
  // One below the largest allowed balance, so that an award of 5 overshoots it by 4.
  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "300", base::kMaxSafeInteger - 1).applied);
  const uint64_t before = store_->Revision();
  SignInResult r = store_->SignIn(signIn("300", "2026-03-07", 5));
  EXPECT_FALSE(r.status);
  // An unchanged revision means that nothing was saved. The date must stay unset as well, or the
  // member would count as signed in without having been paid.
  EXPECT_EQ(store_->Revision(), before);
  EXPECT_TRUE(store_->Settings("points-sign/100/200/300").empty());
  EXPECT_TRUE(store_->Items("checkin-records").empty());
}

TEST_F(EconomyLedgerTest, MantouBounds) {
  // Start balance, change, whether it is applied, and the balance afterwards. The bounds
  // themselves are allowed, one step past them is not, and a change of 0 counts as not applied.
  // The INT64 extremes would overflow a plain addition or negation, so they need a range check
  // made beforehand.
  struct Case {
    int64_t start;
    int64_t delta;
    bool applied;
    int64_t after;
  } cases[] = {
      {0, 5, true, 5},
      {5, -5, true, 0},
      {5, -6, false, 5},
      {0, kMaxMantou, true, kMaxMantou},
      {kMaxMantou, 1, false, kMaxMantou},
      {1, INT64_MAX, false, 1},
      {1, INT64_MIN, false, 1},
      {3, 0, false, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a member of its own, from 1000 upwards, so no balance carries over to the
    // next.
    const std::string qq = std::to_string(1000 + n++);
    // A start of 0 is left without a row: a change of 0 is not applied and would fail the
    // assertion.
    if (c.start) {
      ASSERT_TRUE(store_->ChangeMantouFor("100", "200", qq, c.start).applied);
    }
    BalanceChange r = store_->ChangeMantouFor("100", "200", qq, c.delta);
    // A refused change is a normal answer: status is good and applied is false. The blank group
    // after the loop is an invalid argument instead, and there status itself fails.
    EXPECT_TRUE(r.status) << c.start << " " << c.delta;
    EXPECT_EQ(r.applied, c.applied) << c.start << " " << c.delta;
    EXPECT_EQ(mantou(qq), c.after) << c.start << " " << c.delta;
  }
  EXPECT_FALSE(store_->ChangeMantouFor("100", " ", "1", 1).status);
}

TEST_F(EconomyLedgerTest, MantouTakesOverLegacyRowWithUpsertAudit) {
  // The seeded row names no bot. The change must turn this row into the bot's own, 7 + 3 = 10, and
  // not add a second one beside it.
  seed("mantou-ledger", {{"group_id", "200"}, {"qq", "300"}, {"mantou", 7}});
  BalanceChange r = store_->ChangeMantouFor("100", "200", "300", 3);
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.balance, 10);
  json rows = savedValues("mantou-ledger");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"self_id", "100"}, {"group_id", "200"}, {"qq", "300"}, {"mantou", 10}}));
  EXPECT_EQ(lastAction(), "编辑记录");
}

TEST_F(EconomyLedgerTest, MantouTakesOverTheOldestLegacyRowAndLeavesOthers) {
  // Oldest first: a legacy row, another bot's row, a second legacy row.
  seed("mantou-ledger", {{"group_id", "200"}, {"qq", "300"}, {"mantou", 7}});
  // Moving the clock between the seeds gives the rows distinct times, so their age order is
  // certain.
  clock_->Advance(std::chrono::seconds(1));
  seed("mantou-ledger", {{"self_id", "999"}, {"group_id", "200"}, {"qq", "300"}, {"mantou", 50}});
  clock_->Advance(std::chrono::seconds(1));
  seed("mantou-ledger", {{"group_id", "200"}, {"qq", "300"}, {"mantou", 20}});
  // Copies of the two rows that must come through untouched, taken before the first change.
  const json others = json::array({savedValues("mantou-ledger")[1], savedValues("mantou-ledger")[2]});

  // Takes over the oldest legacy row, 7 + 3 = 10. From here on the bot has a row of its own, and
  // the award and the exchange must find that one and not the legacy row of 20.
  BalanceChange r = store_->ChangeMantouFor("100", "200", "300", 3);
  ASSERT_TRUE(r.status) << message(r.status);
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.balance, 10);
  MantouAward a = store_->AwardMantou(reward("join", "300", "300"));
  ASSERT_TRUE(a.status) << message(a.status);
  EXPECT_TRUE(a.awarded);
  EXPECT_EQ(a.balance, 13);
  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "300", 100).applied);
  MantouExchange x = store_->ExchangeCoinsForMantou("100", "200", "300", 100, 2);
  ASSERT_TRUE(x.status) << message(x.status);
  EXPECT_TRUE(x.applied);
  EXPECT_EQ(x.mantou, 15);
  // A change of 0 serves as a read: it reports 10 + 3 + 2 = 15 and adds nothing.
  EXPECT_EQ(store_->ChangeMantouFor("100", "200", "300", 0).balance, 15);

  json rows = savedValues("mantou-ledger");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (json{{"self_id", "100"}, {"group_id", "200"}, {"qq", "300"}, {"mantou", 15}}));
  EXPECT_EQ(rows[1], others[0]);
  EXPECT_EQ(rows[2], others[1]);
  // Another bot still finds its own row.
  BalanceChange other = store_->ChangeMantouFor("999", "200", "300", 1);
  ASSERT_TRUE(other.applied);
  // 50 + 1: the row of bot 999 was neither merged nor claimed by bot 100.
  EXPECT_EQ(other.balance, 51);
}

TEST_F(EconomyLedgerTest, AwardOncePerUniqueAndDailyLimit) {
  MantouAward a = store_->AwardMantou(reward("sign", "300", "2026-03-07", 3, 2));
  ASSERT_TRUE(a.status);
  EXPECT_TRUE(a.awarded);
  EXPECT_EQ(a.balance, 3);
  // The repeat is refused and uses up no part of the limit, so member 301 can still take the
  // second place.
  EXPECT_FALSE(store_->AwardMantou(reward("sign", "300", "2026-03-07", 3, 2)).awarded);
  // The same unique text under another member is a separate reward.
  EXPECT_TRUE(store_->AwardMantou(reward("sign", "301", "2026-03-07", 3, 2)).awarded);
  EXPECT_FALSE(store_->AwardMantou(reward("sign", "302", "2026-03-07", 3, 2)).awarded);  // limit 2 reached
  EXPECT_TRUE(store_->AwardMantou(reward("join", "302", "302", 3, 2)).awarded);          // another type
  EXPECT_EQ(mantou("300"), 3);
  EXPECT_EQ(mantou("302"), 3);
  // Two "sign" rewards and one "join"; the refused attempts left no record.
  EXPECT_EQ(savedValues("mantou-rewards").size(), 3u);
  // A credit beyond the bound gives nothing and records nothing.
  ASSERT_TRUE(store_->ChangeMantouFor("100", "200", "400", kMaxMantou).applied);
  EXPECT_FALSE(store_->AwardMantou(reward("join", "400", "400")).awarded);
  EXPECT_EQ(savedValues("mantou-rewards").size(), 3u);
}

TEST_F(EconomyLedgerTest, ExchangeIsAllOrNothing) {
  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "300", 250).applied);
  MantouExchange r = store_->ExchangeCoinsForMantou("100", "200", "300", 100, 2);
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.coins, 150);
  EXPECT_EQ(r.mantou, 2);
  ASSERT_TRUE(store_->ExchangeCoinsForMantou("100", "200", "300", 100, 2).applied);
  // After two exchanges 250 - 200 = 50 coins remain, less than the price of 100.
  MantouExchange poor = store_->ExchangeCoinsForMantou("100", "200", "300", 100, 2);
  EXPECT_FALSE(poor.applied);
  EXPECT_EQ(poor.refusal, MantouExchange::kCoins);
  EXPECT_EQ(coins("300"), 50);
  EXPECT_EQ(mantou("300"), 4);

  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "301", 100).applied);
  ASSERT_TRUE(store_->ChangeMantouFor("100", "200", "301", kMaxMantou).applied);
  MantouExchange full = store_->ExchangeCoinsForMantou("100", "200", "301", 100, 1);
  EXPECT_FALSE(full.applied);
  EXPECT_EQ(full.refusal, MantouExchange::kMantou);
  // The coins would have sufficed, but the mantou side is full, so the debit must not remain
  // either.
  EXPECT_EQ(coins("301"), 100);
}

TEST_F(EconomyLedgerTest, GroupCoinsInOneSaveAndOneEntry) {
  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "1", 10).applied);
  // Member 2 reading 6 below shows the takeover, since the helper ignores rows without a bot.
  seed("coin-ledger", {{"group_id", "200"}, {"qq", "2"}, {"coins", 1}});  // legacy row, taken over
  // Revision and log count are read after the setup, so the differences below belong to the bulk
  // change alone.
  const uint64_t before = store_->Revision();
  const int64_t logs = store_->Counts().logs;
  GroupCoinChange up = store_->ChangeCoinsForMembers("100", "200", {"1", "2", "3", "3", " ", ""}, 5);
  ASSERT_TRUE(up.status);
  // The repeated "3" and the two blank entries are dropped, which leaves three members, and 3 is
  // paid once.
  EXPECT_EQ(up.changed, 3);
  EXPECT_EQ(store_->Revision(), before + 1);
  EXPECT_EQ(store_->Counts().logs, logs + 1);
  EXPECT_EQ(lastAction(), "批量变更金币");
  EXPECT_EQ(coins("1"), 15);
  EXPECT_EQ(coins("2"), 6);
  EXPECT_EQ(coins("3"), 5);
  // Members who would go negative are skipped and not counted.
  GroupCoinChange down = store_->ChangeCoinsForMembers("100", "200", {"1", "2", "3"}, -6);
  // With -6, member 1 goes from 15 to 9 and member 2 from 6 to 0, which is allowed. Member 3 has 5
  // and would reach -1, so that one is skipped while the others go through.
  EXPECT_EQ(down.changed, 2);
  EXPECT_EQ(coins("1"), 9);
  EXPECT_EQ(coins("2"), 0);
  EXPECT_EQ(coins("3"), 5);
  EXPECT_EQ(store_->Items("coin-ledger").size(), 3u);
}

// Every new operation leaves balances, rows and rewards as they were when
// its save fails, and reports the failure.
TEST_F(EconomyLedgerTest, FailedSavesChangeNothing) {
  // Enough coins and mantou for every operation below, so a failure can come from the save and not
  // from a refusal.
  ASSERT_TRUE(store_->ChangeCoinsFor("100", "200", "300", 500).applied);
  ASSERT_TRUE(store_->ChangeMantouFor("100", "200", "300", 5).applied);
  const std::string before = fileJSON(path()).dump();
  const uint64_t revision = store_->Revision();
  *fail_saves_ = true;

  EXPECT_FALSE(store_->SignIn(signIn("300", "2026-03-07")).status);
  EXPECT_FALSE(store_->ChangeMantouFor("100", "200", "300", 1).status);
  MantouAward award = store_->AwardMantou(reward("join", "300", "300"));
  EXPECT_FALSE(award.status);
  // The outcome flags must be false along with the status, or a caller that looks at the flag
  // alone would announce a reward that was never stored.
  EXPECT_FALSE(award.awarded);
  MantouExchange ex = store_->ExchangeCoinsForMantou("100", "200", "300", 100, 1);
  EXPECT_FALSE(ex.status);
  EXPECT_FALSE(ex.applied);
  EXPECT_FALSE(store_->ChangeCoinsForMembers("100", "200", {"300", "301"}, 5).status);

  *fail_saves_ = false;
  EXPECT_EQ(store_->Revision(), revision);
  // The file is compared as text, while the balances, rows and settings below are read through the
  // store, so a change left in memory would show as well.
  EXPECT_EQ(fileJSON(path()).dump(), before);
  EXPECT_EQ(coins("300"), 500);
  EXPECT_EQ(mantou("300"), 5);
  EXPECT_TRUE(store_->Items("checkin-records").empty());
  EXPECT_TRUE(store_->Items("mantou-rewards").empty());
  EXPECT_TRUE(store_->Settings("points-sign/100/200/300").empty());
}

}  // namespace
}  // namespace datastore::testing
