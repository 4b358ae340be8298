// Cancellation and deadlines, after Go's context. A Context is cancelled by its
// cancel function, by its parent, or when its deadline passes; every blocking
// wait in the program takes one. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Safe to call many times and from any thread; only the first call counts.
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Registration of a callback run once when the context ends; destroying the
  // handle unregisters it (waiting if it is running right now elsewhere).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<const Context> ctx_;
    uint64_t id_ = 0;
  };

  ~Context();

  bool Done() const;
  // nullopt while live; else Canceled "context canceled" or DeadlineExceeded
  // "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends. WaitFor returns true when it ended. A
  // waiter may wake before every OnDone callback has finished.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Sleeps d; returns false when cut short by the end of the context.
  bool SleepFor(std::chrono::nanoseconds d) const { return !WaitFor(d); }

  // Runs fn (on the cancelling thread, or at once when already ended). fn
  // runs under the panic guard and must be short. Observing a context does
  // not change it, so this works on a const reference too.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Implementation detail, public for make_shared.
  struct Private;
  explicit Context(Private);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  void cancel(const Error& err);
  void unregister(uint64_t id) const;

  ContextPtr parent_;                   // set at creation, never changed
  std::optional<SteadyTime> deadline_;  // set at creation, never changed
  mutable std::mutex mu_;               // guards everything below
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  mutable std::list<std::pair<uint64_t, std::function<void()>>> callbacks_;
  mutable uint64_t next_id_ = 1;
  // The callback being run by the cancelling thread (0: none).
  mutable uint64_t running_id_ = 0;
  mutable std::thread::id running_thread_;
  Registration parent_reg_;
  std::shared_ptr<void> timer_;  // deadline timer handle; releasing it cancels the timer
};

// The root context: never ends (OnDone on it registers nothing).
ContextPtr Background();
// A null parent means Background(). A child ends with its parent's error; once
// ended (or destroyed) it leaves its parent's list and drops its deadline
// timer, so a long-lived parent does not collect finished children. The
// cancel function holds the context weakly.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

}  // namespace base
