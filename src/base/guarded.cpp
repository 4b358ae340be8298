#include "base/guarded.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/time.h"

namespace base {

namespace {

std::atomic<uint64_t> g_panics{0};

// Where a task has no logger of its own the record still reaches standard
// output in the process's line format. Never destroyed: timer and context
// callbacks may still run while static objects go away at exit.
Logger& fallbackLogger() {
  static Logger* logger = new Logger(LogLevel::Info);
  return *logger;
}

}  // namespace

bool RunGuarded(std::string_view name, const std::function<void()>& fn, Logger* log) {
  std::string what;
  try {
    if (fn) fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  g_panics.fetch_add(1, std::memory_order_relaxed);
  try {
    Logger& l = log != nullptr ? *log : fallbackLogger();
    l.Error("后台任务异常", {LogAttr("task", name), LogAttr("panic", what)});
  } catch (...) {
    // Nothing left to report with; the count above still shows it.
  }
  return false;
}

void RunGuardedLoop(std::string_view name, const std::function<void()>& fn, Logger* log) {
  // The pause keeps a body that throws at once from spinning.
  while (!RunGuarded(name, fn, log)) Sleep(std::chrono::milliseconds(100));
}

uint64_t GuardedPanicCount() { return g_panics.load(std::memory_order_relaxed); }

std::string CurrentStackText() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names[i];
  }
  std::free(names);
  return out;
}

}  // namespace base
