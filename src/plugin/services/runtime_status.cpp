/*
 * Builds the text answer to the runtime status command. The handler asks the framework for the
 * bot's record and samples the host, then passes both with the version and the manager's clock to
 * pure formatters. Those take numbers as loose text and fall back to a fixed wording or zero when
 * a value is unusable, so one bad field does not cost the whole report.
 */
#include "plugin/services/runtime_status.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "sdk/host_status.h"
#include "sdk/lists.h"

namespace plugin::services {
namespace {

// On failure out keeps its old value, so callers initialise it first.
bool parseInt(std::string_view text, int64_t& out) {
  auto v = base::ParseWholeText(text, {.trim = true, .plus = true});
  if (v) out = *v;
  return v.has_value();
}

template <class... A>
std::string cformat(const char* fmt, A... a) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, fmt, a...);
  // snprintf returns the length the full text would have had, so the count is capped at the 127
  // characters the buffer can hold; a negative result gives an empty string.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

std::string frameworkSystemName(std::string_view name) {
  name = base::TrimSpace(name);
  std::string lower = base::AsciiLower(name);
  if (lower == "linux") return "Linux";
  if (lower == "darwin") return "macOS";
  if (lower == "windows") return "Windows";
  if (name.empty()) return "未知";
  return std::string(name);
}

std::string formatRuntimeDuration(std::string_view online_time, base::SystemTime now) {
  int64_t v = 0;
  if (!parseInt(online_time, v) || v < 1) return "框架未提供";
  // Values this large are taken as milliseconds: 1700000000000 becomes 1700000000.
  if (v > 100'000'000'000) v /= 1000;
  int64_t secs = v;
  // From a billion up the value is a start time in Unix seconds and is subtracted from now; below
  // that it already is the elapsed time.
  if (v >= 1'000'000'000) secs = base::UnixSeconds(now) - v;
  // A start time ahead of the local clock shows as 0秒 rather than a negative duration.
  if (secs < 0) secs = 0;
  // 90061 seconds give 1天1小时1分1秒. Zero parts are dropped except the seconds, so 3600 gives 1小时0秒.
  int64_t days = secs / 86400, hours = secs % 86400 / 3600, minutes = secs % 3600 / 60, s = secs % 60;
  std::string out;
  if (days != 0) out += std::to_string(days) + "天";
  if (hours != 0) out += std::to_string(hours) + "小时";
  if (minutes != 0) out += std::to_string(minutes) + "分";
  out += std::to_string(s) + "秒";
  return out;
}

std::string formatGroupedInteger(std::string_view text) {
  int64_t v = 0;
  if (!parseInt(text, v)) v = 0;
  bool negative = v < 0;
  // Magnitude as unsigned so that the smallest value has a positive form.
  uint64_t mag = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string digits = std::to_string(mag);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one before index 1
    // and one before index 4, giving 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string formatRuntimeBytes(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = bytes < 0 ? 0 : double(bytes);
  int unit = 0;
  // Stops at TB, the last unit, so larger sizes just show a bigger number.
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  // Whole bytes and values from 100 up have no decimals: 1536 gives 1.5 KB, 153600 gives 150 KB.
  if (unit == 0 || v >= 100) return cformat("%.0f %s", v, kUnits[unit]);
  return cformat("%.1f %s", v, kUnits[unit]);
}

std::string formatRuntimeUsage(uint64_t used, uint64_t total) {
  if (total == 0) return "暂不可用";
  // Caps at the largest signed value, since a bigger count would turn negative in the conversion
  // and print as 0 B.
  auto clamp = [](uint64_t b) {
    return b > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(b);
  };
  return formatRuntimeBytes(clamp(used)) + " / " + formatRuntimeBytes(clamp(total)) +
         cformat(" (%.1f%%)", double(used) * 100.0 / double(total));
}

std::string formatRuntimeStatus(const sdk::Bot& bot, const sdk::RuntimeHostStatus& host,
                                std::string_view version, base::SystemTime now) {
  std::string nickname(base::TrimSpace(bot.Nickname));
  if (nickname.empty()) nickname = "未知";
  std::string_view status = base::TrimSpace(bot.Status);
  const char* state = status == "1" ? "在线" : status == "2" ? "登录中" : "离线";
  std::string out = "运行状态\n\n";
  out += "QQ昵称：" + nickname + "\n";
  out += "QQ账号：" + bot.SelfID + "\n";
  out += std::string("QQ状态：") + state + "\n";
  out += "框架信息：" + std::string(kFrameworkName) + "\n";
  out += "运行时长：" + formatRuntimeDuration(bot.OnlineTime, now) + "\n";
  out += "接收信息：" + formatGroupedInteger(bot.Received) + "\n";
  out += "发送信息：" + formatGroupedInteger(bot.Sent) + "\n";
  out += "插件信息：" + std::string(kProgramName) + " " + std::string(version) + "\n";
  out += "系统信息：" + frameworkSystemName(kBuildSystem) + "\n";
  out += "内存：" + formatRuntimeUsage(host.memory_used, host.memory_total) + "\n";
  out += "磁盘：" + formatRuntimeUsage(host.disk_used, host.disk_total);
  return out;
}

base::Result<std::string> runtimeStatus(Manager& m, const base::ContextPtr& ctx, std::string_view self_id) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  // Cancels the timeout context on each way out, including the early return on error.
  base::ScopeExit end_ctx(cancel);
  auto bot = m.sdk().BotInfo(call_ctx, self_id);
  if (!bot) return base::Fail(bot.error());
  sdk::RuntimeHostStatus host = sdk::CollectRuntimeHostStatus();
  return formatRuntimeStatus(*bot, host, m.version(), m.now());
}

void handleRuntimeStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  auto text = runtimeStatus(m, ctx, ev.SelfID);
  // A failure is answered too, with the error's message in place of the report.
  reply(m, ctx, text ? *text : "获取运行状态失败：" + text.error().message(), ev);
}

}  // namespace plugin::services
