// The console's HTTP/1.1 transport (Boost.Beast lives only in
// http_server.cpp). It reads requests with the console's time limits, hands
// each to one serve function and writes the Response out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/log.h"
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
  // A reply whose peer takes none of its bytes for stall is given up and the
  // connection closed: a client that does not read its replies holds no
  // place for long. One reply is written at a time per connection (the
  // next pipelined request is read once the reply has been written), the
  // kernel's send buffer of each connection is fixed at send_buffer_bytes
  // (the kernel doubles it for its own bookkeeping), and the server buffers
  // at most max_header_bytes + 64 KiB of a connection's input; the rest
  // waits in the client's own socket.
  std::chrono::milliseconds stall{5000};
  int send_buffer_bytes = 64 * 1024;
  // Open connections. Each costs a descriptor, and the process's data saves
  // need descriptors too. At either cap a connection that is not handling a
  // request gives its place to the new one, in this order: one whose reply
  // the peer has not taken for quiet (stalled); one that has sent nothing
  // of a request (new, or idle between requests) for at least quiet, the
  // one waiting longest first; one that has sent nothing for less long
  // (its request may still be on its way); one still sending its request,
  // the one sending longest first (requests that follow each other without
  // a pause count as one). At the total the connection is taken from the
  // address that holds the most connections, so that a flood from one
  // address never takes another's. A connection handling a request is never
  // closed for this. Without such a one, above the total the server stops
  // accepting (the rest wait in the listen queue) and above the
  // per-address count a new connection waits a moment (see settle), then is
  // closed.
  size_t max_connections = 256;
  size_t max_connections_per_address = 32;
  std::chrono::milliseconds quiet{500};
  // At the total, an idle kept-alive or stalled connection goes at once,
  // any other one once it has waited (or been sending) idle_grace: new ones
  // wait in the listen queue in their order meanwhile, and a flood of them
  // cannot drop the connections just taken before their requests are read.
  std::chrono::milliseconds idle_grace{3000};
  // At the per-address count, after address_grace: the new connection
  // would be closed, and any grace lets connections renewed within it keep
  // every newer one out.
  std::chrono::milliseconds address_grace{0};
  // At the per-address count, a connection accepted less than settle ago
  // that has sent nothing yet is not closed for a new one at once: its
  // first bytes may be on their way (a client connects, then writes). Nor
  // is the new one closed when none of its address can give its place now
  // (all handling requests, or replies only beginning to stall). The new
  // connection waits settle and asks again, for admission_wait in all; at
  // most max_deferred_per_address (max_deferred in all) wait so, and beyond
  // that the choice is made at once.
  std::chrono::milliseconds settle{100};
  std::chrono::milliseconds admission_wait{1500};
  size_t max_deferred_per_address = 32;
  size_t max_deferred = 256;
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

  // Serves on listen_fd (bound and listening; the server owns it from now on).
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
  // Accepted connections that hold a place now.
  size_t Connections() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webadmin::internal
