/*
 * Turns a notice into a complete HTML mail page. The notice first has its line breaks brought to
 * one form, is then escaped byte by byte into content, and is last spliced into the fixed page
 * where the placeholder stands. Escaping comes before splicing, so the page's own markup is left
 * alone.
 */
#include "suite/join_email.h"

#include "base/text.h"

namespace suite {
namespace {

// Must match the text in kPage exactly, because the page is split around it.
constexpr std::string_view kPlaceholder = "{{CONTENT}}";

constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quorlin群管通知</title>
</head>
<body style="margin:0;padding:24px 12px;background-color:#f2f3f5;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif;">
<div style="max-width:680px;margin:0 auto;background-color:#ffffff;border-radius:12px;box-shadow:0 4px 18px rgba(0,0,0,0.08);overflow:hidden;">
<div style="height:66px;line-height:66px;text-align:center;background:linear-gradient(90deg,#14b8a6,#ec4899);color:#ffffff;font-size:20px;font-weight:bold;">Quorlin群管通知</div>
<div style="padding:24px;">
<div style="background-color:#f8fafc;border-radius:8px;padding:16px 18px;font-size:14px;line-height:1.8;color:#333333;word-break:break-all;overflow-wrap:break-word;">
{{CONTENT}}
<br><br>
温馨提示：本邮件由Quorlin群管根据已配置的群事件自动发送，请确认通知内容和群聊信息后再进行相关操作。
</div>
</div>
<div style="margin:0 24px 24px;padding:14px 0;border-top:1px dashed #d0d4da;border-bottom:1px dashed #d0d4da;text-align:center;font-size:12px;line-height:1.8;color:#8a9099;">
<div>☉ 系统邮件由Quorlin群管自动发送</div>
<div>☉ 如果这不是您预期收到的通知，请忽略或删除此邮件</div>
</div>
</div>
</body>
</html>
)";

}  // namespace

std::string RenderJoinEmailHTML(std::string_view notice) {
  std::string text = base::ReplaceAll(notice, "【换行】", "\n");
  // CRLF has to go before the lone CR: otherwise "a\r\nb" would become two line feeds and show as
  // two breaks instead of one.
  text = base::ReplaceAll(text, "\r\n", "\n");
  text = base::ReplaceAll(text, "\r", "\n");

  std::string content;
  // The extra eighth is only room for escapes; the string still grows if they need more.
  content.reserve(text.size() + text.size() / 8);
  // A single pass, so the ampersand of an added entity is not escaped again. Bytes of multi-byte
  // UTF-8 characters are all above the ASCII range and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': content += "&amp;"; break;
      case '\'': content += "&#39;"; break;
      case '<': content += "&lt;"; break;
      case '>': content += "&gt;"; break;
      case '"': content += "&#34;"; break;
      case '\n': content += "<br>"; break;
      default: content.push_back(c);
    }
  }

  // The page has exactly one placeholder and is filled once: a placeholder
  // inside the notice stays text.
  const size_t at = kPage.find(kPlaceholder);
  std::string page;
  page.reserve(kPage.size() + content.size());
  page.append(kPage.substr(0, at));
  page.append(content);
  page.append(kPage.substr(at + kPlaceholder.size()));
  return page;
}

}  // namespace suite
