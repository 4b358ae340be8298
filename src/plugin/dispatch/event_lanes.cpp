#include "plugin/dispatch/event_lanes.h"

#include <utility>

#include "base/guarded.h"

namespace plugin::dispatch {

EventLanes::EventLanes(base::Logger* log, size_t capacity) : log_(log), capacity_(capacity) {}

EventLanes::Offer EventLanes::offer(const std::string& key, bool open, Job& job) {
  {
    base::MutexLock lk(mu_);
    auto it = lanes_.find(key);
    if (it != lanes_.end()) {
      if (closed_) return Offer::Closed;
      if (it->second.waiting.size() >= capacity_) return Offer::Full;
      // A lane is either running or already in ready_: the new job just
      // waits its turn.
      it->second.waiting.push_back(std::move(job));
      return Offer::Queued;
    }
    if (!open || closed_) return Offer::Inline;
    lanes_[key].waiting.push_back(std::move(job));
    open_.store(lanes_.size(), std::memory_order_release);
    ready_.push_back(key);
  }
  cv_.notify_one();
  return Offer::Queued;
}

void EventLanes::serve() {
  for (;;) {
    std::string key;
    Job job;
    {
      base::UniqueLock lk(mu_);
      while (ready_.empty() && !closed_) lk.Wait(cv_);
      if (closed_) return;
      key = std::move(ready_.front());
      ready_.pop_front();
      Lane& lane = lanes_.at(key);
      job = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      lane.running = true;
    }
    base::RunGuarded("群事件图片队列", job, log_);
    job = nullptr;  // what it captured goes before the next one starts
    base::MutexLock lk(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    if (it->second.waiting.empty()) {
      // Only now: the group's next event may run on its shard once this
      // one has been handled.
      lanes_.erase(it);
      open_.store(lanes_.size(), std::memory_order_release);
      continue;
    }
    it->second.running = false;
    // Behind the other lanes that wait: each lane gets a worker in turn.
    ready_.push_back(std::move(key));
  }
}

size_t EventLanes::close() {
  std::deque<Job> dropped;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    ready_.clear();
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      for (Job& j : it->second.waiting) dropped.push_back(std::move(j));
      it->second.waiting.clear();
      // A running lane ends when its job returns.
      it = it->second.running ? std::next(it) : lanes_.erase(it);
    }
    open_.store(lanes_.size(), std::memory_order_release);
  }
  cv_.notify_all();
  // The jobs go outside the lock: what they hold may take locks of its own.
  const size_t n = dropped.size();
  dropped.clear();
  return n;
}

size_t EventLanes::lanes() const {
  base::MutexLock lk(mu_);
  return lanes_.size();
}

}  // namespace plugin::dispatch
