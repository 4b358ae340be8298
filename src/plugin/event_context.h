// The context every handler of one event shares: it ends 20 seconds after the
// handling began, or when the handling ends. It is made on first use, because
// most events pass through the chains without any handler needing it; the
// deadline still counts from the start of the handling.
//
// Not thread-safe: one event is handled on one thread. Background work must
// never keep it; it derives its contexts from Manager::runtimeContext().
#pragma once

#include <chrono>

#include "base/context.h"

namespace plugin {

inline constexpr std::chrono::seconds kEventTimeout{20};

class EventContext {
 public:
  EventContext() : deadline_(std::chrono::steady_clock::now() + kEventTimeout) {}
  ~EventContext() {
    if (cancel_) cancel_();
  }
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  const base::ContextPtr& get() {
    if (!ctx_) std::tie(ctx_, cancel_) = base::WithDeadline(base::Background(), deadline_);
    return ctx_;
  }
  // Whether a handler asked for the context (tests).
  bool made() const { return ctx_ != nullptr; }

 private:
  base::SteadyTime deadline_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

}  // namespace plugin
