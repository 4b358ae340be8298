// One thread that runs delayed work (recalls after N seconds, verification
// time-outs, context deadlines) instead of a sleeping thread per job.
// Thread-safe. Callbacks run under RunGuarded and must be short; long work is
// handed to a pool.
//
// The queue is due by the clock it is built with. On the real clock (or any
// clock other than FakeClock) it keeps its own thread and steady time. On a
// FakeClock it has no thread: FakeClock::Set/Advance run the entries that
// became due, in due order, on the caller's thread; an entry added with a
// zero delay outside a callback runs at the next Set/Advance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/time.h"

namespace base {

class TimerQueue {
 public:
  using Id = uint64_t;
  explicit TimerQueue(Logger* log = nullptr);  // real steady time, own thread
  TimerQueue(std::shared_ptr<const Clock> clock, Logger* log = nullptr);
  ~TimerQueue();  // stops the thread; pending entries never run
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A steady time; on a fake clock it counts as the delay from now.
  Id At(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  Id After(Nanos delay, std::function<void()> fn);
  // True when the entry was still pending and will not run.
  bool Cancel(Id id);
  size_t Pending() const;

  // The process-wide queue on real time (used by Context deadlines).
  static TimerQueue& Shared();

  class Core;

 private:
  std::shared_ptr<Core> core_;
  std::jthread thread_;  // real time only
};

}  // namespace base
