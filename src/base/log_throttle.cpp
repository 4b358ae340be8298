#include "base/log_throttle.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/timer_queue.h"

namespace base {

namespace internal {

uint64_t ThrottleState::pass(SteadyTime now, Nanos interval) {
  if (passed && now - last < interval) {
    ++held;
    return 0;
  }
  passed = true;
  last = now;
  const uint64_t n = held + 1;
  held = 0;
  return n;
}

}  // namespace internal

uint64_t LogThrottle::Pass(SteadyTime now) {
  MutexLock lk(mu_);
  return state_.pass(now, interval_);
}

namespace {

// One key's line.
struct KeyState {
  bool passed = false;  // a line went out already
  SteadyTime last{};    // when it did
  uint64_t held = 0;    // held back since
  KeyedLogThrottle::Attrs sample;  // the first held-back occurrence's attributes
  // The entry that writes the held count: its number and its id; 0 when none.
  uint64_t entry = 0;
  TimerQueue::Id timer = 0;
};

}  // namespace

class KeyedLogThrottle::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Logger* log, TimerQueue* timers, std::shared_ptr<const Clock> clock, Line line, Nanos interval)
      : log_(log),
        timers_(timers),
        clock_(clock ? std::move(clock) : DefaultClock()),
        line_(std::move(line)),
        interval_(interval) {}

  void record(std::string_view key, const AttrsFn& attrs) {
    MutexLock lk(mu_);
    // Read under the lock, so that it is never before a line another
    // thread has just written.
    const SteadyTime now = clock_->Monotonic();
    auto it = states_.find(std::string(key));
    if (it == states_.end()) {
      if (states_.size() >= sweep_at_) {
        // A pending entry of a forgotten key finds nothing and does nothing.
        std::erase_if(states_, [&](const auto& kv) { return kv.second.held == 0 && now - kv.second.last >= interval_; });
        sweep_at_ = std::max(kFirstSweep, 2 * states_.size());
      }
      it = states_.emplace(std::string(key), KeyState{}).first;
    }
    KeyState& st = it->second;
    if (!st.passed || now - st.last >= interval_) {
      const uint64_t n = st.held + 1;
      st.passed = true;
      st.last = now;
      st.held = 0;
      st.sample.clear();
      writeLocked(attrs ? attrs() : Attrs{}, n);
      return;
    }
    if (st.held++ > 0) return;
    st.sample = attrs ? attrs() : Attrs{};
    if (st.entry == 0) scheduleLocked(it->first, st, now);
  }

  // The timer entry numbered entry of key: writes its held count once its
  // line is an interval old.
  void due(const std::string& key, uint64_t entry) {
    MutexLock lk(mu_);
    const SteadyTime now = clock_->Monotonic();
    if (closed_) return;
    auto it = states_.find(key);
    // A key forgotten and seen again has entries of its own.
    if (it == states_.end() || it->second.entry != entry) return;
    KeyState& st = it->second;
    st.entry = 0;
    st.timer = 0;
    if (st.held == 0) return;
    // A line went out since this entry was set: the count waits for it to
    // age in turn.
    if (now - st.last < interval_) {
      scheduleLocked(key, st, now);
      return;
    }
    flushLocked(st, now);
  }

  void flush(bool cancel_timers) {
    MutexLock lk(mu_);
    const SteadyTime now = clock_->Monotonic();
    for (auto& [key, st] : states_) {
      if (cancel_timers && st.entry != 0) timers_->Cancel(st.timer);
      st.entry = 0;
      st.timer = 0;
      if (st.held > 0) flushLocked(st, now);
    }
  }

  void close() {
    flush(false);
    MutexLock lk(mu_);
    closed_ = true;
  }

  size_t keys() const {
    MutexLock lk(mu_);
    return states_.size();
  }

 private:
  static constexpr size_t kFirstSweep = 64;

  void scheduleLocked(const std::string& key, KeyState& st, SteadyTime now) REQUIRES(mu_) {
    const Nanos wait = std::chrono::duration_cast<Nanos>(st.last + interval_ - now);
    st.entry = ++entries_;
    st.timer = timers_->After(wait, [weak = weak_from_this(), key, entry = st.entry] {
      if (auto core = weak.lock()) core->due(key, entry);
    });
  }

  void flushLocked(KeyState& st, SteadyTime now) REQUIRES(mu_) {
    const uint64_t n = st.held;
    st.passed = true;
    st.last = now;
    st.held = 0;
    writeLocked(std::move(st.sample), n);
    st.sample.clear();
  }

  void writeLocked(Attrs attrs, uint64_t n) REQUIRES(mu_) {
    if (log_ == nullptr) return;
    attrs.emplace_back(line_.count_key, static_cast<unsigned long long>(n));
    log_->Log(line_.level, line_.msg, attrs);
  }

  Logger* const log_;
  TimerQueue* const timers_;
  const std::shared_ptr<const Clock> clock_;
  const Line line_;
  const Nanos interval_;
  mutable Mutex mu_;  // guards what follows; held while a line is written
  std::unordered_map<std::string, KeyState> states_ GUARDED_BY(mu_);
  size_t sweep_at_ GUARDED_BY(mu_) = kFirstSweep;
  uint64_t entries_ GUARDED_BY(mu_) = 0;  // entries numbered so far
  bool closed_ GUARDED_BY(mu_) = false;  // the throttle is gone: entries do nothing
};

KeyedLogThrottle::KeyedLogThrottle(Logger* log, TimerQueue* timers, std::shared_ptr<const Clock> clock, Line line,
                                   Nanos interval)
    : core_(std::make_shared<Core>(log, timers, std::move(clock), std::move(line), interval)) {}

// The timer queue may be gone already: its entries are left to find the
// core closed or gone.
KeyedLogThrottle::~KeyedLogThrottle() { core_->close(); }

void KeyedLogThrottle::Record(std::string_view key, const AttrsFn& attrs) { core_->record(key, attrs); }

void KeyedLogThrottle::Flush() { core_->flush(true); }

size_t KeyedLogThrottle::keys() const { return core_->keys(); }

}  // namespace base
