// The context every handler of one event shares: it ends 20 seconds after the
// handling began, or when the handling ends. It is made on first use, because
// most events pass through the chains without any handler needing it; the
// deadline still counts from the start of the handling, on the manager's
// clock.
//
// Not thread-safe: one event is handled on one thread. Background work must
// never keep it; it derives its contexts from Manager::runtimeContext().
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/time.h"

namespace plugin {

inline constexpr std::chrono::seconds kEventTimeout{20};

class EventContext {
 public:
  EventContext() : EventContext(*base::DefaultClock()) {}
  // clock must outlive the context. parent (Background when null) may end it
  // sooner: events handled off the shard end with the manager's runtime.
  explicit EventContext(const base::Clock& clock, base::ContextPtr parent = nullptr)
      : clock_(&clock), parent_(std::move(parent)), deadline_(clock.Monotonic() + kEventTimeout) {}
  ~EventContext() {
    if (cancel_) cancel_();
  }
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  const base::ContextPtr& get() {
    if (!ctx_) {
      const auto left = std::max(base::Nanos::zero(), base::Nanos(deadline_ - clock_->Monotonic()));
      std::tie(ctx_, cancel_) = base::WithTimeout(parent_ ? parent_ : base::Background(), left);
    }
    return ctx_;
  }
  // Whether a handler asked for the context (tests).
  bool made() const { return ctx_ != nullptr; }

 private:
  const base::Clock* clock_;
  base::ContextPtr parent_;
  base::SteadyTime deadline_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

}  // namespace plugin
