// One thread that runs delayed work (recalls after N seconds, verification
// time-outs, context deadlines) instead of a sleeping thread per job.
// Thread-safe. Callbacks run on the queue's thread under RunGuarded and must
// be short; long work is handed to a pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace base {

class TimerQueue {
 public:
  using Id = uint64_t;
  explicit TimerQueue(Logger* log = nullptr);
  ~TimerQueue();  // stops the thread; pending entries never run
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id At(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // True when the entry was still pending and will not run.
  bool Cancel(Id id);
  size_t Pending() const;

  // The process-wide queue (used by Context deadlines).
  static TimerQueue& Shared();

 private:
  void loop(std::stop_token st);
  Logger* log_;
  using Entries = std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>>;
  mutable std::mutex mu_;  // guards entries_, index_, next_id_, generation_
  std::condition_variable_any cv_;
  Entries entries_;
  std::map<Id, Entries::iterator> index_;  // pending entries by id, for Cancel
  Id next_id_ = 1;
  uint64_t generation_ = 0;  // bumped when the earliest entry may have changed
  std::jthread thread_;
};

}  // namespace base
