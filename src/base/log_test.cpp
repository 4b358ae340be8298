/*
 * Pins the exact text the logger writes. The fixture fixes the time zone and the clock, and its
 * make() builds loggers whose sink appends each line to a vector, so a test logs and then compares
 * whole lines or parts of them. GoQuote and DiscardLogger are tested on their own, without the
 * fixture.
 */
#include "base/log.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Loggers from make() capture this fixture and write into its vector, so they must not outlive it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1 overwrites a TZ already set, and tzset() makes the C library read it again. The +08:00
    // in the expected lines depends on this.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Logger holds a mutex and can't be moved; returning a temporary works because it is built
  // directly in the caller's variable. The sink copies the view, as the line it points to is gone
  // once Log returns.
  Logger make(LogLevel level) {
    return Logger(level, [this](std::string_view line) { lines.emplace_back(line); }, clock);
  }

  // 2026-12-14T09:41:03.120+08:00
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(1797212463) + 120ms)));
  std::vector<std::string> lines;
};

TEST_F(LogTest, LineFormat) {
  Logger log = make(LogLevel::Info);
  log.Info("已启动", {{"added", 3}, {"webui", "http://127.0.0.1:3000"}, {"retry_in", Nanos(4500ms)}});
  // The blanks in the message and the error text force the quotes; the full-width comma alone
  // would not.
  log.Warn("SDK 连接结束，准备重连",
           {{"error", Error("dial tcp: connection refused")}, {"ok", false}, {"ratio", 0.25}, {"big", 1e6}});
  // The largest 64-bit unsigned value would show up as -1 if it passed through a signed type.
  log.Error("x", {{"n", -7L}, {"u", 18446744073709551615ULL}});
  // ASSERT rather than EXPECT, so that a missing line ends the test before it is indexed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "time=2026-12-14T09:41:03.120+08:00 level=INFO msg=已启动 added=3 webui=http://127.0.0.1:3000 "
            "retry_in=4.5s\n");
  EXPECT_EQ(lines[1],
            "time=2026-12-14T09:41:03.120+08:00 level=WARN msg=\"SDK 连接结束，准备重连\" "
            "error=\"dial tcp: connection refused\" ok=false ratio=0.25 big=1e+06\n");
  EXPECT_EQ(lines[2], "time=2026-12-14T09:41:03.120+08:00 level=ERROR msg=x n=-7 u=18446744073709551615\n");
}

TEST_F(LogTest, LevelFilter) {
  // Upper case also exercises the folding. The threshold is 4, so Debug (-4) and Info (0) are
  // dropped and Warn itself passes.
  Logger log = make(ParseLogLevel("WARN"));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=w"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=e"), std::string::npos);

  EXPECT_EQ(ParseLogLevel("debug"), LogLevel::Debug);
  EXPECT_EQ(ParseLogLevel("Error"), LogLevel::Error);
  EXPECT_EQ(ParseLogLevel("info"), LogLevel::Info);
  EXPECT_EQ(ParseLogLevel("verbose"), LogLevel::Info);
  EXPECT_EQ(ParseLogLevel(""), LogLevel::Info);

  lines.clear();
  Logger debug = make(LogLevel::Debug);
  debug.Debug("d");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos);
}

TEST_F(LogTest, QuotingOfValuesKeysAndMessage) {
  // The NUL row gives its length, 5, because a plain literal would end at the NUL.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"中文消息", "中文消息"},
      {"a\\b", "a\\b"},  // a backslash alone is left as is
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb", "\"a\\tb\""},
      {"line1\nline2", "\"line1\\nline2\""},
      {"bell\a", "\"bell\\a\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"全角\u3000空格", "\"全角\\u3000空格\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"zw\u200bsp", "\"zw\\u200bsp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xe4\xb8", "\"cut\\xe4\\xb8\""},
      {"repl\ufffd", "\"repl\ufffd\""},  // printable, but quoted as slog does
      {"emoji😀", "emoji😀"},
      {"priv\U000F0000", "\"priv\\U000f0000\""},
  };
  for (const auto& c : cases) {
    lines.clear();
    Logger log = make(LogLevel::Info);
    // The same text serves as message, key and value, so one row checks all three places.
    log.Info(c.in, {{c.in, c.in}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time=2026-12-14T09:41:03.120+08:00 level=INFO msg=" + c.out + " " + c.out + "=" + c.out +
                            "\n")
        << c.in;
  }
}

TEST(GoQuoteTest, MatchesStrconvQuote) {
  EXPECT_EQ(GoQuote(""), "\"\"");
  EXPECT_EQ(GoQuote("x.json"), "\"x.json\"");
  EXPECT_EQ(GoQuote("\x01\x1f"), "\"\\x01\\x1f\"");
  EXPECT_EQ(GoQuote("\b\f\r\v"), "\"\\b\\f\\r\\v\"");
  // Valid UTF-8 for a control character, so it is escaped as a code point, unlike the invalid
  // bytes below, which are escaped one by one.
  EXPECT_EQ(GoQuote("\u0085"), "\"\\u0085\"");
  EXPECT_EQ(GoQuote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // an encoded surrogate is invalid
  EXPECT_EQ(GoQuote("\xc0\xaf"), "\"\\xc0\\xaf\"");          // overlong
}

TEST(DiscardLoggerTest, DropsEverything) {
  auto log = DiscardLogger();
  // Error is the highest named level, so the lower ones are disabled as well.
  EXPECT_FALSE(log->Enabled(LogLevel::Error));
  log->Error("nothing");
}

}  // namespace
}  // namespace base
