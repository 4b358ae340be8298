/*
 * Checks that a fixed seed repeats its sequence, that bounded draws stay in range, and that ids
 * have the right form and do not repeat.
 */
#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RandomTest, SeededSourceRepeatsAndIntnStaysInRange) {
  DefaultRandom a(42), b(42);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Uint64(), b.Uint64());

  DefaultRandom r;
  std::set<int64_t> seen;
  // With 2000 draws over 7 values, missing one is practically impossible, so the unseeded source
  // does not make the size check below flaky.
  for (int i = 0; i < 2000; ++i) {
    int64_t v = r.Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(r.Intn(1), 0);
  EXPECT_THROW(r.Intn(0), std::invalid_argument);
}

TEST(RandomTest, CryptoBytesAndIDs) {
  // Zero bytes is a valid request and gives an empty string, not an error.
  auto empty = CryptoRandomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bytes = CryptoRandomBytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);

  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = RandomID();
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  auto checked = NewRandomID();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->size(), 24u);
}

}  // namespace
}  // namespace base
