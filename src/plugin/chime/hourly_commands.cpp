// The hourly chime's group commands (切换报时文字, 设置休息小时), the link of
// the built-in chime clips, and the clock helpers the chime files share.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/chime/links.h"
#include "plugin/chime/local.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "sdk/client.h"
#include "sdk/event.h"

namespace plugin::chime {
namespace {

using nlohmann::json;

constexpr std::string_view kRestHoursUsage = "格式：设置休息小时+12-13-14-，或设置休息小时+关闭";
constexpr std::string_view kPublicURLEnv = "ZEVER_UDIZAVAVER_PUBLIC_URL";

std::tm localParts(base::SystemTime t) { return base::LocalTime(t); }

// Space, comma, hyphen-minus, semicolon and their full-width forms.
bool restHourSeparator(std::string_view s, size_t i, size_t* width) {
  // The wide forms take more than one byte, so a match reports its byte length through width and
  // the caller skips the whole character.
  static constexpr std::string_view kWide[] = {"，", "－", "；"};
  const char c = s[i];
  if (c == ' ' || c == ',' || c == '-' || c == ';') {
    *width = 1;
    return true;
  }
  for (std::string_view w : kWide) {
    if (s.substr(i).starts_with(w)) {
      *width = w.size();
      return true;
    }
  }
  return false;
}

}  // namespace

int localHour(base::SystemTime t) { return localParts(t).tm_hour; }
int localMinute(base::SystemTime t) { return localParts(t).tm_min; }

// The text serves as a key: runHourly and runHourlyBot compare it as a plain string to tell
// whether an hour is done. tm_year counts from 1900 and tm_mon from 0, so year 124, month 0, day
// 5, hour 7 gives "2024-01-05 07".
std::string hourlyHourText(base::SystemTime t) {
  const std::tm p = localParts(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour);
}

bool failedBeforeWrite(const base::Error& err) {
  // The client marks the errors it raised before the frame was written.
  return err.As<sdk::NotSentError>() != nullptr;
}

base::Result<std::vector<std::string>> parseRestHours(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("+")) s.remove_prefix(1);
  s = base::TrimSpace(s);
  if (s.empty()) return base::Fail(std::string(kRestHoursUsage), base::ErrorKind::InvalidArgument);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Cuts at separators and drops empty pieces, so a trailing or doubled separator does no harm.
  // "+08，9-9-" gives the pieces 08, 9 and 9, and in the end the hours "8" and "9".
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    if (restHourSeparator(s, i, &width)) {
      if (i > start) pieces.push_back(s.substr(start, i - start));
      i += width;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  std::set<int> hours;
  for (std::string_view piece : pieces) {
    std::string_view digits = piece;
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    while (ok && digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    int v = 0;
    // Leading zeros are gone by now, so "007" counts as one digit. Converting at most two digits
    // keeps v under 100, and input of any length cannot overflow it.
    if (ok && digits.size() <= 2) {
      for (char c : digits) v = v * 10 + (c - '0');
    }
    if (!ok || digits.size() > 2 || v > 23) {
      return base::Fail("休息小时只能填写 0 到 23，例如：12-13-14-", base::ErrorKind::InvalidArgument);
    }
    hours.insert(v);
  }
  // Reached when the text holds nothing but separators, such as "-".
  if (hours.empty()) return base::Fail("请至少填写一个休息小时", base::ErrorKind::InvalidArgument);
  // The set of int orders the hours by number, 9 before 10, where strings would sort the other
  // way. The output is unpadded because runHourlyBot looks up std::to_string(hour) in this list.
  std::vector<std::string> out;
  for (int h : hours) out.push_back(std::to_string(h));
  return out;
}

base::Result<std::string> builtInHourlyVoiceResource(int hour, const std::vector<std::string>& candidates) {
  std::string base_url;
  // Only the first candidate is looked at; when it is blank after trimming, the environment
  // variable takes its place.
  if (!candidates.empty()) base_url = std::string(base::TrimSpace(candidates.front()));
  if (base_url.empty()) {
    const char* env = std::getenv(std::string(kPublicURLEnv).c_str());
    if (env) base_url = std::string(base::TrimSpace(env));
  }
  while (base_url.ends_with("/")) base_url.pop_back();
  const auto refuse = [] {
    return base::Fail("请先在网页“语音报时”填写插件公网地址（例如 https://qun.example.com:18082）",
                      base::ErrorKind::InvalidArgument);
  };
  // The slashes were stripped before this search, so an address that is a bare scheme has lost its
  // "://" and is refused here.
  const size_t sep = base_url.find("://");
  if (sep == std::string::npos) return refuse();
  const std::string scheme = base::AsciiLower(std::string_view(base_url).substr(0, sep));
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view authority = std::string_view(base_url).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last '@' and is skipped, so it cannot pass for a host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // A bracketed IPv6 host is kept up to its ']', since its colons do not start a port. Without
    // the closing bracket the host becomes empty and is refused below.
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  for (char c : base_url) {
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  }
  if (host.empty() || hour < 0 || hour > 23) return refuse();
  // Only the scheme is lowered; the rest stays as typed. Hour 7 ends in "07.mp3".
  return fmt::format("{}{}/api/public/hourly-voice/{:02d}.mp3", scheme, base_url.substr(sep), hour);
}

// Returns true once the word is one of its two, even if the arguments were refused or the settings
// could not be saved, because the user has had a reply by then.
bool handleHourlyRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c == "切换报时文字") {
    if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
      services::reply(m, ctx, "格式：切换报时文字", ev);
      return true;
    }
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kHourlyModule,
                                                     [](json& o) { o["mode"] = "text"; });
    if (!st) {
      services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
    } else {
      services::replyCommand(m, ctx, c, "整点报时已切换为文字模式", {}, ev);
    }
    return true;
  }
  if (c != "设置休息小时") return false;
  std::vector<std::string> hours;
  std::string done;
  // Here hours stays empty, and the update below replaces rest_hours with an empty list.
  if (base::TrimSpace(cmd.Arguments) == "关闭") {
    done = "整点报时休息时段已关闭";
  } else {
    auto parsed = parseRestHours(cmd.Arguments);
    if (!parsed) {
      services::reply(m, ctx, parsed.error().message(), ev);
      return true;
    }
    hours = std::move(*parsed);
    done = "整点报时休息小时已更新：" + base::Join(hours, "、");
  }
  auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kHourlyModule,
                                                   [&](json& o) { o["rest_hours"] = hours; });
  if (!st) {
    services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
  } else {
    services::replyCommand(m, ctx, c, done, {}, ev);
  }
  return true;
}

}  // namespace plugin::chime
