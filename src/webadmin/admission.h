// The console's rule on connections, as plain data (no sockets, no server
// types): which one gives its place to a new one. http_server.cpp keeps
// every connection in one Places under its lock and carries out what it
// answers; admission_test.cpp tests it as tables.
//
// Room: every new connection is taken in at once. When that makes more
// than the places in force (PlacesInForce), the stalest connection is closed
// for it: the one that has gone longest without progress, whatever it is
// doing (waiting for its first byte, sending part of a request, waiting
// between requests, or taking a reply). Progress is its accept, the whole
// headers of a request, its request's handler done, and the end of a
// reply, counted at most once per credit (a second) for each connection; a
// trickle of bytes is not progress. An accept counts a credit ahead, as the
// progress its request will make: a new connection, whether or not
// anything of it has been read yet, is fresher than every place that made
// progress before it or within its first credit, so only the accepts of
// newcomers after it can make it the stalest, and requests sent on the
// places already held cannot. A connection asking as fast as the server
// answers is no fresher than one asking once a second.
//
// A connection whose whole request is being handled is out of the order and
// never closed for room (when its handler is done it comes back as fresh as
// its last counted progress), and so is a held one (below). When every
// place is being handled or held, nothing can go: the new one waits to be
// taken in until a handler is done, a hold lapses or a connection ends. A
// place freed meanwhile (a handled or held connection ended, or a handler
// done) is the one waiter's: it is held out of the order, so that the
// newcomer after it waits for the next place instead of closing it. Each
// place freed while newcomers wait holds one of them, the one that waited
// first and then those behind it in the listen queue, and no more: the
// accept loop ends the shortage when the queue is empty, after a burst of
// accepts and on an accept error. A hold lasts while the connection makes
// progress: whole headers within half a credit of being taken in and its
// whole request within half a credit of them, then it is handled as any
// other. One that does not goes back into the order, as fresh as its
// accept, so that newcomers are never kept out by held connections that
// send nothing (it still goes at its header time when nobody needs its
// place). A lapsed hold's place is closeable, not freed: the newcomer that
// takes it is not held for it.

// The order is lists of a sixteenth of the credit each, by the time of the
// progress last counted, in a map: a step costs a lookup among the lists,
// whose number grows with the spread of the connections' ages (at most a
// few thousand), not with their count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace webadmin::internal {

// The places: max_connections, cut to half of the open-file limit in force
// (the process's data saves need descriptors too); at least 1.
size_t PlacesInForce(size_t max_connections, uint64_t open_file_limit);

using PlaceTime = std::chrono::steady_clock::time_point;

class Places;

// A connection's link in the order. The connection owns it; a Places only
// links it, and every call about it is made under the lock of that Places.
class Place {
 public:
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Closed to make room for another: its connection is to end.
  bool ClosedForRoom() const { return state_ == State::kClosed; }

 private:
  friend class Places;
  enum class State { kOut, kListed, kHandled, kHeld, kClosed };
  Place* prev_ = nullptr;
  Place* next_ = nullptr;
  State state_ = State::kOut;
  PlaceTime credited_{};  // its last progress counted
  int64_t slot_ = 0;      // the list it is in (or goes back to from its hold)
  PlaceTime held_until_{};  // kHeld: when its hold lapses without progress
};

