#include "sdk/event_queues.h"

#include <thread>
#include <utility>

#include "base/guarded.h"
#include "sdk/event_hold.h"

namespace sdk {

namespace {

// The longest an event waits for its sleeping worker beyond the hand-offs.
constexpr std::chrono::microseconds kWakePause{4000};

// The spooled event a worker of this thread is dispatching, for
// HoldDispatchedEvent.
struct Dispatching {
  const std::shared_ptr<EventSpool>* spool = nullptr;
  uint64_t spool_id = 0;
  bool held = false;
};
thread_local Dispatching* tl_dispatching = nullptr;

}  // namespace

EventHold HoldDispatchedEvent() {
  Dispatching* d = tl_dispatching;
  if (d == nullptr || d->spool_id == 0 || d->held) return {};
  d->held = true;
  (*d->spool)->hold(d->spool_id);
  return EventHold(*d->spool, d->spool_id);
}

void EventQueueCounters::eventQueued() {
  const int64_t depth_now = depth.fetch_add(1, std::memory_order_relaxed) + 1;
  if (depth_now <= 0) return;
  const auto want = static_cast<uint64_t>(depth_now);
  uint64_t seen = high_water.load(std::memory_order_relaxed);
  while (seen < want && !high_water.compare_exchange_weak(seen, want, std::memory_order_relaxed)) {
  }
}

void EventQueueCounters::eventDequeued() {
  // Events left over from an earlier connection must not drive it negative.
  int64_t seen = depth.load(std::memory_order_relaxed);
  while (seen > 0 && !depth.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

bool IsCriticalEvent(const Event& event) {
  return event.PostType == "bot_offline" || event.PostType == "group_notice" || event.PostType == "friend_notice";
}

int eventShard(const Event& event) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(event.SelfID);
  mix("/");
  mix(event.GroupID);
  if (event.GroupID.empty()) {
    mix("/");
    mix(event.UserID);
    mix("/");
    mix(event.Sender.UserID);
  }
  return static_cast<int>(h % kEventShards);
}

std::string conversationKey(const Event& event) {
  std::string key;
  key.reserve(event.SelfID.size() + event.GroupID.size() + event.UserID.size() + event.Sender.UserID.size() + 4);
  key.append(event.SelfID).append("/").append(event.GroupID);
  if (event.GroupID.empty()) key.append("/").append(event.UserID).append("/").append(event.Sender.UserID);
  return key;
}

void EventQueues::Ring::push(Event&& event, uint64_t spool_id) {
  const size_t t = tail.load(std::memory_order_relaxed);
  slots[t % slots.size()].emplace(std::move(event), spool_id);
  tail.store(t + 1, std::memory_order_release);
}

std::optional<EventQueues::Item>* EventQueues::Ring::take() {
  const size_t h = head.load(std::memory_order_relaxed);
  if (tail.load(std::memory_order_acquire) == h) return nullptr;
  // Producers stay capacity slots ahead of head at most, so they cannot
  // reach this slot before the worker has reset it and taken the next.
  std::optional<Item>* slot = &slots[h % slots.size()];
  head.store(h + 1, std::memory_order_release);
  return slot;
}

namespace {

EventQueueEnv completed(EventQueueEnv env) {
  if (!env.log) env.log = base::DiscardLogger();
  if (!env.spool) env.spool = EventSpool::Disabled();
  if (!env.clock) env.clock = base::DefaultClock();
  return env;
}

}  // namespace

EventQueues::EventQueues(EventQueueEnv env)
    : env_(completed(std::move(env))),
      own_timers_(env_.timers ? nullptr : std::make_unique<base::TimerQueue>(env_.clock, env_.log.get())),
      discard_log_(env_.log.get(), env_.timers ? env_.timers : own_timers_.get(), env_.clock,
                   {"关键 SDK 事件缓冲已满，丢弃较早的事件", "discarded"}) {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

EventQueues::~EventQueues() { stop(); }

void EventQueues::start(const base::ContextPtr& ctx) {
  if (!threads_.empty()) return;
  // Whatever an earlier connection had queued from the spool but not handled
  // is replayed again.
  env_.spool->releaseInFlight();
  stop_reg_ = ctx->OnDone([this] { requestStop(); });
  threads_.reserve(kEventShards + 2);
  for (auto& shard : shards_) {
    Shard* s = shard.get();
    // A body that throws is logged and entered again; only a stop ends it.
    threads_.emplace_back([this, s] {
      base::RunGuardedLoop("sdk-event-worker", [this, s] { worker(*s); }, env_.log.get());
    });
  }
  threads_.emplace_back([this] {
    base::RunGuardedLoop("sdk-event-replay", [this] { replay(); }, env_.log.get());
  });
  threads_.emplace_back([this] {
    base::RunGuardedLoop("sdk-event-waker", [this] { waker(); }, env_.log.get());
  });
}

void EventQueues::requestStop() {
  stopping_.store(true);
  for (auto& shard : shards_) {
    { std::lock_guard lk(shard->mu); }
    shard->cv.notify_all();
  }
  { std::lock_guard lk(replay_mu_); }
  replay_cv_.notify_all();
  { std::lock_guard lk(waker_mu_); }
  waker_cv_.notify_all();
}

void EventQueues::stop() {
  requestStop();
  stop_reg_.Reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Spooled events still in the memory queues were not handled: they stay in
  // the spool for the next connection.
  env_.spool->releaseInFlight();
  discard_log_.Flush();
}

bool EventQueues::enqueue(Event&& event) {
  if (IsCriticalEvent(event)) {
    // A critical event never overtakes an older spooled one. One held by a
    // callback was handed on in its turn already: the later events of its
    // group follow it there.
    if (env_.spool->waiting() == 0 && enqueueMemory(true, event)) return true;
    return spoolEvent(event);
  }
  return enqueueMemory(false, event);
}

bool EventQueues::enqueueMemory(bool priority, Event& event, uint64_t spool_id) {
  const auto index = static_cast<size_t>(eventShard(event));
  Shard& shard = *shards_[index];
  bool wake = false;
  bool direct = false;
  {
    std::lock_guard lk(shard.mu);
    Ring* ring = nullptr;
    if (priority && !shard.priority.full()) {
      ring = &shard.priority;
    } else if (!shard.regular.full()) {
      ring = &shard.regular;
    }
    if (ring == nullptr) return false;
    // Counted before the push: a worker takes from the ring without this
    // lock, and a decrement that came first would be lost at zero.
    env_.counters->eventQueued();
    ring->push(std::move(event), spool_id);
    if (shard.waiting) {
      if (!shard.wake_asked) {
        shard.wake_asked = true;
        wake = true;
      } else if (!shard.woken && shard.priority.size() + shard.regular.size() >= kDirectWakeDepth) {
        shard.woken = true;
        direct = true;
      }
    }
  }
  if (wake) askWake(index);
  if (direct) shard.cv.notify_one();
  return true;
}

void EventQueues::askWake(size_t shard_index) {
  const uint32_t bit = uint32_t{1} << shard_index;
  // Only the first shard since the waker last looked rings it; the others
  // ride along.
  if (wake_mask_.fetch_or(bit, std::memory_order_acq_rel) != 0) return;
  bool notify = false;
  {
    std::lock_guard lk(waker_mu_);
    waker_rung_ = true;
    notify = waker_sleeping_;
  }
  if (notify) waker_cv_.notify_one();
}

void EventQueues::waker() {
  for (;;) {
    {
      std::unique_lock lk(waker_mu_);
      while (!waker_rung_ && !stopping_.load()) {
        waker_sleeping_ = true;
        waker_cv_.wait(lk);
        waker_sleeping_ = false;
      }
      if (stopping_.load()) return;
      waker_rung_ = false;
    }
    uint32_t mask = wake_mask_.exchange(0, std::memory_order_acq_rel);
    for (size_t i = 0; mask != 0; ++i, mask >>= 1) {
      if (mask & 1u) shards_[i]->cv.notify_one();
    }
    // Asks that come in the next moments wait for one round of wake-ups
    // together, so that a steady stream costs each worker a wake-up per
    // pause rather than one per event. Sleeping, not spinning.
    std::unique_lock lk(waker_mu_);
    waker_cv_.wait_for(lk, kWakePause, [this] { return stopping_.load(); });
  }
}

bool EventQueues::spoolEvent(const Event& event) {
  const EventSpool::AppendResult res = env_.spool->append(event);
  if (!res.added) return false;
  env_.counters->spooled.fetch_add(1, std::memory_order_relaxed);
  if (res.discarded > 0 && res.discarded_event) {
    env_.counters->spool_discarded.fetch_add(res.discarded, std::memory_order_relaxed);
    const Event& gone = *res.discarded_event;
    discard_log_.Record(conversationKey(gone), [&] {
      return base::KeyedLogThrottle::Attrs{
          {"post_type", gone.PostType}, {"self_id", gone.SelfID}, {"group_id", gone.GroupID}, {"user_id", gone.UserID}};
    });
  }
  return true;
}

void EventQueues::worker(Shard& shard) {
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return;
    // Priority first, each time: a critical event overtakes whatever is
    // still waiting in the regular queue.
    std::optional<Item>* slot = shard.priority.take();
    if (slot == nullptr) slot = shard.regular.take();
    if (slot != nullptr) {
      env_.counters->eventDequeued();
      // Emptied even when handling throws past the guard, so the slot is
      // free before the next take.
      struct Reset {
        std::optional<Item>* s;
        ~Reset() { s->reset(); }
      } reset{slot};
      handle((*slot)->event, (*slot)->spool_id);
      continue;
    }
    // Both looked empty: make sure under the lock, which producers hold
    // while they push and look for a sleeping worker.
    std::unique_lock lk(shard.mu);
    while (shard.priority.empty() && shard.regular.empty() && !stopping_.load()) {
      shard.waiting = true;
      shard.wake_asked = false;
      shard.woken = false;
      shard.cv.wait(lk);
      shard.waiting = false;
    }
  }
}

void EventQueues::handle(Event& event, uint64_t spool_id) {
  // The client's dispatch guards itself and lets nothing escape, so a panic
  // in the event callback is counted once, as an event panic; this guard is
  // for a dispatch that does not.
  Dispatching current{&env_.spool, spool_id, false};
  tl_dispatching = &current;
  base::RunGuarded("sdk-event-worker", [&] { env_.dispatch(std::move(event)); }, env_.log.get());
  tl_dispatching = nullptr;
  // Handled, or its handler failed for good: either way it must not come
  // back. A callback that handed it on removes it through its hold.
  if (spool_id != 0 && !current.held) env_.spool->remove(spool_id);
}

void EventQueues::replay() {
  std::unique_lock lk(replay_mu_);
  while (!stopping_.load()) {
    replay_cv_.wait_for(lk, env_.replay_period, [this] { return stopping_.load(); });
    if (stopping_.load()) return;
    lk.unlock();
    // Oldest first; a full shard holds up everything behind it until the
    // next tick.
    while (!stopping_.load()) {
      std::optional<SpooledEvent> next = env_.spool->peek();
      if (!next) break;
      if (!enqueueMemory(true, next->event, next->id)) break;
      env_.spool->markInFlight(next->id);
      env_.counters->replayed.fetch_add(1, std::memory_order_relaxed);
    }
    lk.lock();
  }
}

}  // namespace sdk
