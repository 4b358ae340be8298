// Apart from http_server.cpp: the kernel's tcp_info (with the acknowledged
// byte count) comes from <linux/tcp.h>, which clashes with the
// <netinet/tcp.h> that Asio includes.
#include "webadmin/socket_queues.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <limits>

namespace webadmin::internal {

bool ReadSocketQueues(int fd, SocketQueues* out) {
  int in = 0, pending = 0;
  if (::ioctl(fd, FIONREAD, &in) != 0 || ::ioctl(fd, SIOCOUTQ, &pending) != 0) return false;
  out->unread_input = static_cast<size_t>(in < 0 ? 0 : in);
  out->unsent_output = static_cast<size_t>(pending < 0 ? 0 : pending);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    out->taken = info.tcpi_bytes_acked;
  } else {
    // A kernel without the count: the queue shrinking is the peer taking.
    out->taken = std::numeric_limits<uint64_t>::max() - out->unsent_output;
  }
  return true;
}

}  // namespace webadmin::internal
