// Helpers of the runtime routes (services, accounts, plugin home), shared
// with their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace webadmin {

// A QQ number as the console accepts one: 5 to 10 ASCII digits, no leading 0.
bool ValidQQ(std::string_view s);

// The WebSocket address of a stored service row's values: a valid host with
// a port of 1-65535 (a whole or floating number; text does not count), else
// a ws/wss ws_url without user information. Errors: "框架端口必须在 1-65535
// 之间", "框架地址或端口尚未正确配置".
base::Result<std::string> ServiceEndpoint(const nlohmann::json& values);

// Splits on blanks, commas, semicolons and line breaks, trims, drops empty
// pieces and later repeats. False when a piece is not a valid QQ number.
bool SplitQQList(std::string_view text, std::vector<std::string>& out);

}  // namespace webadmin