// Not thread-safe: the caller's lock guards it and every Place in it.
class Places {
 public:
  explicit Places(std::chrono::nanoseconds credit = std::chrono::seconds(1))
      : credit_(credit),
        slot_length_(std::max<int64_t>(std::chrono::duration_cast<PlaceTime::duration>(credit).count() / kSlots, 1)) {
    handled_.prev_ = handled_.next_ = &handled_;
    held_.prev_ = held_.next_ = &held_;
  }
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Takes newcomer in at now, counted a credit ahead, closing the stalest for it
  // while the places taken would pass `places` (one at a time; more only
  // after the places were cut). Each one closed is out of the order and
  // marked closed before close(place) runs. False, with nothing closed,
  // when no other can go: every place is being handled or held (newcomer is
  // then not in, and the places are short until EndShortage). While they
  // are short, a newcomer taken in is held for each place freed.
  template <class Close>
  bool Admit(Place* newcomer, size_t places, PlaceTime now, Close&& close) {
    lapseHolds(now);
    while (count_ + 1 > places) {
      Place* stalest = Stalest();
      if (!stalest) break;
      leaveList(stalest);
      stalest->state_ = Place::State::kClosed;
      --count_;
      close(stalest);
    }
    if (count_ + 1 > places) {
      short_ = true;
      return false;
    }
    ++count_;
    const PlaceTime ahead = now + std::chrono::duration_cast<PlaceTime::duration>(credit_);
    if (short_ && freed_ > 0) {
      --freed_;
      newcomer->credited_ = ahead;
      newcomer->slot_ = slotOf(ahead) + 1;
      hold(newcomer, now);
    } else {
      list(newcomer, ahead, slotOf(ahead) + 1);
    }
    return true;
  }
  // The newcomers that waited are all in (or no longer waiting): places
  // freed from now on hold nobody until a newcomer finds no room again.
  void EndShortage() {
    short_ = false;
    freed_ = 0;
  }

  // p made progress at now (or its handler is done): it becomes the
  // freshest when its last progress counted is a credit old (a newcomer's
  // accept, counted ahead, two credits after it); else it stays
  // where it is (back from its handler, where that progress put it). A
  // held one stays held, for another half credit. Nothing for a place not
  // taken in or closed.
  void Progress(Place* p, PlaceTime now);
  // p's whole request is being handled: out of the order (a held one no
  // longer held), still holding its place.
  void Handling(Place* p);
  // p's connection ended: its place is free. Nothing for one closed for
  // room (its place was freed then) or never taken in.
  void Leave(Place* p);

  // Places taken: in the order, being handled or held.
  size_t Count() const { return count_; }
  size_t Handled() const { return handled_count_; }
  // The one that goes next, or null when every place is being handled or
  // held.
  Place* Stalest();

  // Every place taken, the order's stalest first, then those being
  // handled, then those held.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [slot, list] : order_) {
      for (Place* p = list.head.next_; p != &list.head; p = p->next_) f(p);
    }
    for (Place* p = handled_.next_; p != &handled_; p = p->next_) f(p);
    for (Place* p = held_.next_; p != &held_; p = p->next_) f(p);
  }

 private:
  // The places whose last progress counted fell in one slot, in the order
  // it was counted (one back from its handler at the end).
  struct List {
    List() { head.prev_ = head.next_ = &head; }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    Place head;
  };
  static void unlink(Place* p);
  static void append(Place* head, Place* p);
  static constexpr int64_t kSlots = 16;  // lists a credit
  int64_t slotOf(PlaceTime t) const { return t.time_since_epoch().count() / slot_length_; }
  // Into the list of slot, counted at credited.
  void list(Place* p, PlaceTime credited, int64_t slot);
  // Out of its list, which goes when that leaves it empty.
  void leaveList(Place* p);
  // Held (again) from now, for half a credit.
  void hold(Place* p, PlaceTime now);
  // Holds that lapsed by now go back into the order.
  void lapseHolds(PlaceTime now);
  // A place became free or closeable: while the places are short, it holds
  // the next newcomer.
  void freed() {
    if (short_) ++freed_;
  }

  const std::chrono::nanoseconds credit_;
  const int64_t slot_length_;      // in PlaceTime's ticks
  std::map<int64_t, List> order_;  // by slot, the oldest first
  Place handled_;                  // sentinel of those being handled
  Place held_;                     // sentinel of those held, the first to lapse first
  size_t count_ = 0;
  size_t handled_count_ = 0;
  bool short_ = false;  // a newcomer found no room, since EndShortage
  size_t freed_ = 0;    // places freed while short, not yet given
};

}  // namespace webadmin::internal
