// The framework client: the program's one link to the host framework's SDK
// service. One Client exists per process; the main loop runs one connection at
// a time with RunConnection and reconnects after every ending. Requests go
// through Call (at most 32 in flight, behind the circuit breaker); events are
// parsed, queued per bot and group and handed to the event callback on the
// queue workers.
//
// Thread safety: every public method may be called from any thread, except
// that only one RunConnection may run at a time (the main loop's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "sdk/actions.h"
#include "sdk/event.h"

namespace sdk {

// Copied into the client by NewClient. URL and Token change at run time
// through SetEndpoint / ClearEndpoint.
struct ClientConfig {
  std::string URL;             // ws:// or wss:// address of the SDK service
  std::string Token;           // service token, sent in the "auth" frame only
  std::string Name;            // plugin name for the "auth" frame
  std::string Version;         // program version for the "auth" frame
  std::string Author;          // maker handle for the "auth" frame
  std::string MetricsFile;     // traffic metrics file; empty without the console
  std::string EventSpoolFile;  // critical-event spool; empty disables the spool
};

// Timings and limits of the wire protocol. The defaults are the protocol's;
// tests shrink them so that heartbeats and time-outs run in milliseconds.
struct ClientOptions {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  // A tick finding no frame for longer than this ends the connection.
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(90);
  // Whole dial: resolve, TCP, TLS and the WebSocket upgrade.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(1);
  // Deadline of a Call whose context has none.
  std::chrono::nanoseconds default_call_timeout = std::chrono::seconds(30);
  size_t read_limit = 4 * 1024 * 1024;
  // Wall clock for lastFrame and the silence rule; the real clock when null.
  std::shared_ptr<const base::Clock> clock;
};

// The framework answered an action as failed. Attached to an Error of kind
// ActionRejected whose text is "SDK action <action> 失败: <message>"; callers
// tell a refusal from a transport failure with err.As<sdk::ActionError>().
class ActionError final : public base::ErrorDetail {
 public:
  ActionError(std::string action, std::string message)
      : action_(std::move(action)), message_(std::move(message)) {}
  const std::string& Action() const { return action_; }
  const std::string& Message() const { return message_; }
  std::string Text() const;

  // The error value carrying this detail.
  static base::Error Make(std::string action, std::string message);

 private:
  std::string action_;
  std::string message_;
};

// The request was given up before its frame was written: the framework
// never saw it, so a caller may send it again without duplicating anything.
// Attached to errors of Call (find it with err.As<sdk::NotSentError>()).
class NotSentError final : public base::ErrorDetail {
 public:
  // The same text and kind, marked as never sent.
  static base::Error Mark(const base::Error& err);
};

// Takes the connection's context (cancelled when the connection ends).
using ConnectedCallback = std::function<base::Status(const base::ContextPtr& conn_ctx)>;
// Called on a queue worker; events of one bot and group arrive in order.
using EventCallback = std::function<void(Event&&)>;

// Counter snapshot for the dashboard (the stability metrics are built on it).
struct ClientCounters {
  uint64_t connections = 0;
  uint64_t events_received = 0;
  uint64_t events_dropped = 0;
  uint64_t event_panics = 0;
  int64_t event_queue_depth = 0;
  uint64_t event_queue_high_water = 0;
  uint64_t events_spooled = 0;
  uint64_t events_replayed = 0;
  uint64_t event_spool_discarded = 0;
  int64_t action_inflight = 0;
  int64_t last_frame_unix_nanos = 0;  // 0 before the first connection
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;
};

// The typed actions (TypedActions) all go through Call.
class Client final : public TypedActions {
 public:
  // Connects nothing and cannot fail. A null logger means a logger writing
  // to standard output at info level.
  static std::shared_ptr<Client> NewClient(base::LoggerPtr logger, ClientConfig config,
                                           ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when URL and Token, trimmed, are both non-empty.
  bool Configured() const;
  // Returns once Configured() holds, or the context's error when ctx ends first.
  base::Status WaitForConfiguration(const base::ContextPtr& ctx);
  // Stores both values as given, wakes WaitForConfiguration and closes the
  // current connection's socket (no close frame) so the main loop reconnects.
  void SetEndpoint(std::string url, std::string token);
  // Empties Token (URL kept) and closes the current socket the same way.
  void ClearEndpoint();
  // True from "auth_ok" to the end of that connection.
  bool Connected() const;

  // Runs one connection from dial to end on the calling thread and returns
  // why it ended; never success. When ctx ends once the WebSocket is open, a
  // close frame 1000 "shutdown" is sent and the context's error returned.
  base::Error RunConnection(const base::ContextPtr& ctx, ConnectedCallback on_connected,
                            EventCallback on_event);

  // Sends one "action" frame and waits for its "action_result". The wait is
  // bounded by ctx, or by 30 s when ctx has no deadline. Returns the answer's
  // "data" (null when absent); an ActionRejected error with an ActionError
  // detail when the framework answered "ok" other than true. No text of the
  // answer, its error text included, holds a mention-marker character
  // (sdk/markers.h).
  base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, std::string_view action,
                                    const nlohmann::json& params) override;
  // The member list read straight from the answer's text.
  base::Result<std::vector<Member>> CallMembers(const base::ContextPtr& ctx, const nlohmann::json& params) override;

  ClientCounters Counters() const;
  // An event the callback dropped: counted as one the queues refused.
  void CountDroppedEvent();
  // The 19-key stability map; a new object the caller may add keys to.
  nlohmann::json StabilityMetrics() const;
  // The dashboard sample ("activity", "stability", "traffic", "runtime").
  nlohmann::json OverviewMetrics();

 protected:
  // Typed actions log through the client's logger.
  base::Logger* actionsLogger() const override;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk
