// libFuzzer target for the console's request-target, range and date parsers.
// Built by the fuzz build (make fuzz); every test run replays
// tests/fuzz/console_parsers.
// Input: the first byte picks the body size, the rest is split at the first
// newline into a request target and a Range header.
// Checks: no crash; accepted targets hold no dot segment and no NUL; ranges
// stay inside the body and never add up to more than it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webadmin/content.h"
#include "webadmin/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t body = static_cast<uint64_t>(data[0]) * 37;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = text.find('\n');
  const std::string_view target = text.substr(0, nl);
  const std::string_view range = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  webadmin::Target t = webadmin::ParseTarget(target);
  if (t.verdict == webadmin::Target::Verdict::Ok) {
    if (t.path.empty() || t.path[0] != '/') std::abort();
    for (const auto& s : t.segments) {
      if (s == "." || s == ".." || s.find('\0') != std::string::npos) std::abort();
    }
  }
  (void)webadmin::CleanPath(target);
  (void)webadmin::ParseHTTPDate(range);

  webadmin::RangeSpec r = webadmin::ParseRange(range, body);
  uint64_t total = 0;
  for (const auto& b : r.ranges) {
    if (b.length == 0 || b.start + b.length > body) std::abort();
    total += b.length;
  }
  if (r.kind == webadmin::RangeSpec::Kind::Ranges && (r.ranges.empty() || total > body)) std::abort();
  return 0;
}
