// The console's HTTP/1.1 transport (Boost.Beast lives only in
// http_server.cpp). It reads requests with the console's time limits, hands
// each to one serve function and writes the Response out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "webadmin/http.h"

namespace webadmin::internal {

struct HttpLimits {
  std::chrono::milliseconds header{5000};   // request headers, from the first byte
  std::chrono::milliseconds request{15000}; // the whole request
  std::chrono::milliseconds reply{90000};   // writing the reply, from the end of the headers
  std::chrono::milliseconds idle{60000};    // a kept-alive connection without a request
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1 << 20;
  // A kept-alive connection is closed after the reply (with "Connection:
  // close") to its max_requests_per_connection-th request, or to the first
  // one that comes after it has been open for connection_lifetime, so that
  // no client holds a place for good by keeping it busy.
  size_t max_requests_per_connection = 100;
  std::chrono::milliseconds connection_lifetime{std::chrono::minutes(5)};
  // A reply whose client takes none of its bytes for stall (read from the
  // kernel: its send queue does not shrink) is given up and the connection
  // closed: a client that does not read its replies holds no place for
  // long. One reply is written at a time per connection (the next pipelined
  // request is read once the reply has been written), the kernel's send
  // buffer of each connection is fixed at send_buffer_bytes (the kernel
  // doubles it for its own bookkeeping), and the server buffers at most
  // max_header_bytes + 64 KiB of a connection's input; the rest waits in
  // the client's own socket.
  std::chrono::milliseconds stall{5000};
  int send_buffer_bytes = 64 * 1024;
  // Open connections, and which one gives its place to a new one at a cap:
  // the rules are Decide's, in admission.h. Each connection costs a
  // descriptor, and the process's data saves need descriptors too: Start
  // cuts max_connections (and max_deferred) to fit half of the open-file
  // limit. backlog: the listen queue, where new connections wait at the
  // total (the kernel caps it at net.core.somaxconn).
  size_t max_connections = 256;
  size_t max_connections_per_address = 32;
  int backlog = 4096;
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds idle_grace{1000};
  std::chrono::milliseconds settle{100};
  std::chrono::milliseconds admission_wait{3000};
  size_t max_deferred_per_address = 32;
  size_t max_deferred = 256;
  // The clock of the admission rules and of connection_lifetime; the other
  // time limits run on the network's own timers.
  std::shared_ptr<const base::Clock> clock = base::DefaultClock();
  int io_threads = 2;
  int handler_threads = 8;
};

class HttpServer {
 public:
  using Serve = std::function<void(Request&, Response&)>;
  using OnFailure = std::function<void(const base::Error&)>;
  // The most of a request's body that may be read, from its head (method,
  // target, headers, remote_ip; no body yet), at most max_body_bytes. A
  // longer body is not read: the request is served with body_too_large and
  // its connection closed. Runs on a network thread: must be quick and must
  // not block.
  using BodyLimit = std::function<size_t(const Request& head)>;

  // Serves on listen_fd (bound and listening; the server owns it from now on
  // and sets its listen queue to limits.backlog).
  // on_failure runs on a serving thread when accepting fails for good.
  // Without body_limit every request may send max_body_bytes.
  static std::shared_ptr<HttpServer> Start(int listen_fd, Serve serve, OnFailure on_failure, HttpLimits limits,
                                           BodyLimit body_limit = nullptr);
  ~HttpServer();

  // Stops accepting, drops connections that wait for a request, lets
  // requests in progress finish; after timeout everything is cut and
  // "context deadline exceeded" returned.
  base::Status Shutdown(std::chrono::nanoseconds timeout);
  bool Stopped() const;
  // Accepted connections that hold a place now, and new ones waiting for one
  // (at their address's share).
  size_t Connections() const;
  size_t Waiting() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webadmin::internal
