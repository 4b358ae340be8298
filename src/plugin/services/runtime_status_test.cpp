/*
 * Pins the exact text of the runtime status formatters. The first tests feed tables of inputs to
 * one helper each, and the last builds a whole report from a filled-in bot and host, so a change
 * of wording, unit or line order fails here. Nothing touches a real host or clock.
 */
#include "plugin/services/runtime_status.h"

#include <gtest/gtest.h>

#include "sdk/host_status.h"
#include "sdk/lists.h"

namespace plugin::services {
namespace {

// Fixed, so that Unix-time inputs give stable results: 1799999000 lies 1000 seconds earlier and
// reads as 16 minutes 40 seconds.
const base::SystemTime kNow = base::FromUnixSeconds(1'800'000'000);

// Zero minutes are left out but seconds stay, so 3600 ends in "0秒".
TEST(RuntimeStatusTest, Durations) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0", "框架未提供"},
      {"-5", "框架未提供"},
      {"abc", "框架未提供"},
      {"", "框架未提供"},
      {"5000", "1小时23分20秒"},
      {"3600", "1小时0秒"},
      {"90061", "1天1小时1分1秒"},
      {" 59 ", "59秒"},
      {"1799999000", "16分40秒"},          // Unix seconds
      {"1799996400000", "1小时0秒"},       // Unix milliseconds
      {"1800000100", "0秒"},               // in the future
      {"100000000000", "0秒"},             // not milliseconds yet: a Unix time ahead of now
      {"999999999", "11574天1小时46分39秒"}, // just below a Unix time: a duration
  };
  for (const auto& c : cases) EXPECT_EQ(formatRuntimeDuration(c.in, kNow), c.want) << c.in;
}

// The last case is the smallest int64_t, whose positive counterpart does not fit the type, so
// grouping must not depend on plain negation.
TEST(RuntimeStatusTest, GroupedIntegers) {
  struct Case {
    std::string in, want;
  } cases[] = {{"1234567", "1,234,567"},
               {"-1234", "-1,234"},
               {"x", "0"},
               {"", "0"},
               {"999", "999"},
               {"1000", "1,000"},
               {" 12 ", "12"},
               {"-9223372036854775808", "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(formatGroupedInteger(c.in), c.want) << c.in;
}

TEST(RuntimeStatusTest, BytesAndUsage) {
  const int64_t KB = 1024, MB = KB * 1024, TB = MB * 1024 * 1024;
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {{-1, "0 B"},          {512, "512 B"},       {1023, "1023 B"},     {1536, "1.5 KB"},
               {200 * KB, "200 KB"}, {1048576, "1.0 MB"},  {5 * TB, "5.0 TB"},   {2048 * TB, "2048 TB"},
               {int64_t(99.96 * KB), "100.0 KB"}};
  // 99.96 KB is below 100 and keeps its decimal, which rounds up to "100.0 KB"; 200 KB drops it.
  // TB is the largest unit, hence "2048 TB".
  for (const auto& c : cases) EXPECT_EQ(formatRuntimeBytes(c.in), c.want) << c.in;
  EXPECT_EQ(formatRuntimeUsage(5, 0), "暂不可用");
  EXPECT_EQ(formatRuntimeUsage(512 * MB, 4096 * MB), "512 MB / 4.0 GB (12.5%)");
}

TEST(RuntimeStatusTest, SystemNames) {
  EXPECT_EQ(frameworkSystemName(" Linux "), "Linux");
  EXPECT_EQ(frameworkSystemName("DARWIN"), "macOS");
  EXPECT_EQ(frameworkSystemName("windows"), "Windows");
  EXPECT_EQ(frameworkSystemName(" FreeBSD "), "FreeBSD");
  EXPECT_EQ(frameworkSystemName("  "), "未知");
}

// A blank nickname and a zero memory total exercise the fallbacks inside the report.
TEST(RuntimeStatusTest, Report) {
  sdk::Bot bot;
  bot.SelfID = "10001";
  bot.Nickname = "  ";
  bot.Status = "2";
  bot.OnlineTime = "5000";
  bot.Received = "-1234";
  bot.Sent = "1234567";
  sdk::RuntimeHostStatus host;
  host.memory_used = 512;
  host.memory_total = 0;
  host.disk_used = 1536;
  host.disk_total = 3072;
  EXPECT_EQ(formatRuntimeStatus(bot, host, "1.01", kNow),
            "运行状态\n\nQQ昵称：未知\nQQ账号：10001\nQQ状态：登录中\n框架信息：Velmora NT\n"
            "运行时长：1小时23分20秒\n接收信息：-1,234\n发送信息：1,234,567\n插件信息：Quorlin群管 1.01\n"
            "系统信息：Linux\n内存：暂不可用\n磁盘：1.5 KB / 3.0 KB (50.0%)");
  bot.Nickname = " 小助手 ";
  for (auto [status, want] : {std::pair{"1", "在线"}, {"0", "离线"}, {"9", "离线"}, {"", "离线"}}) {
    bot.Status = status;
    std::string out = formatRuntimeStatus(bot, host, "1.01", kNow);
    // The trailing newline makes the match cover the status to the end of its line.
    EXPECT_NE(out.find(std::string("QQ状态：") + want + "\n"), std::string::npos) << status;
    EXPECT_NE(out.find("QQ昵称：小助手\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace plugin::services
