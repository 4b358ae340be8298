#include "base/timer_queue.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "base/guarded.h"

namespace base {

namespace {

constexpr Nanos kMaxDelay = std::chrono::hours(24 * 365 * 100);

Nanos clampDelay(Nanos d) {
  if (d > kMaxDelay) return kMaxDelay;
  if (d < Nanos::zero()) return Nanos::zero();
  return d;
}

int64_t steadyNow() {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Entries keyed by due time in nanoseconds of the queue's time base: steady
// time on the real clock, the fake clock's time otherwise.
class TimerQueue::Core final : public FakeClock::Subscriber {
 public:
  Core(const FakeClock* fake, Logger* log) : fake_(fake), log_(log) {}

  int64_t now() const {
    if (!fake_) return steadyNow();
    return std::chrono::duration_cast<Nanos>(fake_->Now().time_since_epoch()).count();
  }

  Id add(int64_t due, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    Id id = next_id_++;
    auto it = entries_.emplace(due, std::make_pair(id, std::move(fn)));
    index_.emplace(id, it);
    if (it == entries_.begin()) {
      ++generation_;
      cv_.notify_all();
    }
    return id;
  }

  bool cancel(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own contexts
    std::lock_guard lk(mu_);
    auto found = index_.find(id);
    if (found == index_.end()) return false;
    dropped = std::move(found->second->second.second);
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }

  bool realTime() const { return fake_ == nullptr; }

  size_t pending() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

  // Ends the queue: nothing runs afterwards. Waits for entries running on
  // another thread (a fake clock being moved) unless called from one of them.
  void stop() {
    Entries dropped;
    std::unique_lock lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    idle_.wait(lk, [&] { return !draining_ || drainer_ == std::this_thread::get_id(); });
    index_.clear();
    dropped.swap(entries_);
    lk.unlock();
  }

  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested() && !stopped_) {
      if (entries_.empty()) {
        cv_.wait(lk, st, [&] { return !entries_.empty() || stopped_; });
        continue;
      }
      int64_t when = entries_.begin()->first;
      if (steadyNow() < when) {
        uint64_t gen = generation_;
        auto until = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(Nanos(when)));
        cv_.wait_until(lk, st, until, [&] { return generation_ != gen || stopped_; });
        continue;
      }
      runFirst(lk);
    }
  }

  std::optional<SystemTime> NextDue() override {
    std::lock_guard lk(mu_);
    if (stopped_ || entries_.empty()) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(Nanos(entries_.begin()->first)));
  }

  bool RunDue() override {
    std::unique_lock lk(mu_);
    if (draining_) {
      if (drainer_ == std::this_thread::get_id()) return false;
      idle_.wait(lk, [&] { return !draining_; });
    }
    draining_ = true;
    drainer_ = std::this_thread::get_id();
    while (!stopped_ && !entries_.empty() && entries_.begin()->first <= now()) runFirst(lk);
    draining_ = false;
    drainer_ = {};
    idle_.notify_all();
    return true;
  }

 private:
  using Entries = std::multimap<int64_t, std::pair<Id, std::function<void()>>>;

  // Runs the earliest entry outside the lock. Called with lk held.
  void runFirst(std::unique_lock<std::mutex>& lk) {
    auto first = entries_.begin();
    std::function<void()> fn = std::move(first->second.second);
    index_.erase(first->second.first);
    entries_.erase(first);
    lk.unlock();
    RunGuarded("timer", fn, log_);
    fn = nullptr;
    lk.lock();
  }

  const FakeClock* fake_;  // null on real time; the queue holds the clock
  Logger* log_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::condition_variable idle_;  // draining_ went false
  Entries entries_;
  std::map<Id, Entries::iterator> index_;  // pending entries by id, for Cancel
  Id next_id_ = 1;
  uint64_t generation_ = 0;  // bumped when the earliest entry may have changed
  bool stopped_ = false;
  bool draining_ = false;  // a fake clock's mover is running entries
  std::thread::id drainer_;
};

TimerQueue::TimerQueue(Logger* log) : TimerQueue(nullptr, log) {}

TimerQueue::TimerQueue(std::shared_ptr<const Clock> clock, Logger* log) {
  auto fake = std::dynamic_pointer_cast<const FakeClock>(clock);
  // The core keeps the clock alive until it is deleted. The clock is let go
  // right there: the control block outlives the core while the clock still
  // holds its weak subscription, and must not keep the clock alive in turn.
  core_ = std::shared_ptr<Core>(new Core(fake.get(), log), [fake](Core* c) mutable {
    delete c;
    fake.reset();
  });
  if (fake) {
    fake->Subscribe(core_);
  } else {
    thread_ = std::jthread([core = core_.get()](std::stop_token st) { core->loop(st); });
  }
}

TimerQueue::~TimerQueue() {
  core_->stop();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

TimerQueue::Id TimerQueue::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  auto now = std::chrono::steady_clock::now();
  Nanos delay = when <= now ? Nanos::zero() : std::chrono::duration_cast<Nanos>(when - now);
  // On real time the entry is due at when itself: a delay added to a second
  // clock read would land later by whatever ran in between, behind entries
  // that are due after it.
  if (core_->realTime() && delay <= kMaxDelay) {
    return core_->add(std::chrono::duration_cast<Nanos>(when.time_since_epoch()).count(), std::move(fn));
  }
  return After(delay, std::move(fn));
}

TimerQueue::Id TimerQueue::After(Nanos delay, std::function<void()> fn) {
  return core_->add(core_->now() + clampDelay(delay).count(), std::move(fn));
}

bool TimerQueue::Cancel(Id id) { return core_->cancel(id); }

size_t TimerQueue::Pending() const { return core_->pending(); }

TimerQueue& TimerQueue::Shared() {
  static TimerQueue queue;
  return queue;
}

}  // namespace base
