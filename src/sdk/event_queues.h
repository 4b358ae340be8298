// The per-connection event queues: 8 shards chosen by a hash of bot and group,
// each with a regular queue (128 events), a priority queue (32) and one worker
// that hands events to the event callback, so the events of one group of one
// bot are handled one at a time in arrival order and different groups in
// parallel. Critical events ("bot_offline", "group_notice", "friend_notice")
// take the priority queue and may overtake; when the memory queues cannot
// take them, or older ones wait in the spool (not yet handed on with a hold),
// they go to the spool, which a replay task feeds back every 250 ms.
// A replayed event leaves the spool once the callback returned, or, when the
// callback handed it on with a hold (event_hold.h), once the hold ends.
//
// Offers never block: the reading task calls enqueue() and goes on. Queues are
// multi-producer (reading task, replay task), single-consumer (the worker);
// a busy worker takes events without the shard's lock.
// Producers leave the wake-up call to a waker task: a futex wake costs more
// than reading and parsing an event, so a producer that finds the worker
// asleep only marks its shard and rings the waker, which wakes the marked
// workers. A lone event reaches its worker after two thread hand-offs. After
// each round of wake-ups the waker pauses (4 ms, sleeping): the shards
// marked meanwhile are woken together at its end, so a steady stream costs
// each worker one wake-up per pause instead of one per event, and the
// reading task a ring per pause at most. Should a shard fill meanwhile, a
// producer that finds kDirectWakeDepth events (half the regular queue)
// queued for a still sleeping worker wakes it itself, once, leaving the
// other half for the time the worker takes to get going.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/log_throttle.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "sdk/event.h"
#include "sdk/event_spool.h"

namespace sdk {

inline constexpr int kEventShards = 8;
inline constexpr size_t kRegularQueueCapacity = 128;
inline constexpr size_t kPriorityQueueCapacity = 32;
inline constexpr std::chrono::milliseconds kSpoolReplayPeriod{250};
inline constexpr size_t kDirectWakeDepth = 64;

// Queue and spool counters owned by the client; they outlive connections.
// Lock-free, readable from any thread.
struct EventQueueCounters {
  std::atomic<int64_t> depth{0};           // events in memory queues now
  std::atomic<uint64_t> high_water{0};     // highest depth reached
  std::atomic<uint64_t> spooled{0};        // events added to the spool
  std::atomic<uint64_t> replayed{0};       // spooled events queued again
  std::atomic<uint64_t> spool_discarded{0};  // oldest dropped at the limit

  void eventQueued();    // depth +1, high water raised
  void eventDequeued();  // depth -1, never below 0
};

// Whether a post type is critical (priority queue, spool).
bool IsCriticalEvent(const Event& event);

// Shard 0..7: 32-bit FNV-1a of "SelfID/GroupID", or of
// "SelfID//UserID/Sender.UserID" for a private event, modulo 8.
int eventShard(const Event& event);
// That text: the conversation (group, or private chat) of the event, which
// the warnings of its dropped events are paced by.
std::string conversationKey(const Event& event);

// What the queues need from the client.
struct EventQueueEnv {
  base::LoggerPtr log;                  // never null
  std::shared_ptr<EventSpool> spool;    // null counts as disabled
  EventQueueCounters* counters = nullptr;  // never null; outlives the queues
  // The client's guarded dispatch: calls the event callback on the worker's
  // thread and catches what it throws.
  std::function<void(Event&&)> dispatch;
  std::chrono::nanoseconds replay_period = kSpoolReplayPeriod;  // tests shrink it
  // Paces the warnings of a full spool; the real clock when null.
  std::shared_ptr<const base::Clock> clock;
  // Writes the held-back counts of those warnings, on clock; must outlive
  // every call to the queues. The queues keep their own when null.
  base::TimerQueue* timers = nullptr;
};

class EventQueues {
 public:
  explicit EventQueues(EventQueueEnv env);
  // Stops and joins the tasks: waits for dispatches in progress to end.
  ~EventQueues();
  EventQueues(const EventQueues&) = delete;
  EventQueues& operator=(const EventQueues&) = delete;

