/*
 * Pins the line grammar, the length limit and the decoder with literal inputs, and checks that the
 * three embedded texts are present in the expected encoding. The decoder cases are pairs of input
 * and full result, so a change in the order of its passes shows up there.
 */
#include "suite/default_text.h"

#include <string>

#include <gtest/gtest.h>

namespace suite {
namespace {

using Kind = DefaultTextLine::Kind;

TEST(DefaultText, Grammar) {
  const std::string text =
      "; comment\n"
      "# another\n"
      "[ 开启群管 ]\r\n"
      "  新指令 = a=b \n"
      "ignored line\n"
      "\u3000[]\u3000\n"
      "[x]\n"
      ";inside=section\n"
      "=empty key\n";
  // Nine lines give five entries: the three comment lines and "ignored line", which has no "=",
  // are skipped.
  auto lines = ParseDefaultText(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, Kind::Header);
  EXPECT_EQ(lines[0].name, "开启群管");
  EXPECT_EQ(lines[1].kind, Kind::Key);
  EXPECT_EQ(lines[1].name, "新指令");
  EXPECT_EQ(lines[1].value, " a=b");  // after the first "=", line already trimmed
  EXPECT_EQ(lines[2].kind, Kind::Header);
  // A header with nothing inside is still reported; dropping such sections is left to the callers.
  EXPECT_EQ(lines[2].name, "");
  EXPECT_EQ(lines[3].name, "x");
  EXPECT_EQ(lines[4].kind, Kind::Key);
  EXPECT_EQ(lines[4].name, "");
  EXPECT_EQ(lines[4].value, "empty key");
}

TEST(DefaultText, OverlongLineEndsReading) {
  std::string text = "[a]\nk=1\n";
  // Two bytes over the limit, so reading stops here and the "[b]" after it is lost too.
  text += "k=" + std::string(kDefaultTextMaxLine, 'x') + "\n";
  text += "[b]\n";
  auto lines = ParseDefaultText(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].value, "1");

  // A line at the limit is still read.
  std::string at_limit = "[a]\nk=" + std::string(kDefaultTextMaxLine - 2, 'y');
  // "k=" plus the limit less two is exactly the limit, and the last line needs no LF.
  ASSERT_EQ(ParseDefaultText(at_limit).size(), 2u);
}

TEST(DefaultText, Decoder) {
  const std::pair<std::string, std::string> cases[] = {
      {"&#91;群主&#93;", "[群主]"},
      {"&#88;&#88;&#88;&#88;群管菜单&#88;&#88;&#88;&#88;", "====群管菜单===="},
      {"&#90;u27A4入群开关", "\u27A4入群开关"},
      {"&#89;", "|"},
      {"a【换行】", "a"},
      {"a  \t【换行】b", "a\nb"},
      {"  【换行】a【换行】【换行】", "a"},
      {"\\u27a", "\\u27a"},
      {"\\u27ag", "\\u27ag"},
      {"\\uD800x", "\uFFFDx"},
      {"\\u0041\\u00e9", "A\u00e9"},
      {"\\u27A40", "\u27A40"},
      {"&amp;lt;", "&lt;"},
      {"&lt;b&gt; &quot;q&quot; &#x41;&#66", "<b> \"q\" AB"},
      {"&unknown; & &#;", "&unknown; & &#;"},
      {"&#0;&#xD800;&#128;&#99999999999;", "\uFFFD\uFFFD\u20AC\uFFFD"},
      // The program's own escapes come first: "&#90;" is a backslash, not "Z".
      {"&#90;&#90;", "\\\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeLegacyMenuResponse(in), want) << in;
}

TEST(DefaultText, EmbeddedTextsPresent) {
  for (auto text : {DefaultCommandsText(), DefaultPromptsText(), DefaultMenusText()}) {
    ASSERT_FALSE(text.empty());
    // A byte-order mark would stick to the first line and keep a header there from being
    // recognised.
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
  }
}

}  // namespace
}  // namespace suite
