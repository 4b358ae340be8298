/*
 * Pins how the argument parsers read what follows a command word: pairs, a single target, a target
 * with a note or an amount, and bounded numbers. Most tests walk a table of input and expected
 * result and stream the input into the failure text, so a broken row names itself. Mentions are
 * passed beside the text, because a target may come from either one, and the rows cover what
 * happens when both or neither supply it.
 */
#include "plugin/services/arguments.h"

#include <optional>

#include <gtest/gtest.h>

namespace plugin::services {
namespace {

using Mentions = std::vector<std::string>;

// A sign, # or its full-width form, wins over a blank, and the first sign splits. "问 #答#多"
// therefore gives 问 and 答#多 with the blank trimmed, while "旧 新 词", having no sign, splits at its
// first blank. An empty left side is refused.
TEST(SplitPair, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* l;
    const char* r;
  } cases[] = {
      {"旧#新", true, "旧", "新"},
      {"#新", false, "", ""},
      {"旧 新 词", true, "旧", "新 词"},
      {"问 #答#多", true, "问", "答#多"},
      {"旧＃新", true, "旧", "新"},
      {"旧#新＃x", true, "旧", "新＃x"},
      {"  ", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = splitPair(c.in);
    EXPECT_EQ(p.ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(p.left, c.l) << c.in;
      EXPECT_EQ(p.right, c.r) << c.in;
    }
  }
  // Here the word 答 is the separator, so a blank alone does not split, and an empty answer is
  // refused.
  auto q = splitQuestionAnswerPair("你好答你也好");
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.left, "你好");
  EXPECT_EQ(q.right, "你也好");
  EXPECT_FALSE(splitQuestionAnswerPair("你 好").ok);
  EXPECT_FALSE(splitQuestionAnswerPair("你好答").ok);
}

// Exactly one target must come from the text and the mentions together. "123456" beside a mention
// of 777 is refused rather than one of them being preferred. One leading plus is dropped, while
// leading zeros stay, as in "0123".
TEST(ExactTarget, Cases) {
  struct Case {
    const char* in;
    Mentions mentions;
    const char* qq;  // empty: error
    std::string_view err;
  } cases[] = {
      {"123456", {}, "123456", ""},
      {"+123456", {}, "123456", ""},
      {"＋123456", {}, "123456", ""},
      {"0123", {}, "0123", ""},
      {"0", {}, "", kTargetInvalid},
      {"abc", {}, "", kTargetInvalid},
      {"123 456", {}, "", kTargetOneOnly},
      {"", {}, "", kTargetOneOnly},
      {"", {"777"}, "777", ""},
      {"123456", {"777"}, "", kTargetOneOnly},
      {"", {"777", "888"}, "", kTargetOneOnly},
  };
  for (const auto& c : cases) {
    auto r = exactTargetArgument(c.in, c.mentions);
    // The ASSERT comes before each read of the result, since the value and the error exist only in
    // their own state.
    if (std::string_view(c.qq).empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.qq);
    }
  }
}

TEST(OptionalAndListTargets, Cases) {
  auto none = optionalExactTargetArgument(" ", {});
  EXPECT_FALSE(none.given);
  EXPECT_EQ(none.error, "");
  // A lone plus counts as an attempt at a target and gets an error, whereas blanks count as
  // nothing given.
  auto plus = optionalExactTargetArgument("+", {});
  EXPECT_TRUE(plus.given);
  EXPECT_EQ(plus.error, kTargetOneOnly);
  EXPECT_TRUE(noCommandArguments("", {}));
  EXPECT_FALSE(noCommandArguments("", {"1"}));

  auto a = listTargetArgument("123456#广告", {}, true);
  EXPECT_EQ(a.qq, "123456");
  EXPECT_EQ(a.note, "广告");
  // With the mention as target the whole text is the note, so it needs no sign.
  auto b = listTargetArgument("刷屏", {"777"}, true);
  EXPECT_EQ(b.qq, "777");
  EXPECT_EQ(b.note, "刷屏");
  // Without a mention only a sign starts a note; a blank makes the text look like two targets.
  auto c = listTargetArgument("123456 刷屏", {}, true);
  EXPECT_EQ(c.error, kTargetOneOnly);
  auto d = listTargetArgument("123456＃广告", {}, true);
  EXPECT_EQ(d.qq, "123456");
  EXPECT_EQ(d.note, "广告");
  auto e = listTargetArgument("123456#广告", {}, false);
  EXPECT_EQ(e.error, kTargetInvalid);  // without notes the sign stays in the target
}

// Blank, # and + each part the target from the amount. The plus in "123456+10" is used up as
// separator, while the minus in "123456 -5" belongs to the number. Zero is refused.
TEST(TargetAndAmount, Cases) {
  struct Case {
    const char* in;
    Mentions mentions;
    bool ok;
    const char* qq;
    int64_t amount;
  } cases[] = {
      {"123456 10", {}, true, "123456", 10},
      {"123456#10", {}, true, "123456", 10},
      {"123456+10", {}, true, "123456", 10},
      {"123456 -5", {}, true, "123456", -5},
      {"123456 0", {}, false, "", 0},
      {"123456 10 20", {}, false, "", 0},
      {"10", {"777"}, true, "777", 10},
      {"abc 10", {}, false, "", 0},
      // An amount past 64 bits is refused, never wrapped.
      {"123456 99999999999999999999", {}, false, "", 0},
      {"123456 9223372036854775807", {}, true, "123456", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = targetAndAmount(c.in, c.mentions);
    EXPECT_EQ(r.ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.qq, c.qq) << c.in;
      EXPECT_EQ(r.amount, c.amount) << c.in;
    }
  }
  // Reading stops at the sign after the number, and digits further on do not count when the text
  // starts with something else.
  EXPECT_EQ(firstTarget("＋123456#x", {}), "123456");
  EXPECT_EQ(firstTarget("x 123456", {}), "");
}

// Both bounds belong to the range: 86400 passes a high of 86400 and 86401 does not. Outer blanks
// and a plus are accepted, trailing letters are not.
TEST(WholeNumberInRange, Cases) {
  struct Case {
    const char* in;
    int64_t low;
    int64_t high;
    std::optional<int64_t> want;
  } cases[] = {
      {" 42 ", 1, 86400, 42},
      {"+7", 1, 10, 7},
      {"86400", 1, 86400, 86400},
      {"86401", 1, 86400, std::nullopt},
      {"0", 1, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"1x", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"99999999999999999999", 0, INT64_MAX, std::nullopt},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      // A single digit above a bound below 9 (found by fuzzing: "  +2 ").
      {"  +2 ", 0, 0, std::nullopt},
      {"5", 1, 3, std::nullopt},
      {"3", 1, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeNumberInRange(c.in, c.low, c.high), c.want) << c.in << " in [" << c.low << ", " << c.high << "]";
  }
}

}  // namespace
}  // namespace plugin::services
