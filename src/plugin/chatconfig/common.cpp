#include "plugin/chatconfig/common.h"

#include "base/text.h"
#include "plugin/dispatch/reply.h"

namespace plugin::chatconfig::internal {

std::string withoutMarkers(std::string_view text) {
  std::string out = base::ReplaceAll(text, "\xEF\x80\x80", "");
  return base::ReplaceAll(out, "\xEF\x80\x81", "");
}

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) return std::nullopt;
    if (__builtin_sub_overflow(value, int64_t{digit}, &value)) return std::nullopt;  // negatives reach INT64_MIN
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

void commandActionReply(Manager& m, const base::ContextPtr& ctx, std::string_view key, const base::Status& err,
                        std::string_view default_text, const sdk::Event& ev, const dispatch::TemplateValues& values) {
  if (!err) {
    dispatch::reply(m, ctx, "操作失败：" + err.error().message(), ev);
    return;
  }
  dispatch::replyCommand(m, ctx, key, default_text, values, ev);
}

std::string moderationActionWord(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  auto has = [&w](std::string_view part) { return w.find(part) != std::string::npos; };
  if (has("踢") || w == "kick") return "kick";
  if ((has("撤回") && has("禁言")) || (has("recall") && has("mute"))) return "recall_mute";
  if (has("禁言") || w == "mute") return "mute";
  if (has("撤回") || w == "recall") return "recall";
  if (has("警告") || w == "warn") return "warn";
  return "";
}

}  // namespace plugin::chatconfig::internal
