#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/fd_limit.h"
#include "app/signals.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // Before anything can start a thread, so that every thread inherits it.
  app::blockStopSignals();
  app::raiseOpenFileLimit();
  // A write past the file size limit fails with EFBIG and is reported like
  // any failed save, instead of killing the process with its unsaved work.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return app::runProgram(argc > 0 ? argv[0] : "zever-udizavaver", args);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "启动失败：" << e.what() << "\n";
  } catch (...) {
    std::fflush(stdout);
    std::cerr << "启动失败：未知异常\n";
  }
  std::cerr.flush();
  std::_Exit(1);
}
