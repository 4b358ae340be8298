// The client's inside, shared by client.cpp (connections, requests, the
// heartbeat) and client_read.cpp (the reading task). Internal to the sdk
// library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log_throttle.h"
#include "base/sync.h"
#include "base/timer_queue.h"
#include "sdk/breaker.h"
#include "sdk/client.h"
#include "sdk/connection.h"
#include "sdk/event_queues.h"
#include "sdk/event_spool.h"
#include "sdk/frame.h"
#include "sdk/lists.h"
#include "sdk/traffic_metrics.h"

namespace sdk {

namespace internal {

constexpr int kActionSlots = 32;

// The framework's answer to one request, as the reading task hands it over.
// "data" stays text: the waiting caller decodes it on its own thread, so a
// large answer neither holds up the reading task nor is freed across threads.
struct ActionResult {
  bool ok = false;
  bool has_data = false;
  std::string data;  // raw JSON text of "data" when has_data
  std::string error;
  bool transport_error = false;
};

// One waiting request: receives exactly one result (a later one is dropped).
using PendingCall = base::Slot<ActionResult>;

// A counting semaphore whose wait ends with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool acquire(base::Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (free_ > 0) {
        --free_;
        return true;
      }
    }
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
    if (free_ > 0) {
      --free_;
      return true;
    }
    return false;
  }
  void release() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

inline std::string exceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Per-connection state shared by RunConnection and the reading task.
struct ConnState {
  std::mutex mu;  // guards auth and conn_err
  std::condition_variable cv;
  std::optional<std::optional<base::Error>> auth;  // first authentication result
  std::optional<base::Error> conn_err;             // first connection error
  bool auth_expired = false;                       // the auth_ok wait timed out
  bool tick = false;                               // a heartbeat is due
  bool ticking = false;                            // the heartbeat timer runs
  base::TimerQueue::Id tick_timer = 0;
  // Reading has ended and the waiting requests were failed.
  std::atomic<bool> read_ended{false};

  Connection* conn = nullptr;  // outlives every reading callback
  std::shared_ptr<EventQueues> queues;

  // Reading task only.
  FrameDecoder decoder;
  IncomingFrame frame;

  void offerAuth(std::optional<base::Error> r) {
    std::lock_guard lk(mu);
    if (!auth) auth = std::move(r);
    cv.notify_all();
  }
  void offerConnErr(base::Error e) {
    std::lock_guard lk(mu);
    if (!conn_err) conn_err = std::move(e);
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void expireAuth() {
    std::lock_guard lk(mu);
    auth_expired = true;
    cv.notify_all();
  }
};

}  // namespace internal

using internal::ActionResult;
using internal::ConnState;
using internal::exceptionText;
using internal::kActionSlots;
using internal::PendingCall;
using internal::Slots;

struct Client::Impl {
  Impl(base::LoggerPtr logger, ClientConfig cfg, ClientOptions options)
      : opts(std::move(options)),
        clock(opts.clock ? opts.clock : base::DefaultClock()),
        log(logger ? std::move(logger) : std::make_shared<base::Logger>(base::LogLevel::Info)),
        config(std::move(cfg)),
        action_slots(kActionSlots) {
    ClientMetricsOptions mo;
    mo.clock = clock;
    mo.log = log;
    metrics = newClientMetrics(config.MetricsFile, std::move(mo));
    auto opened = EventSpool::Open(config.EventSpoolFile, log, clock);
    spool = opened.spool ? opened.spool : EventSpool::Disabled();
    if (opened.error) log->Warn("SDK 关键事件本地缓冲初始化失败", {{"error", *opened.error}});
  }

  const ClientOptions opts;
  const std::shared_ptr<const base::Clock> clock;
  const base::LoggerPtr log;

  mutable std::shared_mutex config_mu;  // guards config
  ClientConfig config;

  mutable std::shared_mutex conn_mu;  // guards conn and conn_state
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ConnState> conn_state;

  std::mutex pending_mu;  // guards pending; never held while a result is handed over
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> pending;

  std::atomic<uint64_t> next_id{0};
  std::atomic<bool> connected{false};

  std::mutex configured_mu;  // guards configured_signal
  std::condition_variable configured_cv;
  bool configured_signal = false;

  std::atomic<int64_t> last_frame{0};
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> events_received{0};
  std::atomic<uint64_t> events_dropped{0};
  // The warnings of events_dropped, a line a second per conversation; their
  // counts add up to it. Its entries go on timers, built below.
  base::KeyedLogThrottle drop_log{log.get(), &timers, clock, {"事件队列已满，丢弃一条 SDK 事件", "dropped"}};
  std::atomic<uint64_t> event_panics{0};
  EventQueueCounters queue_counters;
  std::atomic<int64_t> action_inflight{0};
  Slots action_slots;
  CircuitBreaker breaker;
  std::shared_ptr<EventSpool> spool;
  std::unique_ptr<ClientMetrics> metrics;
  // The auth_ok wait and the heartbeat, due by the injected clock. Last, so
  // that it stops before anything its entries reach goes.
  base::TimerQueue timers{clock, log.get()};

