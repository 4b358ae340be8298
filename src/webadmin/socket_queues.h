// What the kernel holds for one TCP socket, read without disturbing it:
// whether a client has taken its reply is judged from this, not from the
// server's own progress (a busy server must not blame a client that reads).
#pragma once

#include <cstddef>
#include <cstdint>

namespace webadmin::internal {

struct SocketQueues {
  size_t unsent_output = 0;  // written, not yet taken by the peer (SIOCOUTQ)
};

// False when fd is not a connected TCP socket (any more): also once the
// kernel has dropped the connection (a reset), whose counts mean nothing
// then. The server asks only on the socket's own strand, while the socket
// is open.
bool ReadSocketQueues(int fd, SocketQueues* out);

}  // namespace webadmin::internal
