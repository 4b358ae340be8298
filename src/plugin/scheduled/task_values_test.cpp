/*
 * Checks the task value readers on literal JSON objects and texts, with no manager or data store
 * involved. The cases follow a stored row's way to execution: its clock text is normalized, its
 * kind and scope are read, a queued snapshot is compared with the current row, and the delay
 * between targets is derived. The last test covers how success and failure counts turn into a
 * status.
 */
#include <limits>

#include <gtest/gtest.h>

#include "plugin/scheduled/tasks.h"

namespace plugin::scheduled {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Accepted forms are padded to HH:MM, and spaces inside them are ignored. Refusals come in two
// kinds: text of the right shape with values out of range, such as 24:00, gets the range message,
// and anything else, including the full-width colon in 8：16, gets the format message.
TEST(DailyClock, Forms) {
  const std::string kFormat = "时间格式应为 23时58分 或 23:58";
  const std::string kRange = "时间必须在 00:00 到 23:59 之间";
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
    std::string err;
  } cases[] = {
      {"8:5", "08:05", ""},         {"23时58分", "23:58", ""},  {"7点30", "07:30", ""},
      {" 8 时 16 分 ", "08:16", ""}, {"0:0", "00:00", ""},     {"20时30 分", "20:30", ""},
      {"24:00", nullptr, kRange},   {"23:60", nullptr, kRange}, {"12-30", nullptr, kFormat},
      {"123:45", nullptr, kFormat}, {"8：16", nullptr, kFormat}, {"8.16", nullptr, kFormat},
      {"", nullptr, kFormat},       {"8:16分钟", nullptr, kFormat}, {"8:", nullptr, kFormat},
  };
  for (const auto& c : cases) {
    auto r = normalizeDailyClock(c.in);
    if (c.out) {
      // The assertion ends the test before the result is dereferenced, since an error result holds
      // no clock text.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(TaskValues, KindDisplayAndScope) {
  // The marker is recognized with blanks around it because the content is trimmed before the
  // comparison.
  EXPECT_TRUE(scheduledTaskAction({{"content", "  [全体禁言] "}}).mute_all);
  EXPECT_TRUE(scheduledTaskAction({{"content", "[全体禁言]"}}).on);
  TaskKind off = scheduledTaskAction({{"task_type", "unmute_all"}, {"content", "[全体禁言]"}});
  EXPECT_TRUE(off.mute_all);
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(scheduledTaskAction({{"content", "早上好"}}).mute_all);
  EXPECT_EQ(scheduledTaskDisplay({{"content", "[全体解禁]"}}), "解除全体禁言");
  EXPECT_EQ(scheduledTaskDisplay({{"task_type", "mute_all"}}), "开启全体禁言");
  EXPECT_EQ(scheduledTaskDisplay({{"content", " hi "}}), "hi");

  TaskScope ok = scheduledTaskExecutionScope({{"self_id", " 10001 "}, {"groups", {" 20002 "}}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.bot, "10001");
  EXPECT_EQ(ok.group, "20002");
  // Each of these three scopes breaks one condition only: two groups, no bot, and quarantined.
  EXPECT_FALSE(scheduledTaskExecutionScope({{"self_id", "1"}, {"groups", {"2", "3"}}}).ok);
  EXPECT_FALSE(scheduledTaskExecutionScope({{"groups", {"2"}}}).ok);
  EXPECT_FALSE(scheduledTaskExecutionScope({{"self_id", "1"}, {"groups", {"2"}}, {"scope_status", "quarantined"}}).ok);
}

TEST(TaskValues, SnapshotMatches) {
  // The fractional delay lets the next steps tell a change within the same whole number from a
  // real one.
  const json base = {{"self_id", "1"},         {"groups", {"2"}},       {"task_type", "scheduled"},
                     {"schedule", "08:16"},    {"content", "早上好"},   {"interval_seconds", 0},
                     {"delay_seconds", 1.2}};
  EXPECT_TRUE(scheduledTaskSnapshotMatches(base, base));  // no enabled key counts as on
  json same = base;
  same["delay_seconds"] = 1.9;  // the same whole number
  same["enabled"] = true;
  EXPECT_TRUE(scheduledTaskSnapshotMatches(base, same));
  const std::pair<const char*, json> edits[] = {
      {"content", "晚上好"}, {"schedule", "09:00"},  {"task_type", "interval"}, {"interval_seconds", 60},
      {"delay_seconds", 2},  {"self_id", "9"},       {"groups", {"3"}},        {"enabled", false},
  };
  for (const auto& [key, value] : edits) {
    // Every edit starts from a fresh copy, so a mismatch can come only from the key named in the
    // failure text. The delay of 2 differs from 1.2 only after the cut to 1.
    json edited = base;
    edited[key] = value;
    EXPECT_FALSE(scheduledTaskSnapshotMatches(base, edited)) << key;
  }
}

TEST(TaskValues, WholeNumbersAndDelays) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wholeNumber({{"n", 1.9}}, "n"), 1);
  // Cutting goes toward zero for negative numbers too, so "-2.5" gives -2 and not -3, and numbers
  // stored as text are read.
  EXPECT_EQ(wholeNumber({{"n", "-2.5"}}, "n"), -2);
  EXPECT_EQ(wholeNumber({{"n", "abc"}}, "n"), 0);  // num reads non-numeric text as 0
  EXPECT_EQ(wholeNumber({{"n", "NaN"}}, "n"), std::nullopt);
  EXPECT_EQ(wholeNumber({{"n", "inf"}}, "n"), std::nullopt);
  EXPECT_EQ(wholeNumber({{"n", 1e300}}, "n"), std::nullopt);
  EXPECT_EQ(wholeNumber({{"n", -1e300}}, "n"), std::nullopt);
  EXPECT_EQ(wholeNumber({{"n", nan}}, "n"), std::nullopt);
  EXPECT_EQ(wholeNumber({{"n", inf}}, "n"), std::nullopt);
  // Too large a delay has two outcomes: 5000 is still a valid whole number and is capped at 3600
  // s, while 1e300 is rejected as a number and gives no pause.
  struct Case {
    json value;
    base::Nanos want;
  } cases[] = {
      {0, 0s}, {-3, 0s}, {"x", 0s}, {1.9, 1s}, {5000, 3600s}, {"5000", 3600s}, {1e300, 0s}, {"-inf", 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(taskTargetDelay({{"delay_seconds", c.value}}), c.want) << c.value.dump();
}

TEST(TaskResult, OutcomeRule) {
  // The same result is changed step by step, so each expectation builds on the counts set before
  // it.
  TaskExecutionResult r;
  EXPECT_EQ(r.Status(), "failed");  // nothing succeeded
  r.Succeeded = 1;
  EXPECT_EQ(r.Status(), "success");
  r.Failed = 1;
  EXPECT_EQ(r.Status(), "partial");
  r.Errors = {"a", "b"};
  EXPECT_EQ(r.ErrorSummary(), "a；b");
}

}  // namespace
}  // namespace plugin::scheduled
