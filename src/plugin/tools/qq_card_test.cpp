/*
 * Checks the argument parsers and the card text as plain functions, with no Manager or SDK
 * involved. The two tables pass "555" as the sender, so that number in a result shows the fallback
 * was taken. The usage texts are compared word for word, so a change of wording in the parsers
 * must be made here too.
 */
#include "plugin/tools/qq_card.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace plugin::tools {
namespace {

using nlohmann::json;

constexpr const char* kLikeUsage = "格式：名片点赞、名片点赞+QQ、名片点赞+QQ 10，或名片点赞 @成员 10";

TEST(QQCardTest, Target) {
  struct Case {
    std::string args;
    std::vector<std::string> mentions;
    std::string want;  // "" means the usage error
  } cases[] = {
      {"", {}, "555"},                  // the sender's own card
      {" 12345 ", {}, "12345"},         //
      {"12345 678", {}, ""},            // two numbers
      {"abc", {}, ""},                  //
      {"0", {}, ""},                    //
      {"whatever", {"777"}, "777"},     // a mention wins
  };
  for (const auto& c : cases) {
    auto got = parseQQCardTarget(c.args, c.mentions, "555");
    // No valid case in the table expects an empty target, so "" is free to stand for the error;
    // the sender without a number has a test of his own.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message(), "格式：查询名片、查询名片+QQ，或查询名片 @成员");
    } else {
      ASSERT_TRUE(got) << c.args;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(QQCardTest, LikeArguments) {
  struct Case {
    std::string args;
    std::vector<std::string> mentions;
    std::string target;  // "" means the usage error
    // Not compared in the error cases, where it is 0.
    int64_t count;
  } cases[] = {
      {"", {}, "555", 1},          {"12345", {}, "12345", 1}, {"12345 10", {}, "12345", 10},
      {"12345 21", {}, "", 0},     {"12345 0", {}, "", 0},    {"12345 1 2", {}, "", 0},
      {"10", {"777"}, "777", 10},  {"x", {}, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseQQCardLikeArguments(c.args, c.mentions, "555");
    if (c.target.empty()) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message(), kLikeUsage);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(got) << c.args << got.error().message();
      EXPECT_EQ(got->target, c.target) << c.args;
      EXPECT_EQ(got->count, c.count) << c.args;
    }
  }
}

TEST(QQCardTest, ASenderWithoutANumberNamesNoCardOfHisOwn) {
  // The fallback "?" tells an error apart from a successful empty target.
  EXPECT_EQ(parseQQCardTarget("", {}, "").value_or("?"), "");
  EXPECT_EQ(parseQQCardTarget("12345", {}, "").value_or("?"), "12345");
  auto own = parseQQCardLikeArguments("", {}, "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->target, "");
  EXPECT_EQ(own->count, 1);
  auto counted = parseQQCardLikeArguments("12345 3", {}, "");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->target, "12345");
  EXPECT_EQ(counted->count, 3);
  // A count still has to be one.
  ASSERT_FALSE(parseQQCardLikeArguments("x", {}, ""));
}

TEST(QQCardTest, CardText) {
  // Keys match without regard to case; nested objects are searched two
  // levels down, not three.
  json card = {{"NICK", "阿明"},
               {"info", {{"city", "杭州"}, {"deeper", {{"x", {{"age", 30}}}}}}},
               {"gender", ""},
               {"sex", "男"},
               {"qq_level", 42},
               {"is_vip", false}};
  // The rows come in table order, not in the card's. "age" sits at depth 3 (info, deeper, x) and
  // gives no line, and the blank "gender" hands over to "sex".
  EXPECT_EQ(formatQQSummaryCard("123", card),
            "QQ 名片\nQQ：123\n昵称：阿明\n等级：42\n会员：否\n性别：男\n地区：杭州");
  EXPECT_EQ(formatQQSummaryCard("123", json{{"other", 1}}),
            "QQ 名片\nQQ：123\n框架已返回名片，但当前版本没有可展示的公开字段");
  EXPECT_FALSE(printableSummaryCardValue(json::array()).second);
  EXPECT_FALSE(printableSummaryCardValue(json("  ")).second);
  EXPECT_EQ(printableSummaryCardValue(json(true)).first, "是");

  // The owner writes his nickname and signature: markers in them stay text,
  // and a value of markers alone leaves the next key to answer.
  const std::string open = "\xEF\x80\x80", close = "\xEF\x80\x81";
  json forged = {{"nickname", open + close},
                 {"nick", "阿明" + open + "mention:88887" + close},
                 {"signature", " 看这里" + open + "mention:88888" + close + " "}};
  // Just the two marker characters go; the payload between them, such as mention:88887, is left as
  // plain text.
  EXPECT_EQ(formatQQSummaryCard("123", forged), "QQ 名片\nQQ：123\n昵称：阿明mention:88887\n签名：看这里mention:88888");
}

}  // namespace
}  // namespace plugin::tools
