// The process entry: command line, start-up, main loop and orderly shutdown.
#pragma once

#include <string>
#include <vector>

namespace app {

// Runs the program with the arguments after the program name and returns the
// exit code. A start-up failure does not return: it ends the process with
// code 1 after writing "启动失败：<error>" to standard error. The caller must
// have blocked SIGINT and SIGTERM (blockStopSignals) before any thread started.
int runProgram(const std::string& program_name, const std::vector<std::string>& args);

}  // namespace app
