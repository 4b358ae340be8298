#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "bootstrap/admin_token.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;

// Starts racing on an empty directory agree on one token, exactly one of them
// reports it as created, and none sees a half-written file.
TEST(AdminTokenConcurrency, RacingStartsAgreeOnOneToken) {
  for (int round = 0; round < 30; ++round) {
    base::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path path = dir / "admin.token";
    constexpr int kN = 6;
    std::vector<base::Result<AdminToken>> results(kN, base::Fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] { results[i] = LoadOrCreateAdminToken(path); });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
      EXPECT_EQ(r->token, results[0]->token);
      created += r->created ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
  }
}

}  // namespace
}  // namespace bootstrap