  int64_t nowNanos() const { return base::UnixNanos(clock->Now()); }

  bool configured() const {
    std::shared_lock lk(config_mu);
    return !base::TrimSpace(config.URL).empty() && !base::TrimSpace(config.Token).empty();
  }

  void closeCurrentSocket() {
    std::shared_lock lk(conn_mu);
    if (conn) conn->Close();
  }

  void raiseConfigured() {
    std::lock_guard lk(configured_mu);
    configured_signal = true;
    configured_cv.notify_all();
  }

  base::Status writeText(Connection& c, std::string text) {
    size_t n = text.size();
    auto st = c.Write(std::move(text));
    if (st && n > 0) metrics->recordSentBytes(n);
    return st;
  }

  void removePending(const std::string& id) {
    std::lock_guard lk(pending_mu);
    pending.erase(id);
  }

  void failPending(const base::Error& err) {
    std::unordered_map<std::string, std::shared_ptr<PendingCall>> old;
    {
      std::lock_guard lk(pending_mu);
      old.swap(pending);
    }
    for (auto& [id, call] : old) {
      ActionResult r;
      r.transport_error = true;
      r.error = err.message();
      (void)call->Offer(std::move(r));
    }
  }

  void clearConnection(const std::shared_ptr<Connection>& c) {
    {
      std::unique_lock lk(conn_mu);
      if (conn == c) {
        conn.reset();
        conn_state.reset();
      }
    }
    c->Close();
  }

  void dispatchEvent(const EventCallback& on_event, Event&& ev) {
    if (!on_event) return;
    // Kept for the log line: the event itself moves into the callback.
    std::string post_type = ev.PostType, self_id = ev.SelfID, group_id = ev.GroupID;
    try {
      on_event(std::move(ev));
    } catch (...) {
      // Counted here only: nothing escapes to the shard's guard.
      event_panics.fetch_add(1, std::memory_order_relaxed);
      try {
        log->Error("SDK 事件处理异常，已隔离并继续运行", {{"panic", exceptionText(std::current_exception())},
                                                          {"post_type", post_type},
                                                          {"self_id", self_id},
                                                          {"group_id", group_id}});
      } catch (...) {
        // Nothing left to report with; the count still shows it.
      }
    }
  }

  // ---- reading task (client_read.cpp) ----
  bool readLoopGuarded(ConnState& st, std::string_view text);
  void readEnded(ConnState& st, const base::Error& err);
  void readFrame(ConnState& st, std::string_view text);
  void handleActionResult(const IncomingFrame& f);
  void handleEventFrame(ConnState& st, const IncomingFrame& f);
  // An event read from a frame: the logs and counters of its kind, then the queues.
  void handleEvent(ConnState& st, Event& ev, std::string_view payload, const std::string& raw_post_type);
  void logGroupNotice(const Event& ev, std::string_view payload);
  void logMemberEvent(std::string_view msg, const Event& ev, const std::string& raw_post_type);

  // Raises st->tick every ping interval until stopTicking; the next tick is
  // due one interval after this one was, however late the heartbeat wakes.
  void startTicking(const std::shared_ptr<ConnState>& st) {
    std::lock_guard lk(st->mu);
    st->ticking = true;
    scheduleTickLocked(st);
  }
  void scheduleTickLocked(const std::shared_ptr<ConnState>& st) {
    st->tick_timer = timers.After(opts.ping_interval, [this, weak = std::weak_ptr<ConnState>(st)] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (!s->ticking) return;
      s->tick = true;
      scheduleTickLocked(s);
      s->cv.notify_all();
    });
  }
  void stopTicking(ConnState& st) {
    base::TimerQueue::Id id;
    {
      std::lock_guard lk(st.mu);
      st.ticking = false;
      id = st.tick_timer;
    }
    timers.Cancel(id);
  }

  // A stop of the program closes the link politely, whatever phase it is in.
  void closeForShutdown(Connection& c) { (void)c.WriteClose(1000, "shutdown", opts.close_timeout); }

  base::Error runConnection(const base::ContextPtr& ctx, const ConnectedCallback& on_connected,
                            const EventCallback& on_event);
  base::Error heartbeat(const base::ContextPtr& ctx, Connection& c, const std::shared_ptr<ConnState>& st);
  // decode turns an answer's data into the caller's value (r.data is text
  // only when r.has_data); false ignores the answer and the request waits on.
  base::Status callDecoded(const base::ContextPtr& ctx, std::string_view action, const nlohmann::json& params,
                           const std::function<bool(const ActionResult& r)>& decode);
  base::Result<nlohmann::json> call(const base::ContextPtr& ctx, std::string_view action,
                                    const nlohmann::json& params);
  base::Result<std::vector<Member>> callMembers(const base::ContextPtr& ctx, const nlohmann::json& params);
};

}  // namespace sdk
