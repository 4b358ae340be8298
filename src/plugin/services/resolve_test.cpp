/*
 * Checks command resolution at two levels. The boundary, digit and table tests are pure: they hand
 * the text, mention flag, prefix, menu names and command list straight to the functions, with
 * kCommands as the shared list. The store test instead goes through resolveConfiguredCommand on a
 * live manager, editing the store between lookups so that kept state which misses an edit gives a
 * wrong answer.
 */
#include "plugin/services/resolve.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"

namespace plugin::services {
namespace {

// An empty trigger means the command still answers to its canonical word. The copy has to come
// before the moves in the return, which leave canonical unspecified.
ConfiguredCommand cmd(std::string canonical, std::string trigger = "", bool enabled = true) {
  if (trigger.empty()) trigger = canonical;
  return {std::move(canonical), std::move(trigger), "", "", enabled};
}

// Longest trigger first, as the cached list is ordered.
const std::vector<ConfiguredCommand> kCommands = {
    cmd("设置被邀"), cmd("禁言列表", "", false), cmd("加禁言词"), cmd("群管菜单"), cmd("精确问"), cmd("禁言"),
};

TEST(Digits, UnicodeDecimalDigits) {
  EXPECT_TRUE(isDecimalDigit(U'0'));
  EXPECT_TRUE(isDecimalDigit(U'9'));
  EXPECT_TRUE(isDecimalDigit(U'\uFF11'));   // full-width 1
  EXPECT_TRUE(isDecimalDigit(U'\u0663'));   // Arabic-Indic 3
  // A digit outside the 16-bit range, so the test fails if the character is cut to 16 bits on the
  // way.
  EXPECT_TRUE(isDecimalDigit(U'\U0001D7CE'));
  EXPECT_FALSE(isDecimalDigit(U'\u00B2'));  // superscript two: Latin-1, not 0-9
  EXPECT_FALSE(isDecimalDigit(U'a'));
  EXPECT_FALSE(isDecimalDigit(U'\u4E00'));  // 一
  // The character right after full-width nine (U+FF19), which catches a digit range that runs one
  // too far.
  EXPECT_FALSE(isDecimalDigit(U'\uFF1A'));
}

TEST(Resolve, Table) {
  struct Case {
    const char* text;
    bool mentions;
    const char* prefix;
    const char* canonical;  // nullptr: nothing resolves
    const char* args;
  } cases[] = {
      {"禁言", false, "", "禁言", ""},
      {"禁言123456 10", false, "", "禁言", "123456 10"},
      {"禁言+123456 10", false, "", "禁言", "123456 10"},
      {"禁言#123456 10", false, "", "禁言", "123456 10"},
      {"禁言＋123456", false, "", "禁言", "123456"},
      {"禁言＃123456", false, "", "禁言", "123456"},
      {"禁言 +#123456", false, "", "禁言", "123456"},
      {"禁言是不对的", false, "", nullptr, ""},
      {"禁言 是不对的", false, "", nullptr, ""},
      {"禁言 是不对的", true, "", "禁言", "是不对的"},
      {"禁言　123", false, "", "禁言", "123"},  // ideographic space
      {"禁言１２３", false, "", "禁言", "１２３"},
      {"禁言 ", false, "", "禁言", ""},
      {"禁言列表", false, "", "禁言列表", ""},
      {"加禁言词笨蛋", false, "", "加禁言词", "笨蛋"},
      {"加禁言词", false, "", "加禁言词", ""},
      {"设置被邀同意", false, "", "设置被邀", "同意"},
      {"设置被邀 同意", false, "", "设置被邀", "同意"},
      {"设置被邀拒绝理由+不认识", false, "", "设置被邀", "拒绝理由+不认识"},
      {"设置被邀拒绝理由+   ", false, "", nullptr, ""},
      {"设置被邀好的", false, "", nullptr, ""},
      {"精确问你好#答你也好", false, "", "精确问", "你好#答你也好"},
      {"精确问你好", false, "", nullptr, ""},
      {"精确问 你好答", false, "", nullptr, ""},
      {"群管菜单", false, "", nullptr, ""},  // an enabled menu's name
      {"/禁言 123456", false, "/", "禁言", "123456"},
      {"禁言 123456", false, "/", nullptr, ""},
      {"/ 禁言 123456", false, "/", "禁言", "123456"},
      {"", false, "", nullptr, ""},
      {"  ", false, "", nullptr, ""},
  };
  // Only this word is a menu, so 群管菜单 resolves to nothing here although kCommands holds a command
  // of that name.
  const std::vector<std::string> menus = {"群管菜单"};
  for (const auto& c : cases) {
    auto r = resolveAgainst(c.text, c.mentions, c.prefix, menus, kCommands);
    if (c.canonical == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when r holds a
      // value, so the dereference is sound.
      EXPECT_FALSE(r) << c.text << " resolved to " << r->Canonical;
      continue;
    }
    // An assertion rather than an expectation, because the lines below dereference r; a miss ends
    // the whole table here.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Canonical, c.canonical) << c.text;
    EXPECT_EQ(r->Arguments, c.args) << c.text;
  }
  // A switched-off command still resolves; the dispatcher swallows it.
  auto off = resolveAgainst("禁言列表", false, "", menus, kCommands);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  // Without the menu row the command of that name resolves.
  EXPECT_TRUE(resolveAgainst("群管菜单", false, "", {}, kCommands));
}

// Matching goes by the trigger alone: 闭嘴123 5 yields the canonical 禁言 with arguments 123 5, while
// the old word 禁言123 no longer resolves.
TEST(Resolve, RenamedTriggerKeepsCanonical) {
  std::vector<ConfiguredCommand> list = {cmd("禁言", "闭嘴")};
  auto r = resolveAgainst("闭嘴123 5", false, "", {}, list);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Canonical, "禁言");
  EXPECT_EQ(r->Trigger, "闭嘴");
  EXPECT_EQ(r->Arguments, "123 5");
  EXPECT_FALSE(resolveAgainst("禁言123", false, "", {}, list));
}

TEST(Boundary, Core) {
  EXPECT_TRUE(validCommandBoundary("签到", "签到", false));
  // The trigger has to stand at the start of the text; finding it further in does not count.
  EXPECT_FALSE(validCommandBoundary("查签到", "签到", false));
  EXPECT_FALSE(validCommandBoundary("签到了", "签到", false));
  EXPECT_TRUE(validCommandBoundary("签到 ", "签到", false));
  EXPECT_TRUE(validCommandBoundary("签到 ＃1", "签到", false));
  // The same shape as a refused blank-plus-word text, let through only because the message carries
  // a mention.
  EXPECT_TRUE(validCommandBoundary("签到 x", "签到", true));
  // The byte 0xFF never occurs in valid UTF-8; it must be refused as a follower, not skipped or
  // taken for the end of the text.
  EXPECT_FALSE(validCommandBoundary("签到\xff", "签到", false));  // invalid byte
}

// What resolving reads is kept between messages: each edit of the menus,
// the stored prefix or the commands shows in the next message. Every step
// resolves first, so a stale copy would answer.
class ResolveStoreTest : public plugin::testing::CommandFixture {};

TEST_F(ResolveStoreTest, FollowsEveryInputItReads) {
  using nlohmann::json;
  addCommand("签到", "打卡");
  auto resolves = [&](std::string_view text) { return resolveConfiguredCommand(*m_, text).has_value(); };
  // A failed assertion inside this lambda leaves only the lambda, but still marks the test as
  // failed.
  auto setMenus = [&](json on) {
    ASSERT_TRUE(store_->UpdateItems("menu-management", [&](json& v) {
      v["enabled"] = on;
      return true;
    }));
  };
  struct Step {
    const char* name;
    std::function<void()> edit;
    const char* resolved;  // the one text of 打卡, /打卡, #打卡 that resolves; null: none
  };
  // The steps build on each other and cannot be reordered: each starts from the store the previous
  // one left. The menu, for instance, must be deleted before the prefix steps, or it would go on
  // hiding the command.
  const std::vector<Step> steps = {
      {"a menu of the same word",
       [&] {
         addRow("menu-management", {{"command", "打卡"}, {"enabled", true}});
       },
       nullptr},
      {"the menu switched off", [&] { setMenus(false); }, "打卡"},
      {"the menu switched on", [&] { setMenus(true); }, nullptr},
      {"the menu deleted",
       [&] { ASSERT_TRUE(store_->DeleteItems("menu-management", [](const datastore::Item&) { return true; })); },
       "打卡"},
      {"a prefix stored",
       [&] {
         ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
       },
       "/打卡"},
      {"the prefix changed",
       [&] {
         ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "#"}}));
       },
       "#打卡"},
      {"the prefix removed", [&] { ASSERT_TRUE(store_->DeleteSettingsExact("command-runtime")); }, "打卡"},
      {"the command renamed",
       [&] {
         ASSERT_TRUE(store_->UpdateItems("command-customization", [](json& v) {
           v["custom_command"] = "签";
           return true;
         }));
       },
       nullptr},
  };
  for (const auto& s : steps) {
    // Resolving before the edit fills whatever is kept between messages; without it the lookups
    // after the edit could read the store afresh and prove nothing.
    for (const char* text : {"打卡", "/打卡", "#打卡"}) (void)resolves(text);
    s.edit();
    for (const char* text : {"打卡", "/打卡", "#打卡"}) {
      // Demands an exact match for all three texts, so a step fails both when the expected text is
      // missed and when another still resolves.
      EXPECT_EQ(resolves(text), s.resolved != nullptr && std::string_view(text) == s.resolved) << s.name << " " << text;
    }
  }
  // The rename step expects none of the three texts, which losing the command would also satisfy;
  // the new word shows it is still there.
  EXPECT_TRUE(resolves("签"));
}

}  // namespace
}  // namespace plugin::services
