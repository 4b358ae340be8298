// The ping tools: a typed target is normalised, resolved under a deadline,
// checked against the address guard (no host-local, private or reserved
// address is ever dialled) and probed with one TCP connection per port.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "plugin/services/address_guard.h"

namespace plugin::tools {

struct webmasterProbeResult {
  std::string Target;                  // host:port, or [host]:port
  std::vector<std::string> Addresses;  // first four allowed addresses
  std::chrono::nanoseconds DNS{0};
  std::chrono::nanoseconds TCP{0};
  bool Reachable = false;
  std::string Error;
};

// The typed argument as a probe target (the text itself, leading "+"/"＋" and
// blanks removed); an error when it is not an http(s) target we may probe.
base::Result<std::string> normalizeWebmasterTarget(std::string_view text);
// Resolves and probes; super probes 80, 443 and 3001 when the target names
// no port. Nothing outlives ctx's deadline.
std::vector<webmasterProbeResult> probeWebmasterTarget(const base::ContextPtr& ctx, std::string_view target,
                                                       bool super, base::Logger* log = nullptr);
// The reply: "<word> 结果", addresses, DNS time, one line per port, errors.
std::string formatWebmasterProbe(std::string_view word, const std::vector<webmasterProbeResult>& results);
// The probe time-out from timeout_seconds: whole seconds, 15 when not
// positive, at most 60.
std::chrono::seconds webmasterTimeout(double timeout_seconds);

}  // namespace plugin::tools
