// Who the program is: the version line, the first-run banner, the exit log
// line and the framework's "auth" frame all use these.
#pragma once

#include <string_view>

namespace app {

inline constexpr std::string_view kProductName = "Quorlin群管";
inline constexpr std::string_view kVersion = "1.01";
inline constexpr std::string_view kAuthor = "Hobrenvale";

}  // namespace app
