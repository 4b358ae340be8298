#include "base/timer_queue.h"

#include "base/guarded.h"

namespace base {

TimerQueue::TimerQueue(Logger* log) : log_(log) {
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  Entries dropped;
  {
    std::lock_guard lk(mu_);
    index_.clear();
    dropped.swap(entries_);
  }
}

TimerQueue::Id TimerQueue::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  auto it = entries_.emplace(when, std::make_pair(id, std::move(fn)));
  index_.emplace(id, it);
  if (it == entries_.begin()) {
    ++generation_;
    cv_.notify_all();
  }
  return id;
}

TimerQueue::Id TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
  if (delay > kMax) delay = kMax;
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  return At(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
            std::move(fn));
}

bool TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own contexts
  std::lock_guard lk(mu_);
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  dropped = std::move(found->second->second.second);
  entries_.erase(found->second);
  index_.erase(found);
  return true;
}

size_t TimerQueue::Pending() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

TimerQueue& TimerQueue::Shared() {
  static TimerQueue queue(nullptr);
  return queue;
}

void TimerQueue::loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lk, st, [&] { return !entries_.empty(); });
      continue;
    }
    auto first = entries_.begin();
    auto when = first->first;
    if (std::chrono::steady_clock::now() < when) {
      uint64_t gen = generation_;
      cv_.wait_until(lk, st, when, [&] { return generation_ != gen; });
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    index_.erase(first->second.first);
    entries_.erase(first);
    lk.unlock();
    RunGuarded("timer", fn, log_);
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace base
