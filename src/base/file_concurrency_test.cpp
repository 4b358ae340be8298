#include <fcntl.h>
#include <unistd.h>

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

// A reader opening the file in a tight loop while it is replaced again and
// again always finds it, and always whole: the backup is made without taking
// the name away.
TEST(FileConcurrencyTest, ReplacedFileIsNeverMissingForAReader) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "suite.json";
  const std::string a(4096, 'a'), b(8192, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a));
  std::atomic<bool> stop{false};
  std::atomic<long> opens{0}, missing{0}, partial{0};
  std::thread reader([&] {
    char buf[16384];
    while (!stop.load(std::memory_order_relaxed)) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++missing;
        continue;
      }
      ++opens;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n != static_cast<ssize_t>(a.size()) && n != static_cast<ssize_t>(b.size())) ++partial;
      ::close(fd);
    }
  });
  AtomicReplaceOptions o;
  o.sync_file = false;  // the renames are what this is about
  // A loaded machine may start the reader late: the replacements begin once
  // it has opened the file, and go on until it has opened it many times
  // more (or found it missing), and at least 2000 times.
  while (opens.load() == 0 && missing.load() == 0) std::this_thread::yield();
  const long first = opens.load();
  constexpr long kOpensDuring = 200;
  int i = 0;
  bool replaced = true;
  for (; replaced && (i < 2000 || (opens.load() - first < kOpensDuring && missing.load() == 0)); ++i) {
    replaced = static_cast<bool>(ReplaceFileAtomic(p, i % 2 ? a : b, o));
  }
  stop = true;
  reader.join();
  ASSERT_TRUE(replaced) << "replacement " << i - 1;
  EXPECT_GE(opens.load() - first, kOpensDuring);
  EXPECT_EQ(missing.load(), 0) << "of " << opens.load() << " opens";
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(*ReadFile(p.string() + ".bak"), i % 2 ? a : b);  // the one before the last
}

}  // namespace
}  // namespace base
