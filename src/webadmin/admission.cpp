/*
 * Moves connections between circular linked lists threaded through the Place objects, so nothing
 * is allocated per connection beyond the map's lists. A place taken in is on exactly one list, and
 * its state tells which: a slot of the order, the handled list or the held one. Each transition
 * unlinks first, then links again and adjusts the counts.
 */
#include "webadmin/admission.h"

#include <algorithm>

namespace webadmin::internal {

size_t PlacesInForce(size_t max_connections, uint64_t open_file_limit) {
  return std::max<size_t>(std::min<uint64_t>(max_connections, open_file_limit / 2), 1);
}

void Places::unlink(Place* p) {
  p->prev_->next_ = p->next_;
  p->next_->prev_ = p->prev_;
  p->prev_ = p->next_ = nullptr;
}

void Places::append(Place* head, Place* p) {
  p->prev_ = head->prev_;
  p->next_ = head;
  head->prev_->next_ = p;
  head->prev_ = p;
}

void Places::list(Place* p, PlaceTime credited, int64_t slot) {
  p->credited_ = credited;
  p->slot_ = slot;
  append(&order_[slot].head, p);
  p->state_ = Place::State::kListed;
}

void Places::leaveList(Place* p) {
  unlink(p);
  // A sentinel pointing at itself means an empty list. Erasing it at once lets Stalest take the
  // first list's head without checking. This needs slot_ unchanged since the place was listed.
  if (auto it = order_.find(p->slot_); it != order_.end() && it->second.head.next_ == &it->second.head) {
    order_.erase(it);
  }
}

Place* Places::Stalest() {
  return order_.empty() ? nullptr : order_.begin()->second.head.next_;
}

void Places::hold(Place* p, PlaceTime now) {
  // Every hold has the same length, so appending keeps held_ sorted by expiry as long as now does
  // not go back, and lapseHolds can stop at the first hold still running.
  p->held_until_ = now + std::chrono::duration_cast<PlaceTime::duration>(credit_) / 2;
  append(&held_, p);
  p->state_ = Place::State::kHeld;
}

void Places::lapseHolds(PlaceTime now) {
  while (held_.next_ != &held_ && held_.next_->held_until_ <= now) {
    Place* p = held_.next_;
    unlink(p);
    list(p, p->credited_, p->slot_);
  }
}

void Places::Progress(Place* p, PlaceTime now) {
  lapseHolds(now);
  const bool credited = now - p->credited_ >= credit_;
  if (p->state_ == Place::State::kHeld) {
    unlink(p);
    if (credited) {
      p->credited_ = now;
      p->slot_ = slotOf(now);
    }
    hold(p, now);
    return;
  }
  if (p->state_ == Place::State::kListed) {
    if (!credited) return;
    leaveList(p);
  } else if (p->state_ == Place::State::kHandled) {
    unlink(p);
    --handled_count_;
    freed();
  } else {
    return;
  }
  if (credited) {
    list(p, now, slotOf(now));
  } else {
    list(p, p->credited_, p->slot_);
  }
}

void Places::Handling(Place* p) {
  if (p->state_ == Place::State::kListed) {
    leaveList(p);
  } else if (p->state_ == Place::State::kHeld) {
    unlink(p);
  } else {
    return;
  }
  append(&handled_, p);
  p->state_ = Place::State::kHandled;
  ++handled_count_;
}

void Places::Leave(Place* p) {
  if (p->state_ == Place::State::kHandled) {
    unlink(p);
    --handled_count_;
    freed();
  } else if (p->state_ == Place::State::kHeld) {
    unlink(p);
    freed();
  } else if (p->state_ == Place::State::kListed) {
    leaveList(p);
  } else {
    return;
  }
  p->state_ = Place::State::kOut;
  --count_;
}

}  // namespace webadmin::internal
