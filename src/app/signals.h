// Interrupt and terminate signals as the program's stop request. The signals
// are blocked in every thread and taken with sigwait on one thread of their
// own, so no handler ever runs inside arbitrary code.
#pragma once

#include <functional>
#include <thread>

namespace app {

// Blocks SIGINT and SIGTERM in the calling thread. Call first in main, before
// any thread starts, so that every thread inherits the mask.
void blockStopSignals();

// Calls on_signal (from its own thread) for every SIGINT or SIGTERM until it
// is destroyed. on_signal must be safe to call more than once.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::thread thread_;
};

}  // namespace app
