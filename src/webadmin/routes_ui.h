// The operator's single-page console, compiled into the program.
#pragma once

#include <string_view>

#include "webadmin/http.h"

namespace webadmin {

// The version query of the page's style sheets and scripts: the program
// version and a digest of the embedded files, fixed at build time.
std::string_view ConsoleUIVersion();

// Answers every path that no other route takes: an embedded file by its bare
// name, else the page itself (with the base path put before its root-relative
// references). Only the embedded set is ever served.
void ServeConsoleUI(const Request& req, Response& resp, std::string_view admin_base_path);

}  // namespace webadmin
