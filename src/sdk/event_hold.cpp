/*
 * Each ending reports to the spool at most once, because the hold empties itself afterwards.
 */
#include "sdk/event_hold.h"

#include <utility>

#include "sdk/event_spool.h"

namespace sdk {

EventHold& EventHold::operator=(EventHold&& other) noexcept {
  if (this != &other) {
    // Overwriting id_ first would leave the old event held with nobody to release it.
    giveBack();
    spool_ = std::move(other.spool_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void EventHold::handled() {
  if (spool_ && id_ != 0) spool_->remove(id_);
  spool_.reset();
  id_ = 0;
}

void EventHold::giveBack() {
  if (spool_ && id_ != 0) spool_->unhold(id_);
  spool_.reset();
  id_ = 0;
}

}  // namespace sdk
