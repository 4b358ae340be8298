// Which connections of the console to close, and when: one pure decision
// over a snapshot of the connections, plus the reply-rate check of one
// connection. No sockets and no server types: http_server.cpp builds the
// snapshots and carries the answers out; admission_test.cpp tests them as a
// table on a fake clock.
//
// The rules, all of them:
// - Places: every new connection is taken in. When that makes more than
//   max_connections, one place is freed at once (room_order): a connection
//   that has not sent a whole request yet (nothing since its accept, or part
//   of a request), the oldest first; else a kept-alive one between requests
//   with no reply bytes waiting, the one idle longest; else one whose reply
//   is being written or waits in the kernel, the one whose chain of requests
//   began earliest. A connection whose request is being handled is never
//   closed for room. When none can go, the newcomer is closed. When the
//   first to go has not sent a whole request, the oldest eighth of those
//   that have not go together (at most kRoomCandidates), so that a flood's
//   accepts stay cheap.
// - Bytes: when the connections together hold more than max_held_bytes in
//   memory (input buffers, reply bytes not yet handed to the kernel), the
//   one holding the most among those not being handled is closed, until
//   the rest fit (bytes_order).
// - Rate: while a reply has bytes its client has not taken, the client must
//   take, in every rate_window, min_reply_rate x rate_window or all that
//   waited at the window's start; its connection is reset otherwise
//   (KeepsPace). A client that has taken everything the kernel held passes:
//   the server is behind, not the client.
// - Budget: the replies to a chain of pipelined requests share one reply
//   time (HttpLimits::reply) from the end of the first one's headers; a
//   reply still being written past it is reset. The server's rate watch
//   carries out this rule and the rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/time.h"

namespace webadmin::internal {

struct AdmissionLimits {
  // Places; the server cuts it to half of the open-file limit in force.
  size_t max_connections = 4096;
  size_t max_held_bytes = 32u << 20;
  // Bytes per second a client must take of a waiting reply, over each window.
  size_t min_reply_rate = 16u << 10;
  std::chrono::milliseconds rate_window{3000};
};

// What a connection is doing, for the room order.
enum class Phase {
  kReceiving,  // no whole request yet: new, or part of a request arrived
  kIdle,       // kept alive between requests, no reply bytes waiting
  kReplying,   // writing a reply, or its bytes still wait in the kernel
  kHandled,    // a whole request being handled (never closed)
};

struct Connection {
  uint64_t id = 0;
  Phase phase = Phase::kReceiving;
  // kReceiving: the accept, or the first byte of the request on a kept
  // connection. kIdle: the end of the last reply. kReplying: the end of the
  // headers of the first request of its chain.
  base::SteadyTime since{};
  // Bytes it holds in memory: its input buffer and reply bytes not yet
  // handed to the kernel.
  size_t held_bytes = 0;
};

struct Snapshot {
  std::vector<Connection> connections;  // the newcomer not among them
  bool newcomer = false;                // one was just taken in
};

// How many of the room order Decide names at most.
inline constexpr size_t kRoomCandidates = 64;

struct Decision {
  // Close the first room_close of these that can still go (one that has
  // moved on since the snapshot is passed over); when none can, close the
  // newcomer. The first kRoomCandidates of the order.
  std::vector<uint64_t> room_order;
  // 1; or, when the first to go has not sent a whole request, the oldest
  // eighth of those that have not (at most kRoomCandidates): under a flood
  // of new connections an accept then looks at every connection only once
  // in so many, and the ones closed early are the flood's oldest.
  size_t room_close = 0;
  // Close these, the most bytes first, to fit max_held_bytes.
  std::vector<uint64_t> bytes_order;
};

Decision Decide(const Snapshot& snapshot, const AdmissionLimits& limits);

// One window of the reply-rate rule: waiting, what the client had not taken
// at the window's start (reply bytes not handed to the kernel and the
// kernel's send queue); taken, what it took during the window; queued_now,
// the kernel's send queue at the window's end.
bool KeepsPace(size_t waiting, uint64_t taken, size_t queued_now, const AdmissionLimits& limits);

}  // namespace webadmin::internal
