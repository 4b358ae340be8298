/*
 * Checks the rendered mail page from outside, by searching its text. One test looks for the fixed
 * parts and their order; the other cuts out the content box and compares it with the expected
 * escaped notice. The helpers repeat pieces of the page's markup, so a change to the template
 * around the content box has to be made here as well.
 */
#include "suite/join_email.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace suite {
namespace {

// The text of the content box between its opening tag line and the note.
std::string contentSlot(const std::string& page) {
  const std::string open = "word-break:break-all;overflow-wrap:break-word;\">\n";
  const size_t start = page.find(open);
  const size_t end = page.find("\n<br><br>\n温馨提示：");
  // This text equals no expected value in the table, so a changed page layout fails the
  // comparison, even in the case of the empty notice.
  if (start == std::string::npos || end == std::string::npos || end < start) return "<missing>";
  return page.substr(start + open.size(), end - start - open.size());
}

// Counts matches that do not overlap. The part must not be empty, or the search position would
// never advance.
size_t count(const std::string& s, std::string_view part) {
  size_t n = 0;
  for (size_t pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + part.size())) ++n;
  return n;
}

TEST(JoinEmail, PageParts) {
  const std::string page = RenderJoinEmailHTML("hello");
  // Searching backwards from position 0 can match only at the very start of the page.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(page.find("<title>Quorlin群管通知</title>"), std::string::npos);
  EXPECT_NE(page.find("max-width:680px"), std::string::npos);
  EXPECT_NE(page.find("height:66px"), std::string::npos);
  EXPECT_EQ(count(page, "{{CONTENT}}"), 0u);
  // In order: header band, content, note, footer lines.
  const size_t band = page.find(">Quorlin群管通知</div>");
  const size_t content = page.find("hello");
  const size_t note = page.find("温馨提示：本邮件由Quorlin群管根据已配置的群事件自动发送，请确认通知内容和群聊信息后再进行相关操作。");
  const size_t foot1 = page.find("☉ 系统邮件由Quorlin群管自动发送");
  const size_t foot2 = page.find("☉ 如果这不是您预期收到的通知，请忽略或删除此邮件");
  // This one check is enough for all five positions: npos is the largest value, so an earlier part
  // that is missing breaks the chain of comparisons below.
  ASSERT_NE(foot2, std::string::npos);
  EXPECT_LT(band, content);
  EXPECT_LT(content, note);
  EXPECT_LT(note, foot1);
  EXPECT_LT(foot1, foot2);
}

TEST(JoinEmail, ContentSlot) {
  struct Case {
    const char* name;
    std::string notice;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"marker", "第一行【换行】第二行", "第一行<br>第二行"},
      {"crlf", "第一行\r\n第二行", "第一行<br>第二行"},
      {"lone cr", "第一行\r第二行\n第三行", "第一行<br>第二行<br>第三行"},
      {"escaped", "<b>\"阿&猫'</b>", "&lt;b&gt;&#34;阿&amp;猫&#39;&lt;/b&gt;"},
      {"entities stay text", "&lt;【换行】", "&amp;lt;<br>"},
      {"empty", "", ""},
      {"placeholder in notice", "x{{CONTENT}}y", "x{{CONTENT}}y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = RenderJoinEmailHTML(c.notice);
    EXPECT_EQ(contentSlot(page), c.want);
    EXPECT_EQ(count(page, "<b>"), 0u);
  }
  // The page's own placeholder is gone and the one from the notice remains, hence one and not zero
  // or two.
  EXPECT_EQ(count(RenderJoinEmailHTML("{{CONTENT}}"), "{{CONTENT}}"), 1u);
}

}  // namespace
}  // namespace suite
