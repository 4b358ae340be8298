#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace app {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Set before the watcher wakes its own thread to end it.
std::atomic<bool> g_quit{false};

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> on_signal) {
  g_quit.store(false);
  thread_ = std::thread([on_signal = std::move(on_signal)] {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_quit.load()) return;
      // Later signals during the shutdown land here too and change nothing.
      on_signal();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  g_quit.store(true);
  // Wake the sigwait with a signal aimed at that thread alone.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace app
