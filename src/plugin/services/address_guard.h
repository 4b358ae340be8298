// The address guard of every address the bot dials for a member's input (the
// ping tools, picture downloads): no host-local, private or reserved address
// is ever dialled.
#pragma once

#include <string_view>

#include "base/log.h"

namespace plugin::services {

inline constexpr std::string_view kWebmasterRefused = "安全策略已拒绝本机、内网或保留地址";
// Set to "1" only by tests: loopback addresses pass the guard.
inline constexpr const char* kAllowLoopbackEnv = "ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK";

// Whether an IP address (text form) may be probed. log gets the warning when
// the test switch admits a loopback address.
bool webmasterAddressAllowed(std::string_view ip, base::Logger* log = nullptr);

}  // namespace plugin::services
