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

// The console's connection limits. The defaults here are the only ones:
// Server builds the limits it runs with from them (ConsoleHttpLimits).
struct HttpLimits {
  // A request's headers: the first one's from the accept, a later one's
  // from when the server turns to it (its first byte, or the reply before
  // it written when it was sent behind that one).
  std::chrono::milliseconds header{5000};
  std::chrono::milliseconds request{15000}; // the whole request
  // A reply, from the end of its request's headers (see Response::late_reply):
  // the bytes of a reply its client has not taken when that time is up are
  // dropped by a reset, also once the server has closed its side.
  std::chrono::milliseconds reply{90000};
  std::chrono::milliseconds idle{60000};    // a kept-alive connection without a request
  // What a request's method, target and header fields may hold together,
  // and how many fields it may have; past either it is answered 431.
  size_t max_header_bytes = 16 * 1024;
  size_t max_header_fields = 100;
  size_t max_body_bytes = 1 << 20;
  // A connection's request memory, taken when its first byte comes and
  // given back while it waits between requests and while its request is
  // handled and answered (unless more than 4 KiB of a further request was
  // read behind it), mapped apart from the heap:
  // an input buffer of max_header_bytes (further pipelined requests wait in
  // the kernel), the request's method, target and fields as read, and its
  // body when the body limit of its head (see BodyLimit) is at most
  // short_body_bytes. A longer body allowed is read onto the heap.
  size_t short_body_bytes = 8 * 1024;
  // A kept-alive connection is closed after the reply (with "Connection:
  // close") to its max_requests_per_connection-th request, or to the first
  // one that comes after it has been open for connection_lifetime.
  size_t max_requests_per_connection = 100;
  std::chrono::milliseconds connection_lifetime{std::chrono::minutes(5)};
  // One reply is written at a time per connection, and the kernel's send
  // buffer of each connection is fixed at send_buffer_bytes (the kernel
  // doubles it for its own bookkeeping). Reply bytes from files go from the
  // file to the socket without passing through the program's memory.
  int send_buffer_bytes = 64 * 1024;
  // Places; cut to half of the open-file limit in force at each accept.
  // Which connection gives its place to a new one: see admission.h; a
  // connection's progress counts at most once per progress_credit.
  size_t max_connections = 4096;
  std::chrono::milliseconds progress_credit{1000};
  int backlog = 4096;  // the listen queue (the kernel caps it at net.core.somaxconn)
  // The clock of every time limit; the network's own timers wait out what
  // it says is left.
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
  // Accepted connections that hold a place now, those holding request
  // memory, the request memories mapped (those and those kept for reuse),
  // and the places in force (max_connections, cut to half of the open-file
  // limit). Thread-safe.
  size_t Connections() const;
  size_t RequestMemories() const;
  size_t MappedRequestMemories() const;
  size_t MaxConnections() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webadmin::internal
