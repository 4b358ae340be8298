/*
 * Lets several threads use the key file and the store at once and checks the outcome after joining
 * them. The first test races separate protectors to create one key file; the second shares one
 * store, then opens a new one on the same file to compare.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "secretstore/store.h"

namespace secretstore {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Two processes starting together must not end up with two keys: whichever
// loses the exclusive creation uses the winner's key.
TEST(KeyFileProtectorConcurrency, RacingFirstUseAgreesOnOneKey) {
  // Creation can be raced only once per path, so each round starts in a new directory.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path key = dir.path() / "k" / "secret.key";
    constexpr int kN = 4;
    // One instance per thread, so their private mutexes do not serialise the race and it is
    // settled at the file.
    std::vector<std::unique_ptr<KeyFileProtector>> ps;
    for (int i = 0; i < kN; ++i) ps.push_back(std::make_unique<KeyFileProtector>(key));
    // Sized beforehand, so each thread writes its own element and nothing reallocates.
    std::vector<std::string> sealed(kN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] { sealed[i] = ps[i]->Protect("t" + std::to_string(i)).value_or(""); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kN; ++i) {
      ASSERT_FALSE(sealed[i].empty());
      // The neighbour opens the text, for instance ps[0] opens what ps[3] sealed, which works only
      // with a shared key.
      auto plain = ps[(i + 1) % kN]->Unprotect(sealed[i]);
      ASSERT_TRUE(plain) << "round " << round << ": " << plain.error().message();
      EXPECT_EQ(*plain, "t" + std::to_string(i));
    }
  }
}

TEST(StoreConcurrency, ParallelSetsAllReachTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "service-secrets.json";
  auto protector = std::make_shared<KeyFileProtector>(dir.path() / "secret.key");
  auto store = Store::OpenWithProtector(file, protector).value();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->Set(key, "v" + key));
        EXPECT_EQ(store->Get(key).value_or(""), "v" + key);
        // Removes i = 0, 3, 6 and 9, so 6 of 10 keys per thread, 24 in all, must remain.
        if (i % 3 == 0) {
          EXPECT_TRUE(store->Delete(key));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = Store::OpenWithProtector(file, protector).value();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(reopened->Has(key), i % 3 != 0) << key;
    }
  }
}

}  // namespace
}  // namespace secretstore
