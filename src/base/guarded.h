// The panic guard: every thread body, job and callback runs under RunGuarded,
// so an exception is logged with the task's name and counted, never ends the
// process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace base {

// Runs fn; an exception is caught, logged at error level as "后台任务异常"
// with attributes "task" and "panic", and counted. Returns false when fn threw.
bool RunGuarded(std::string_view name, const std::function<void()>& fn, Logger* log);

// Runs fn under RunGuarded until it returns without throwing: a long-lived
// loop whose body threw is logged, counted and entered again after a short
// pause. Only fn's own return (a stop) ends it.
void RunGuardedLoop(std::string_view name, const std::function<void()>& fn, Logger* log);

// Number of exceptions caught by RunGuarded since start (for the dashboard).
uint64_t GuardedPanicCount();

// The calling thread's stack as text, one frame a line, for the record of a
// caught exception. Empty when it cannot be read.
std::string CurrentStackText();

}  // namespace base
