// Purchases and balance changes from several threads at once.
#include <atomic>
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

// Each round stocks one card and gives both buyers exactly the price, so the only thing that can
// separate them is who reaches the stock first. Repeating the race 20 times gives different
// interleavings a chance to show.
TEST(LedgerConcurrencyTest, TwoBuyersOfTheLastCodeGetOneSuccessAndOneRefusal) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto good = store->UpsertItem(
        "points-store", "", json{{"self_id", "10001"}, {"groups", {"20001"}}, {"price", 10}, {"cards", {"last"}}});
    ASSERT_TRUE(good);
    // Both buyers can afford the good: only the stock decides.
    for (const char* qq : {"30001", "30002"}) {
      ASSERT_TRUE(store->ChangeCoinsFor("10001", "20001", qq, 10).applied);
    }

    // A start gate: each thread counts itself in and spins until both have arrived, so the two
    // redemptions overlap as closely as possible.
    std::atomic<int> ready{0};
    // Both slots start as a failure whose text differs from the expected refusal, so a slot that
    // was never written fails the message check below. Each thread writes only its own slot, and
    // they are read after the joins.
    std::vector<base::Result<CoinStoreRedemption>> results(2, base::Fail("未运行"));
    std::vector<std::thread> buyers;
    for (int i = 0; i < 2; ++i) {
      buyers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = store->RedeemCoinStoreItem(good->id, "10001", "20001", i == 0 ? "30001" : "30002");
      });
    }
    for (auto& t : buyers) t.join();

    int won = 0;
    int64_t spent = 0;
    for (int i = 0; i < 2; ++i) {
      if (results[i]) {
        ++won;
        EXPECT_EQ(results[i]->Order.Values()["delivery_code"], "last");
        EXPECT_EQ(results[i]->CardsLeft, 0);
      } else {
        EXPECT_EQ(results[i].error().message(), "商品卡密库存不足");
      }
    }
    EXPECT_EQ(won, 1);
    // The winner's row holds 0 and adds 10 to spent, the loser's holds 10 and adds 0, so the sum
    // shows a double charge as 20 and a missed one as 0.
    for (const auto& row : store->Items("coin-ledger")) {
      const auto coins = row.Values()["coins"].get<int64_t>();
      spent += 10 - coins;
      // Reset for the next round.
      ASSERT_TRUE(store->ChangeCoinsFor("10001", "20001", row.Values()["qq"].get<std::string>(), -coins).applied);
    }
    EXPECT_EQ(spent, 10);  // charged once
  }
  // The store lives across all rounds, so orders pile up to one per round.
  EXPECT_EQ(store->Items("coin-store-orders").size(), static_cast<size_t>(kRounds));
}

// Two threads move points in opposite directions while a third changes coins. At most 25 points
// leave 30001 and 50 leave 30002, so a start of 100 each can't run short in any order.
TEST(LedgerConcurrencyTest, ConcurrentChangesAndTransfersLoseNothing) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ChangePointsFor("10001", "20001", "30001", 100).applied);
  ASSERT_TRUE(store->ChangePointsFor("10001", "20001", "30002", 100).applied);
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) (void)store->TransferPointsFor("10001", "20001", "30001", "30002", 1);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) (void)store->TransferPointsFor("10001", "20001", "30002", "30001", 2);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) (void)store->ChangeCoinsFor("10001", "20001", "30001", 1);
  });
  for (auto& t : threads) t.join();

  int64_t total = 0;
  for (const auto& row : store->Items("points-ledger")) total += row.Values()["points"].get<int64_t>();
  EXPECT_EQ(total, 200);  // transfers move points, they never make or lose any
  auto coins = store->Items("coin-ledger");
  // The 25 changes of 1 must end in one row holding 25, even though the first of them had no row
  // to start from.
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].Values()["coins"].get<int64_t>(), kPerThread);
}

}  // namespace
}  // namespace datastore
