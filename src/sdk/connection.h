// One WebSocket connection to the SDK service (ws or wss), run on an I/O
// thread of its own. The WebSocket layer answers control frames itself (a
// ping with a pong, a close ends the reading); only whole data messages reach
// the message handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace sdk {

struct DialOptions {
  // Whole dial: resolve, TCP, TLS handshake and WebSocket upgrade.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // Largest incoming message; a bigger one ends the reading.
  size_t read_limit = 4 * 1024 * 1024;
  // Each text message must be written within this, else the socket is closed.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Where an exception caught on the I/O thread is logged (standard output
  // when null).
  base::LoggerPtr log;
};

class Connection {
 public:
  // Runs on the I/O thread for each message; text stays readable for
  // kFramePadding (frame.h) bytes past its end, until the handler returns.
  // Returning false stops the reading without calling the end handler.
  using MessageHandler = std::function<bool(std::string_view text)>;
  // Runs once on the I/O thread when reading fails (closed, close frame,
  // message over the limit, network error).
  using EndHandler = std::function<void(const base::Error& err)>;

  virtual ~Connection() = default;

  // Dials url (ws:// or wss://; wss verifies the certificate chain against
  // the system's roots and the host name) directly, without proxy, without
  // extra headers, subprotocol or compression. ctx cancels the dial. When the
  // server answered the upgrade with an error response, *http_status gets its
  // status code (else 0).
  static base::Result<std::shared_ptr<Connection>> Dial(const base::ContextPtr& ctx, std::string_view url,
                                                        const DialOptions& options, int* http_status);

  // Starts the reading loop (once).
  virtual void StartReading(MessageHandler on_message, EndHandler on_end) = 0;

  // Writes one text message and waits for it (one writer at a time; queued
  // behind earlier writes). Must not be called on the I/O thread.
  virtual base::Status Write(std::string text) = 0;
  // Queues one text message without waiting. Safe on the I/O thread (answers
  // to pings). done, when given, runs on the I/O thread with the outcome.
  virtual void WriteNoWait(std::string text, std::function<void(bool ok)> done = nullptr) = 0;
  // Sends a close frame after the write in progress (never interleaved with
  // it) and waits for the closing handshake, at most timeout.
  virtual base::Status WriteClose(uint16_t code, std::string reason, std::chrono::nanoseconds timeout) = 0;
  // Closes the socket without a close frame. Any thread, any number of times.
  virtual void Close() = 0;
  // Closes the socket and waits until the I/O thread has finished (the end
  // handler has run). Not on the I/O thread.
  virtual void Shutdown() = 0;
};

namespace internal {

// A parsed ws/wss address.
struct Endpoint {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;         // as written, else 80 / 443
  std::string host_header;  // host and port as written in the address
  std::string target;       // path (at least "/") and query
};
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// The two stream kinds, built in separate files.
base::Result<std::shared_ptr<Connection>> DialPlain(const base::ContextPtr& ctx, const Endpoint& ep,
                                                    const DialOptions& options, int* http_status);
base::Result<std::shared_ptr<Connection>> DialTLS(const base::ContextPtr& ctx, const Endpoint& ep,
                                                  const DialOptions& options, int* http_status);

}  // namespace internal
}  // namespace sdk
