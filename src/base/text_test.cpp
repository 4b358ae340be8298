/*
 * Checks the text helpers against tables of input and expected output, with most of the weight on
 * malformed UTF-8, Unicode spaces, case pairs and range edges. The cases are independent and share
 * no fixture, so a new one can be added as a table row.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, SanitizeReplacesEachInvalidByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},             // truncated 3-byte sequence
      {"\xc0\xaf", "\uFFFD\uFFFD"},             // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},   // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // emoji kept
      {"x\x80", "x\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SanitizeUTF8(in), want) << in;
    // The table doubles as a validity test: a string is valid exactly when sanitizing leaves it
    // unchanged, so a row needs no separate flag.
    EXPECT_EQ(IsValidUTF8(in), in == want) << in;
    EXPECT_TRUE(IsValidUTF8(SanitizeUTF8(in)));
  }
}

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u3000管理\u3000", "管理"},
      {"\u00A0\u2003x\u200A\u2028\u2029\u202F\u205F\u0085\u1680", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"x\xe3\x80", "x\xe3\x80"},  // a truncated U+3000 is not a space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(TextTest, LowerCaseAndFold) {
  const std::pair<std::string, std::string> lower[] = {
      {"Hello WORLD", "hello world"},
      {"ÀÉÎÕÜ×Þ", "àéîõü×þ"},
      {"ĀĂĲŁŊŸŹŽ", "āăĳłŋÿźž"},
      {"İ", "i"},
      {"ΑΒΓΣΩΆΈΏ", "αβγσωάέώ"},
      {"ЁЖЯЀ", "ёжяѐ"},
      {"ѢӀӁ", "ѣӏӂ"},
      {"ＡＢＺ", "ａｂｚ"},
      {"中文ß", "中文ß"},
      {"A\xffZ", "a\uFFFDz"},
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(ToLower(in), want) << in;

  struct FoldCase {
    const char* a;
    const char* b;
    bool equal;
  };
  const FoldCase folds[] = {
      {"Go", "GO", true},        {"ΣΊΣΥΦΟΣ", "σίσυφος", true}, {"σ", "ς", true},
      {"ſ", "S", true},          {"K", "\u212A", true},        {"ＡＢ", "ａｂ", true},
      {"Привет", "пРИВЕТ", true}, {"İ", "i", false},            {"abc", "abd", false},
      {"ab", "abc", false},      {"é", "e", false},
  };
  for (const auto& c : folds) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  // The two bytes of the accented letter lie outside A to Z and stay as they are, where ToLower
  // would change them.
  EXPECT_EQ(AsciiLower("ÀBC"), "Àbc");
}

TEST(TextTest, RunesFieldsAndSplit) {
  // The literal is split after \xff because a following "b" would be read as another digit of the
  // hex escape. The bad byte counts as one, which makes four.
  EXPECT_EQ(RuneCount("a中\xff" "b"), 4u);
  EXPECT_EQ(TruncateRunes("群管机器人", 2), "群管");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(DecodeUTF8("a\xff中"), (std::u32string{U'a', 0xFFFD, U'中'}));
  std::string s;
  AppendUTF8(s, 0x1F600);
  AppendUTF8(s, 0xD800);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\uFFFD");

  EXPECT_EQ(Fields(" a\u3000b\t\tc "), (std::vector<std::string_view>{"a", "b", "c"}));
  // Fields gives nothing for blank input, whereas Split below gives one empty part for an empty
  // string.
  EXPECT_TRUE(Fields(" \u3000 ").empty());
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a中", ""), (std::vector<std::string>{"a", "中"}));
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "+"), "a+b+c");
  EXPECT_EQ(ReplaceAll("ab", "", "."), ".a.b.");
  // The length is passed explicitly because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(TextTest, HexDigitValueAtTheEdgesOfEachRange) {
  // The rejected characters '/', ':', '@', 'G', '`' and 'g' are the direct neighbours of the three
  // accepted ranges, so a bound off by one fails here.
  struct Case {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) {
    // Prints the code as a number, since NUL and 0xFF would be unreadable in a failure message.
    EXPECT_EQ(HexDigitValue(c.c), c.value) << int(static_cast<unsigned char>(c.c));
    EXPECT_EQ(IsHexDigit(c.c), c.value >= 0) << int(static_cast<unsigned char>(c.c));
  }
}

}  // namespace
}  // namespace base
