// The console's two rules on connections, as plain data (no sockets, no
// server types): which one gives its place to a new one, and how fast a
// client must take its replies. http_server.cpp keeps every connection in
// one Places under its lock, asks KeepsPace on each connection's own
// strand, and carries out what they answer; admission_test.cpp tests them
// as tables.
//
// Room: every new connection is taken in at once. When that
// makes more than the places in force (PlacesInForce), the stalest
// connection is closed for it: the one that has gone longest without
// progress, whatever it is doing (waiting for its first byte, sending part
// of a request, waiting between requests, or taking a reply). Progress is
// its accept, the whole headers of a request, its request's handler done,
// and the end of a reply; a trickle of bytes is not. So a new connection is
// always the freshest, whether or not anything of it has been read yet. A
// connection whose whole request is being handled is out of the order and
// never closed for room; when every other place is being handled, the new
// one is closed instead. Each step costs the same with 10 connections or
// 4,096: the order is a list that a connection moves to the end of on
// progress.
//
// Pace: a reply (or the chain of replies to pipelined requests) has its
// time, from the end of the first one's headers (HttpLimits::reply), to be
// taken by its client. While reply bytes wait for it (not yet handed to the
// kernel, or in its send queue), in every window the client must take its
// share of what waited at the window's start: that much times the window
// over the time left, all of it once less than a window is left. A client
// that took everything the kernel held passes (the server was behind, not
// the client). So a client that would take the rest within the time left
// at its present rate is never reset for pace, and one that takes nothing
// is reset within a window or two; past the time, bytes still waiting end
// the connection too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace webadmin::internal {

// The places: max_connections, cut to half of the open-file limit in force
// (the process's data saves need descriptors too); at least 1.
size_t PlacesInForce(size_t max_connections, uint64_t open_file_limit);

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
  enum class State { kOut, kListed, kHandled, kClosed };
  Place* prev_ = nullptr;
  Place* next_ = nullptr;
  State state_ = State::kOut;
};

// Not thread-safe: the caller's lock guards it and every Place in it.
class Places {
 public:
  Places();
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Takes newcomer in as the freshest, closing the stalest for it while
  // the places taken would pass `places` (one at a time; more only after
  // the places were cut). Each one closed is out of the order and marked
  // closed before close(place) runs. False, with nothing closed, when no
  // other can go: every place is being handled (newcomer is then not in).
  template <class Close>
  bool Admit(Place* newcomer, size_t places, Close&& close) {
    while (count_ + 1 > places && listed_.next_ != &listed_) {
      Place* stalest = listed_.next_;
      unlink(stalest);
      stalest->state_ = Place::State::kClosed;
      --count_;
      close(stalest);
    }
    if (count_ + 1 > places) return false;
    append(&listed_, newcomer);
    newcomer->state_ = Place::State::kListed;
    ++count_;
    return true;
  }

  // p made progress (or its handler is done): it becomes the freshest.
  // Nothing for a place not taken in or closed.
  void Progress(Place* p);
  // p's whole request is being handled: out of the order, still holding
  // its place.
  void Handling(Place* p);
  // p's connection ended: its place is free. Nothing for one closed for
  // room (its place was freed then) or never taken in.
  void Leave(Place* p);

  // Places taken: in the order or being handled.
  size_t Count() const { return count_; }
  size_t Handled() const { return handled_count_; }

  // Every place taken, the order's stalest first, then those being handled.
  template <class F>
  void ForEach(F&& f) const {
    for (const Place* list : {&listed_, &handled_}) {
      for (Place* p = list->next_; p != list; p = p->next_) f(p);
    }
  }

 private:
  static void unlink(Place* p);
  static void append(Place* head, Place* p);

  Place listed_;   // sentinel of the order, stalest next
  Place handled_;  // sentinel of those being handled
  size_t count_ = 0;
  size_t handled_count_ = 0;
};

// One window of the pace: waiting, what the client had not taken at the
// window's start; taken, what it took during the window; queued_now, the
// kernel's send queue at its end; window, its length; left, the time its
// chain had left at its start.
bool KeepsPace(uint64_t waiting, uint64_t taken, uint64_t queued_now, std::chrono::nanoseconds window,
               std::chrono::nanoseconds left);

}  // namespace webadmin::internal
