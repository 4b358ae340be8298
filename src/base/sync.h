// Small synchronisation types standing in for Go's channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

// A level-triggered signal that can be raised and awaited; Reset lowers it.
// Thread-safe.
class Event {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until set or ctx ends; true when set.
  bool Wait(const Context& ctx) const;
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards set_
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts running jobs so that a stop can wait for them (Go's WaitGroup):
// Add before a job starts, Done when it ends. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Waits at most d for the count to reach zero; true when it did.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards count_
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A channel of one slot: Offer never blocks (false when full), Take waits.
// Thread-safe; the Slot must outlive every waiting Take.
template <class T>
class Slot {
 public:
  bool Offer(T v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    auto v = std::move(value_);
    value_.reset();
    return v;
  }
  // Waits until a value arrives or ctx ends (nullopt).
  // A value already there is returned even when ctx has ended.
  std::optional<T> Take(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value() || ctx.Done(); });
    if (!value_) return std::nullopt;
    auto v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace base