  // Starts the 8 workers and the replay task; they end with ctx (or stop()).
  // Spooled events left in flight by an earlier connection are replayed again,
  // so the queues of an earlier connection must have stopped by then. Once
  // stopped, queues do not start again: each connection makes its own.
  void start(const base::ContextPtr& ctx);
  // Ends the tasks and waits for them (also done by the destructor). Events
  // still queued are lost from memory; spooled ones stay in the spool. The
  // count of discards not yet warned of is written.
  void stop();

  // The reading task's sink: true when the event was queued or spooled,
  // false when it was dropped (the caller counts and logs the drop). A
  // dropped event is left as it was, for the caller's log line.
  bool enqueue(Event&& event);
  bool enqueue(const Event& event) { return enqueue(Event(event)); }
  // Places the event in its shard without waiting: with priority, the
  // priority queue, else the regular one; without, the regular one only.
  bool enqueueMemory(bool priority, Event& event, uint64_t spool_id = 0);
  // Appends a critical event to the spool; false when disabled. An old
  // event discarded to make room is counted and warned of, in a line a
  // second at most for its conversation, which counts every discard.
  bool spoolEvent(const Event& event);

 private:
  struct Item {
    // Built in its slot: the event is moved once on its way in.
    Item(Event&& e, uint64_t id) : event(std::move(e)), spool_id(id) {}
    Event event;
    uint64_t spool_id = 0;  // non-zero: remove from the spool once handled
  };
  // A bounded ring with one consumer, the shard's worker. Producers push
  // under the shard's mutex; the worker takes without it, so a busy worker
  // costs the producers no lock hand-offs. head and tail count pushes and
  // takes since the start. A taken event counts as gone at once, as with a
  // locked pop, but is handled where it lies: the ring has one slot more
  // than its capacity, and the worker empties that slot when done, before it
  // takes again.
  struct Ring {
    explicit Ring(size_t cap) : capacity(cap), slots(cap + 1) {}
    const size_t capacity;
    std::vector<std::optional<Item>> slots;
    std::atomic<size_t> head{0};  // written by the worker only
    std::atomic<size_t> tail{0};  // written by producers only, under the mutex
    size_t size() const {
      return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
    }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= capacity; }
    void push(Event&& event, uint64_t spool_id);  // producers, not full
    // The worker only: the oldest slot, counted as taken; null when empty.
    // The worker resets the slot once the event is handled.
    std::optional<Item>* take();
  };
  struct Shard {
    std::mutex mu;  // serialises producers; guards waiting, wake_asked and woken
    std::condition_variable cv;
    Ring priority{kPriorityQueueCapacity};
    Ring regular{kRegularQueueCapacity};
    bool waiting = false;     // the worker sleeps on cv
    bool wake_asked = false;  // the waker was asked to wake it since it slept
    bool woken = false;       // a producer woke it itself since it slept
  };

  void requestStop();
  void worker(Shard& shard);
  void replay();
  void waker();
  void askWake(size_t shard_index);
  void handle(Event& event, uint64_t spool_id);

  EventQueueEnv env_;
  std::array<std::unique_ptr<Shard>, kEventShards> shards_;
  std::unique_ptr<base::TimerQueue> own_timers_;  // when env_ has none
  base::KeyedLogThrottle discard_log_;
  std::atomic<bool> stopping_{false};
  base::Context::Registration stop_reg_;
  std::mutex replay_mu_;  // pairs with replay_cv_ for the replay's ticks
  std::condition_variable replay_cv_;
  // Shards whose sleeping worker waits for the waker, one bit each.
  std::atomic<uint32_t> wake_mask_{0};
  std::mutex waker_mu_;  // guards waker_rung_ and waker_sleeping_
  std::condition_variable waker_cv_;
  bool waker_rung_ = false;
  bool waker_sleeping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sdk
