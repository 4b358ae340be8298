/*
 * Pins down the duration grammar of mutes, the two ways of writing a duration, and how a command
 * line splits into target and rest. Error texts are compared in full, so rewording a message fails
 * here too.
 */
#include "plugin/commands/group_admin.h"

#include <gtest/gtest.h>

namespace plugin::commands {
namespace {

using namespace std::chrono_literals;

TEST(MuteDuration, Grammar) {
  struct Case {
    const char* in;
    int64_t secs;  // -1: error
    const char* err;
  } cases[] = {
      {"", 600, ""},
      {"30", 1800, ""},
      {"43200", 43200 * 60, ""},
      {"43201", -1, "单次禁言最长为 30 天"},
      {"0", -1, "禁言时长必须大于 0"},
      {"-5", -1, "禁言时长必须大于 0"},
      {"99999999999999999999", -1, "单次禁言最长为 30 天"},  // never wrapped
      {"10分钟", 600, ""},
      {"2小时", 7200, ""},
      {"1天2h 30S", 86400 + 7200 + 30, ""},
      {"31天", -1, "单次禁言最长为 30 天"},
      {"20天 20天", -1, "单次禁言时长必须在 1 秒到 30 天之间"},
      {"99999999999999999999秒", -1, "单次禁言最长为 30 天"},
      {"很久", -1, "时长格式无效，请使用 10分钟、2小时 或 1天"},
  };
  for (const auto& c : cases) {
    // The 10min default answers empty input, and a bare number means minutes: "30" gives 1800
    // seconds. Two parts of 20 days each pass alone but fail as a sum, with a message of their
    // own.
    auto r = parseMuteDuration(c.in, 10min);
    if (c.secs < 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*r).count(), c.secs) << c.in;
    }
  }
}

TEST(DurationTexts, Forms) {
  EXPECT_EQ(formatDuration(3600s), "1小时");
  EXPECT_EQ(formatDuration(90s), "90秒");
  EXPECT_EQ(formatDuration(48h), "2天");
  EXPECT_EQ(formatDuration(600s), "10分钟");
  EXPECT_EQ(formatMuteRemaining(600s), "10分钟");
  EXPECT_EQ(formatMuteRemaining(3661s), "1小时1分钟1秒");
  EXPECT_EQ(formatMuteRemaining(86400s), "1天");
  // Remaining time rounds up to whole seconds: 200ms shows as one second, and 59.5 seconds as one
  // minute.
  EXPECT_EQ(formatMuteRemaining(200ms), "1秒");
  EXPECT_EQ(formatMuteRemaining(59500ms), "1分钟");
  EXPECT_EQ(formatMuteRemaining(61s), "1分钟1秒");
}

TEST(CommandTarget, Forms) {
  auto a = commandTarget("禁言 123456 10", {"禁言"}, {});
  EXPECT_EQ(a.target, "123456");
  EXPECT_EQ(a.rest, "10");
  // With a mention present, the number stays in rest instead of becoming the target.
  auto b = commandTarget("禁言 30", {"禁言"}, {"777"});
  EXPECT_EQ(b.target, "777");
  EXPECT_EQ(b.rest, "30");
  auto c = commandTarget("通知 123456#开会", {"通知"}, {});
  EXPECT_EQ(c.target, "123456");
  EXPECT_EQ(c.rest, "开会");
  EXPECT_EQ(commandTarget("禁言 ", {"禁言"}, {}).error, "请 @目标成员，或在命令后填写成员 QQ");
  EXPECT_EQ(commandTarget("禁言 abc", {"禁言"}, {}).error, "目标成员 QQ 无效");
}

}  // namespace
}  // namespace plugin::commands
