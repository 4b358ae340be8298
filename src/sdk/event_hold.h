// Finishing an event on another thread. The event callback runs on a shard
// worker, and a critical event that came back from the spool leaves the spool
// once the callback returns. A callback that hands the event on (to be
// handled later, elsewhere) takes a hold first: the event then stays in the
// spool, and in its file, until the hold says it was handled, and the replay
// leaves it alone meanwhile. A hold dropped without that gives the event back
// to the replay, which queues it again.
//
// An EventHold may be moved to and ended on any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace sdk {

class EventSpool;

class EventHold {
 public:
  EventHold() = default;
  EventHold(std::shared_ptr<EventSpool> spool, uint64_t id) : spool_(std::move(spool)), id_(id) {}
  EventHold(EventHold&& other) noexcept : spool_(std::move(other.spool_)), id_(other.id_) { other.id_ = 0; }
  EventHold& operator=(EventHold&& other) noexcept;
  EventHold(const EventHold&) = delete;
  EventHold& operator=(const EventHold&) = delete;
  // Gives the event back to the replay unless handled() came first.
  ~EventHold() { giveBack(); }

  // The event was handled (or its handler failed for good): it leaves the
  // spool. The hold is empty afterwards.
  void handled();
  // The event was not handled: the replay queues it again. The hold is empty
  // afterwards.
  void giveBack();
  // Whether this hold keeps a spooled event.
  bool holds() const { return spool_ != nullptr && id_ != 0; }

 private:
  std::shared_ptr<EventSpool> spool_;
  uint64_t id_ = 0;
};

// Called from inside the event callback: a hold on the event being
// dispatched on this thread. Empty when the event did not come from the
// spool, when called outside a dispatch, or when taken already.
EventHold HoldDispatchedEvent();

}  // namespace sdk
