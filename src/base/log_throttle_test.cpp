#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing_throttle.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::KeyedThrottleTest;

TEST(LogThrottleTest, OneLineAnIntervalCarryingWhatWasHeldBack) {
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  LogThrottle throttle;
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 1u) << "the first occurrence is logged at once";
  clock.Advance(400ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  clock.Advance(599ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u) << "999 ms after the last line";
  clock.Advance(1ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 4u) << "this one and the three held back";
  // The interval runs from the line let through, not from the last event.
  clock.Advance(999ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  clock.Advance(5s);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 2u);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
}

using Counts = std::vector<uint64_t>;

TEST_F(KeyedThrottleTest, ABurstThenSilenceHasItsHeldCountWrittenAnIntervalAfterItsLine) {
  record("20002");
  EXPECT_EQ(counts("20002"), Counts{1}) << "the first occurrence is written at once";
  clock_->Advance(300ms);
  for (int i = 0; i < 271; ++i) record("20002");
  EXPECT_EQ(counts("20002"), Counts{1});
  EXPECT_EQ(timers_.Pending(), 1u) << "one entry for the key, not one per occurrence";
  clock_->Advance(699ms);
  EXPECT_EQ(counts("20002"), Counts{1}) << "999 ms after its line";
  // Nothing else comes: the held count goes out on its own.
  clock_->Advance(1ms);
  EXPECT_EQ(counts("20002"), (Counts{1, 271}));
  EXPECT_EQ(timers_.Pending(), 0u);
  // That line starts the next interval: an occurrence within it is held,
  // and written an interval after it.
  clock_->Advance(500ms);
  record("20002");
  clock_->Advance(499ms);
  EXPECT_EQ(counts("20002"), (Counts{1, 271}));
  clock_->Advance(1ms);
  EXPECT_EQ(counts("20002"), (Counts{1, 271, 1}));
  // Silence with nothing held writes nothing more.
  clock_->Advance(10s);
  EXPECT_EQ(counts("20002"), (Counts{1, 271, 1}));
  // Past the interval the next one is written at once again.
  record("20002");
  EXPECT_EQ(counts("20002"), (Counts{1, 271, 1, 1}));
}

TEST_F(KeyedThrottleTest, EachKeyHasItsOwnLineAndCount) {
  record("10001/20002");
  // Another group's first line is not held back by the flood of the first.
  record("10001/20003");
  EXPECT_EQ(counts("10001/20002"), Counts{1});
  EXPECT_EQ(counts("10001/20003"), Counts{1});
  for (int i = 0; i < 5; ++i) record("10001/20002");
  record("10001/20003");
  clock_->Advance(999ms);
  record("10001/20002");
  EXPECT_EQ(written().size(), 2u);
  clock_->Advance(1ms);
  // Each line counts its own key's occurrences only.
  EXPECT_EQ(counts("10001/20002"), (Counts{1, 6}));
  EXPECT_EQ(counts("10001/20003"), (Counts{1, 1}));
}

// Occurrences over several keys at uneven times: every key's lines are an
// interval apart at least, and their counts add up to its occurrences.
TEST_F(KeyedThrottleTest, TheCountsOfTheLinesAddUpToTheOccurrencesOfEachKey) {
  struct Step {
    const char* key;
    int times;
    std::chrono::milliseconds then;  // the clock moves on by this much after
  };
  const Step steps[] = {
      {"a", 1, 0ms},    {"b", 3, 250ms},  {"a", 40, 0ms},   {"c", 1, 700ms}, {"a", 2, 49ms},
      {"b", 1, 1ms},    {"a", 1, 1500ms}, {"c", 9, 999ms},  {"c", 1, 1ms},   {"b", 7, 0ms},
      {"a", 5, 3s},     {"b", 1, 0ms},    {"a", 1, 333ms},  {"a", 1, 333ms}, {"a", 1, 334ms},
  };
  std::map<std::string, uint64_t> occurred;
  std::map<std::string, std::vector<SteadyTime>> line_times;
  size_t seen = 0;
  auto noteLines = [&] {
    const auto w = written();
    for (; seen < w.size(); ++seen) line_times[w[seen].key].push_back(clock_->Monotonic());
  };
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      record(s.key);
      ++occurred[s.key];
      noteLines();
    }
    // In 1-ms steps, so each entry's line is noted at its own time.
    for (auto left = s.then; left > 0ms; left -= 1ms) {
      clock_->Advance(1ms);
      noteLines();
    }
  }
  clock_->Advance(1s);
  noteLines();
  for (const auto& [key, n] : occurred) {
    uint64_t sum = 0;
    for (uint64_t c : counts(key)) sum += c;
    EXPECT_EQ(sum, n) << key;
    const auto& times = line_times[key];
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s) << key << " line " << i;
  }
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(KeyedThrottleTest, FlushWritesEveryHeldCountAtOnceAndSoDoesTheEnd) {
  for (const char* key : {"a", "b", "c"}) record(key);
  for (int i = 0; i < 4; ++i) record("a");
  record("b");
  throttle_->Flush();
  EXPECT_EQ(counts("a"), (Counts{1, 4}));
  EXPECT_EQ(counts("b"), (Counts{1, 1}));
  EXPECT_EQ(counts("c"), Counts{1}) << "nothing held back: no line";
  EXPECT_EQ(timers_.Pending(), 0u) << "the entries went with the counts";
  clock_->Advance(5s);
  EXPECT_EQ(written().size(), 5u);

  // A throttle that goes writes what it still holds; an entry left behind
  // (its queue outlives it) does nothing.
  clock_->Advance(100ms);
  record("a");
  record("a");
  record("a");
  throttle_.reset();
  EXPECT_EQ(counts("a"), (Counts{1, 4, 1, 2}));
  clock_->Advance(5s);
  EXPECT_EQ(counts("a"), (Counts{1, 4, 1, 2}));
}

TEST_F(KeyedThrottleTest, IdleKeysAreForgottenButNotWhatTheyHeldBack) {
  // One key holds an occurrence back; 63 more pass once.
  record("held");
  record("held");
  for (int i = 0; i < 63; ++i) record("quiet/" + std::to_string(i));
  EXPECT_EQ(written().size(), 64u);
  clock_->Advance(999ms);
  record("quiet/0");
  clock_->Advance(1ms);
  EXPECT_EQ(counts("held"), (Counts{1, 1})) << "written by its entry";
  record("held");  // held back again, behind that line
  EXPECT_EQ(throttle_->keys(), 64u);
  // The 65th key sweeps: the keys idle for an interval with nothing held
  // back go; quiet/0 (a line held) and held (a count held) stay.
  record("new");
  EXPECT_EQ(throttle_->keys(), 3u);
  clock_->Advance(1s);
  EXPECT_EQ(counts("held"), (Counts{1, 1, 1}));
  EXPECT_EQ(counts("quiet/0"), (Counts{1, 1}));
  record("quiet/1");
  EXPECT_EQ(counts("quiet/1"), (Counts{1, 1})) << "forgotten: its line passes as it would have";
}

}  // namespace
}  // namespace base
