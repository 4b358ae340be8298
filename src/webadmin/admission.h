// Which connection gives its place when the console's connections are at a
// cap: one pure decision over a snapshot of what every connection is doing
// (the server's own state and the kernel's socket queues) and the time.
// No sockets, no Beast: http_server.cpp builds the snapshot and carries the
// decision out; admission_test.cpp tests it as a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "webadmin/http_server.h"

namespace webadmin::internal {

// What a connection that holds a place is doing.
enum class Phase {
  kNew,        // accepted; nothing of a request has been read yet
  kKept,       // kept alive after a reply, waiting for the next request
  kReceiving,  // part of a request has been read, not its end
  kBusy,       // a whole request read: being handled, or its connection closing
  kReplying,   // writing a reply
};

struct Connection {
  uint64_t id = 0;
  std::string address;
  Phase phase = Phase::kNew;
  // kNew: the accept. kKept: the end of the last reply. kReceiving: the
  // first byte of its run of requests (requests that follow each other
  // without a pause count as one). kReplying: the start of the reply.
  base::SteadyTime since{};
  // Replies written on it so far.
  size_t answered = 0;
  // From the kernel: bytes the client sent that the server has not read
  // yet (FIONREAD), bytes of replies the client has not taken yet (the send
  // queue, SIOCOUTQ), and when the client was last seen taking reply bytes.
  size_t unread_input = 0;
  size_t unsent_output = 0;
  base::SteadyTime taken{};
};

// A newcomer accepted while its address held its share, waiting for a place.
struct Waiter {
  uint64_t id = 0;
  std::string address;
  base::SteadyTime since{};
  // What its client has sent so far (FIONREAD): 0 when nothing yet.
  size_t unread_input = 0;
};

struct Snapshot {
  std::vector<Connection> connections;  // every connection that holds a place
  std::vector<Waiter> line;             // the waiting newcomers, first come first
};

struct Newcomer {
  // Empty: a connection still in the listen queue while the total is full
  // (its address is not known before the accept).
  std::string address;
  // Its entry in the line, when it waits already.
  std::optional<uint64_t> waiting;
  // In the listen queue: since when the server has looked for room for it.
  base::SteadyTime since{};
};

struct Decision {
  enum Kind {
    kAdmit,        // take a free place
    kClose,        // close `close`, then take its place
    kWait,         // join the line, or stay in it, and ask again after settle
    kWaitInstead,  // close `close`, a waiter, and join the line in its stead
    kRefuse,       // close the newcomer unanswered
  };
  Kind kind = kWait;
  uint64_t close = 0;
};

// The console's admission rules, all of them:
//
// A connection is judged only by what its client did, as the kernel shows
// it. Never closed for room: one handling a request, one whose bytes the
// server has not read yet (the server is behind, not the client), and one
// writing a reply that has all gone to the kernel (the same). The others,
// in the order they give their places:
//   1. stalled: its client has taken none of its reply for `quiet` (bytes
//      wait in the send queue; a reply that is still being written, or one
//      written whole and not taken), the longest stalled first;
//   2. silent: new, it has sent nothing since its accept for `quiet`
//      (idle_grace at the total); kept alive after its first reply,
//      nothing since for `quiet` (its client may pause before it reads);
//      kept alive after more replies, at once (its client has had its
//      answers); the one silent longest first;
//   3. sending: part of a request arrived; the run of requests that began
//      first goes first; at the total only once it has run for idle_grace.
// Never the others, but they will soon be one of these, so a newcomer waits
// for them instead of closing the next in the order: a reply whose client
// stopped taking it less than `quiet` ago (before a silent one goes, for
// admission_wait at most), a new or kept-alive connection silent for less
// long (before one still sending goes; its request may be on its way), and
// at the total one sending for less than idle_grace.
//
// At an address's share (max_connections_per_address) a newcomer from it
// takes a free place or one of its own address's, in that order. While it
// cannot, it waits in a line (at most max_deferred_per_address of an
// address and max_deferred in all) and asks again every settle, keeping its
// place: free places and the ones that can be closed go to the ones before
// it first (those that have sent something before those that have sent
// nothing, each in the order they came), except a kept-alive one between
// two requests (at the next look it may have moved on): whoever asks first
// takes it. One that finds the
// line of its address full takes at once what can
// go; else it takes the place in the line of the waiter that has sent
// nothing and waited longest, which is closed. After admission_wait, or
// when it can do neither, it is refused: closed unanswered.
//
// At the total (max_connections) new connections wait in the listen queue,
// first come first; the place is taken from the address that holds the
// most connections (of those that hold as many, the first in the order),
// and from one that holds fewer only when none of the busiest can give
// one or soon will.
Decision Decide(const Snapshot& snapshot, const Newcomer& newcomer, base::SteadyTime now, const HttpLimits& limits);

}  // namespace webadmin::internal
