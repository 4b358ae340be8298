#include "plugin/dispatch/event_lanes.h"

#include <algorithm>
#include <utility>

#include "base/guarded.h"

namespace plugin::dispatch {

EventLanes::EventLanes(base::Logger* log, base::TimerQueue* timers, std::shared_ptr<const base::Clock> clock,
                       size_t capacity, size_t critical_capacity)
    : log_(log),
      capacity_(capacity),
      critical_capacity_(critical_capacity),
      refusal_log_(log, timers, clock, {"群事件图片检查队列已满，丢弃该群的事件", "dropped"}),
      critical_refusal_log_(log, timers, clock, {"群事件图片检查队列的通知已达上限，丢弃该群的通知", "dropped"}) {}

EventLanes::Offer EventLanes::offer(const std::string& key, bool open, Kind kind, Job& job) {
  {
    base::MutexLock lk(mu_);
    auto it = lanes_.find(key);
    if (it != lanes_.end()) {
      if (closed_) return Offer::Closed;
      Lane& lane = it->second;
      // A full lane refuses rather than waits: waiting would hold every
      // group of the caller's shard behind this one.
      if (kind == Kind::Ordinary) {
        if (lane.waiting.size() >= capacity_) return Offer::Full;
        // A lane is either running or ready already: the new job just waits
        // its turn.
        lane.waiting.push_back(std::move(job));
        return Offer::Queued;
      }
      if (lane.critical.size() >= critical_capacity_) return Offer::Full;
      lane.critical.push_back(std::move(job));
      if (!lane.running && lane.critical.size() == 1) {
        // It waited among the ordinary ready lanes: now it goes ahead of them.
        ready_.erase(std::find(ready_.begin(), ready_.end(), key));
        ready_critical_.push_back(key);
      }
      return Offer::Queued;
    }
    if (!open || closed_) return Offer::Inline;
    Lane& lane = lanes_[key];
    (kind == Kind::Critical ? lane.critical : lane.waiting).push_back(std::move(job));
    open_.store(lanes_.size(), std::memory_order_release);
    readyLocked(key, lane);
  }
  cv_.notify_one();
  return Offer::Queued;
}

void EventLanes::readyLocked(const std::string& key, const Lane& lane) {
  (lane.critical.empty() ? ready_ : ready_critical_).push_back(key);
}

void EventLanes::serve() {
  for (;;) {
    std::string key;
    Job job;
    {
      base::UniqueLock lk(mu_);
      while (ready_critical_.empty() && ready_.empty() && !closed_) lk.Wait(cv_);
      if (closed_) return;
      std::deque<std::string>& ready = ready_critical_.empty() ? ready_ : ready_critical_;
      key = std::move(ready.front());
      ready.pop_front();
      Lane& lane = lanes_.at(key);
      const bool critical = !lane.critical.empty();
      std::deque<Job>& jobs = critical ? lane.critical : lane.waiting;
      job = std::move(jobs.front());
      jobs.pop_front();
      lane.running = true;
    }
    base::RunGuarded("群事件图片队列", job, log_);
    job = nullptr;  // what it captured goes before the next one starts
    base::MutexLock lk(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    if (it->second.critical.empty() && it->second.waiting.empty()) {
      // Only now: the group's next event may run on its shard once this
      // one has been handled.
      lanes_.erase(it);
      open_.store(lanes_.size(), std::memory_order_release);
      continue;
    }
    it->second.running = false;
    // Behind the other lanes that wait: each lane gets a worker in turn.
    readyLocked(key, it->second);
  }
}

size_t EventLanes::close() {
  std::deque<Job> dropped;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    ready_critical_.clear();
    ready_.clear();
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      for (std::deque<Job>* jobs : {&it->second.critical, &it->second.waiting}) {
        for (Job& j : *jobs) dropped.push_back(std::move(j));
        jobs->clear();
      }
      // A running lane ends when its job returns.
      it = it->second.running ? std::next(it) : lanes_.erase(it);
    }
    open_.store(lanes_.size(), std::memory_order_release);
  }
  cv_.notify_all();
  // The jobs go outside the lock: what they hold may take locks of its own.
  const size_t n = dropped.size();
  dropped.clear();
  refusal_log_.Flush();
  critical_refusal_log_.Flush();
  return n;
}

size_t EventLanes::lanes() const {
  base::MutexLock lk(mu_);
  return lanes_.size();
}

}  // namespace plugin::dispatch
