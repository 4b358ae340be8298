// Lanes for the events of groups whose message pictures are being fetched and
// scanned. The framework client's shard workers serve many groups each, so a
// picture that takes seconds to arrive must not be waited for there. While a
// group has a lane, every event of that group joins it, and the lane's events
// are handled one at a time in arrival order: the group's own order and
// outcomes are those of the shard, only other groups no longer wait.
//
// A fixed set of workers serves the lanes in turn, one event of a lane at a
// time, so a group with a long queue cannot starve the others. A lane holds
// at most its capacity of waiting ordinary events and its critical capacity
// of waiting critical events (notices); further ones of that group are
// refused (its own flood, never another group's events). No offer ever
// waits: the caller is a shard worker that serves other groups too. Critical
// events, as in the shard's priority queue, overtake the lane's waiting
// ordinary events, so they wait at most for the job running, and lanes
// holding one get the next free worker. A lane ends
// when its last event has been handled: the group's next event is handled on
// its shard again, after everything the lane held.
//
// Thread-safe. serve() runs on the workers; offer() and close() from anywhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/log_throttle.h"
#include "base/mutex.h"
#include "sdk/event_queues.h"

namespace plugin::dispatch {

inline constexpr int kEventLaneWorkers = 8;
// Waiting events per group, as a shard's regular queue.
inline constexpr size_t kEventLaneCapacity = sdk::kRegularQueueCapacity;
// Waiting critical events per group: as many as the spool keeps. Far more
// than a group sends while one picture is fetched; beyond it a stalled
// group's notices are refused, its own loss.
inline constexpr size_t kEventLaneCriticalCapacity = sdk::kSpoolLimit;

class EventLanes {
 public:
  using Job = std::function<void()>;
  enum class Kind {
    Ordinary,
    Critical,  // overtakes the lane's waiting ordinary jobs
  };
  enum class Offer {
    Inline,  // no lane for the key: nothing queued, the caller runs the job now
    Queued,  // the job waits in the key's lane
    Full,    // the key's lane holds as many jobs of the kind as it may: not queued
    Closed,  // closed while the key had a lane: not queued
  };

  // log gets the line of a job that throws and the refusals' warnings; it
  // must outlive the lanes. timers, on clock (the real one when null),
  // writes the refusals held back; it must outlive every call to the lanes.
  EventLanes(base::Logger* log, base::TimerQueue* timers, std::shared_ptr<const base::Clock> clock,
             size_t capacity = kEventLaneCapacity, size_t critical_capacity = kEventLaneCriticalCapacity);
  EventLanes(const EventLanes&) = delete;
  EventLanes& operator=(const EventLanes&) = delete;

  // Queues job in the key's lane when there is one; otherwise, with open,
  // opens the lane with it. Never waits. job is moved from only when Queued.
  Offer offer(const std::string& key, bool open, Kind kind, Job& job);

  // A worker's loop: runs the lanes' jobs, one lane after the other, until
  // close(). Every job runs under the panic guard.
  void serve();

  // Refuses further jobs, drops the waiting ones and ends the workers once
  // their running job returns. Returns how many jobs were dropped. The
  // refusals not yet warned of are written.
  size_t close();

  // Warns of a job of the key refused as Full, in a line a second at most per
  // key and kind whose "dropped" counts every refusal since the last line;
  // attrs names the event. See base::KeyedLogThrottle.
  void warnRefused(const std::string& key, Kind kind, const base::KeyedLogThrottle::AttrsFn& attrs) {
    (kind == Kind::Critical ? critical_refusal_log_ : refusal_log_).Record(key, attrs);
  }

  // Lanes open now (running or waiting).
  size_t lanes() const;
  // Whether any lane is open, without the lock. A false answer read on the
  // thread that offers a key's events means that key's lane, if it had one,
  // has ended and its jobs' effects are visible.
  bool any() const { return open_.load(std::memory_order_acquire) > 0; }

 private:
  struct Lane {
    std::deque<Job> critical;  // run before any of waiting
    std::deque<Job> waiting;
    // A worker runs one of its jobs; in neither ready list then.
    bool running = false;
  };
  // Puts a lane that is not running in the ready list its jobs call for.
  void readyLocked(const std::string& key, const Lane& lane) REQUIRES(mu_);

  base::Logger* const log_;
  const size_t capacity_;
  const size_t critical_capacity_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;  // wakes the workers
  std::unordered_map<std::string, Lane> lanes_ GUARDED_BY(mu_);
  // Keys of the lanes that wait for a worker, in turn: those with a critical
  // job first.
  std::deque<std::string> ready_critical_ GUARDED_BY(mu_);
  std::deque<std::string> ready_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> open_{0};  // lanes_.size(), written under mu_
  base::KeyedLogThrottle refusal_log_;
  base::KeyedLogThrottle critical_refusal_log_;
};

}  // namespace plugin::dispatch
