// Apart from http_server.cpp: the kernel's tcp_info (with the state of the
// connection) comes from <linux/tcp.h>, which clashes with the
// <netinet/tcp.h> that Asio includes.
#include "webadmin/socket_queues.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace webadmin::internal {

namespace {
// tcpi_state's values (the kernel's, not exported by <linux/tcp.h>).
constexpr uint8_t kStateClose = 7;
constexpr uint8_t kStateListen = 10;
}  // namespace

bool ReadSocketQueues(int fd, SocketQueues* out) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info.tcpi_state ||
      info.tcpi_state == kStateClose || info.tcpi_state == kStateListen) {
    return false;
  }
  int pending = 0;
  if (::ioctl(fd, SIOCOUTQ, &pending) != 0) return false;
  out->unsent_output = static_cast<size_t>(pending < 0 ? 0 : pending);
  return true;
}

}  // namespace webadmin::internal
