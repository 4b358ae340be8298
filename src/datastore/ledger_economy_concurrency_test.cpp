// Conservation under concurrency: buyers of the last codes, points moving
// both ways, mantou exchanges and sign-ins on one store at once leave every
// balance, stock and order exactly as the accepted operations say.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// One bot and one group serve all operations in these tests, so the threads contend for the same
// rows instead of working in separate scopes.
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20001";

// Adds up one whole-number field over the rows of a collection. An empty qq, the default, takes
// every row. The field must be present in each row counted, because operator[] on a const json
// does not supply a missing key.
int64_t sumOf(Store& store, const char* collection, const char* field, const std::string& qq = "") {
  int64_t sum = 0;
  for (const auto& row : store.Items(collection)) {
    const json& v = row.Values();
    if (!qq.empty() && v.value("qq", "") != qq) continue;
    sum += v[field].get<int64_t>();
  }
  return sum;
}

TEST(EconomyConcurrencyTest, MixedOperationsConserveEveryBalance) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  constexpr int kCodes = 5;
  constexpr int64_t kPrice = 10;
  json cards = json::array();
  for (int i = 0; i < kCodes; ++i) cards.push_back("code-" + std::to_string(i));
  auto good = store->UpsertItem("points-store", "",
                                json{{"self_id", kBot}, {"groups", {kGroup}}, {"price", kPrice}, {"cards", cards}});
  ASSERT_TRUE(good);

  const std::vector<std::string> buyers = {"30001", "30002", "30003", "30004"};
  // Large enough that no exchange fails for lack of coins: two threads share a buyer and make at
  // most 12 operations between them, so at 10 coins apiece they spend no more than 120 of the
  // 1000.
  constexpr int64_t kStartCoins = 1000;
  for (const auto& qq : buyers) ASSERT_TRUE(store->ChangeCoinsFor(kBot, kGroup, qq, kStartCoins).applied);
  ASSERT_TRUE(store->ChangePointsFor(kBot, kGroup, "40001", 3).applied);
  ASSERT_TRUE(store->ChangePointsFor(kBot, kGroup, "40002", 3).applied);

  std::atomic<int> ready{0};
  std::atomic<int> sold{0};
  std::atomic<int> exchanges{0};
  std::atomic<int> sign_ins{0};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and then yields until all 8 have done so. Without this the first
      // threads could finish before the last ones start, and little would overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const std::string& me = buyers[t % buyers.size()];
      for (int i = 0; i < 6; ++i) {
        // In any round i, threads t and t + 4 pick the same case and also the same buyer, so equal
        // operations on one member collide. Over 6 rounds each case is tried 12 times.
        switch ((t + i) % 4) {
          case 0:
            // Twelve attempts compete for 5 codes, so refusals are expected; the counter takes
            // accepted redemptions alone.
            if (store->RedeemCoinStoreItem(good->id, kBot, kGroup, me)) sold.fetch_add(1);
            break;
          case 1: {
            const bool forward = (t + i) % 2 == 0;
            (void)store->TransferPointsFor(kBot, kGroup, forward ? "40001" : "40002", forward ? "40002" : "40001", 1);
            break;
          }
          case 2:
            if (store->ExchangeCoinsForMantou(kBot, kGroup, me, kPrice, 1).applied) exchanges.fetch_add(1);
            break;
          default: {
            SignInRequest r;
            r.self_id = kBot;
            r.group_id = kGroup;
            r.qq = me;
            r.sign_key = std::string("points-sign/") + kBot + "/" + kGroup + "/" + me;
            r.date = "2026-03-07";
            // The award is repeated as the literal 7 in the coin total below; the two must change
            // together.
            r.award = 7;
            r.signed_at = "2026-03-07T08:00:00+08:00";
            SignInResult s = store->SignIn(r);
            if (s.status && !s.already_signed) sign_ins.fetch_add(1);
          }
        }
      }
    });
  }
  // The threads hold references to the locals above, and the counters are final only after the
  // last join.
  for (auto& t : threads) t.join();

  EXPECT_LE(sold.load(), kCodes);
  EXPECT_EQ(store->Items("coin-store-orders").size(), static_cast<size_t>(sold.load()));
  auto after = store->Item("points-store", good->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Values()["card_count"].get<int64_t>(), kCodes - sold.load());
  // Each buyer signs in at most once that day.
  EXPECT_EQ(sign_ins.load(), static_cast<int>(store->Items("checkin-records").size()));
  EXPECT_LE(sign_ins.load(), static_cast<int>(buyers.size()));

  const int64_t coins = sumOf(*store, "coin-ledger", "coins");
  // With 5 sales, 12 exchanges and 4 sign-ins, for example, the ledger must hold 4000 - 50 - 120 +
  // 28 = 3858 coins.
  EXPECT_EQ(coins, kStartCoins * static_cast<int64_t>(buyers.size()) - kPrice * sold.load() -
                       kPrice * exchanges.load() + 7 * sign_ins.load());
  EXPECT_EQ(sumOf(*store, "mantou-ledger", "mantou"), exchanges.load());
  // A transfer takes from one row what it adds to the other, so accepted or refused it leaves the
  // seeded 3 + 3.
  EXPECT_EQ(sumOf(*store, "points-ledger", "points"), 6);
  // A correct total could still hide one overdrawn row balanced by another, so the rows are
  // checked singly too.
  for (const auto& row : store->Items("coin-ledger")) EXPECT_GE(row.Values()["coins"].get<int64_t>(), 0);
  for (const auto& row : store->Items("points-ledger")) EXPECT_GE(row.Values()["points"].get<int64_t>(), 0);
}

TEST(EconomyConcurrencyTest, RacingExchangesNeverOverdraw) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ChangeCoinsFor(kBot, kGroup, "30001", 55).applied);
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (store->ExchangeCoinsForMantou(kBot, kGroup, "30001", 10, 2).applied) applied.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eighteen attempts at 10 coins meet a balance of 55. Whatever the interleaving, five succeed, 5
  // coins are left over and 5 * 2 = 10 mantou are credited.
  EXPECT_EQ(applied.load(), 5);
  EXPECT_EQ(sumOf(*store, "coin-ledger", "coins"), 5);
  EXPECT_EQ(sumOf(*store, "mantou-ledger", "mantou"), 10);
}

}  // namespace
}  // namespace datastore
