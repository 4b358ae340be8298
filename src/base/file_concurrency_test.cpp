#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing_support.h"

namespace base {
namespace {
namespace fs = std::filesystem;

// Several creators race for one name: exactly one wins, and a reader never
// sees a partly written file.
TEST(FileConcurrencyTest, CreateFileExclusiveHasOneWinnerAndNoPartialFile) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  constexpr int kRounds = 20;
  constexpr int kWriters = 4;
  const size_t size = 256 * 1024;

  for (int round = 0; round < kRounds; ++round) {
    const fs::path p = dir / ("f" + std::to_string(round));
    std::atomic<int> wins{0}, exists{0}, others{0}, partial{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        auto r = ReadFile(p);
        if (r && r->size() != size) partial.fetch_add(1);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        auto r = CreateFileExclusive(p, std::string(size, static_cast<char>('a' + w)));
        if (r) {
          wins.fetch_add(1);
        } else if (r.error().kind() == ErrorKind::AlreadyExists) {
          exists.fetch_add(1);
        } else {
          others.fetch_add(1);
        }
      });
    }
    for (auto& t : writers) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(exists.load(), kWriters - 1);
    EXPECT_EQ(others.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    auto content = ReadFile(p);
    ASSERT_TRUE(content);
    ASSERT_EQ(content->size(), size);
    EXPECT_EQ(content->find_first_not_of((*content)[0]), std::string::npos);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, static_cast<size_t>(kRounds));  // no temporaries left
}

}  // namespace
}  // namespace base
