#include "sdk/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/timer_queue.h"
#include "sdk/breaker.h"
#include "sdk/connection.h"
#include "sdk/event.h"
#include "sdk/event_queues.h"
#include "sdk/event_spool.h"
#include "sdk/frame.h"
#include "sdk/stability_metrics.h"
#include "sdk/traffic_metrics.h"

namespace sdk {

namespace {

constexpr int kActionSlots = 32;
constexpr size_t kNoticeLogLimit = 4096;

// The framework's answer to one request, as the reading task hands it over.
struct ActionResult {
  bool ok = false;
  nlohmann::json data;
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

// ToLower with a fast path for the ASCII text that event kinds nearly always are.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToLower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsDepartureIdentity(std::string_view text) {
  static constexpr std::string_view kWords[] = {"decrease", "leave",     "quit",      "exit", "kick",
                                                "remove",   "removed",   "expel",     "member_out",
                                                "group_out", "退群",     "离群",      "踢",   "移出"};
  std::string lower = lowerText(text);
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string exceptionText(std::exception_ptr ep) {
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

}  // namespace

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

  void dispatchEvent(const EventCallback& on_event, Event ev) {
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

  // ---- reading task ----

  bool readLoopGuarded(ConnState& st, std::string_view text) {
    try {
      readFrame(st, text);
      return true;
    } catch (...) {
      std::string what = exceptionText(std::current_exception());
      log->Error("SDK 读取协程异常，连接将自动重建", {{"panic", what}});
      st.offerConnErr(base::Error(fmt::format("SDK 读取协程异常: {}", what), base::ErrorKind::Unavailable));
      return false;
    }
  }

  void readEnded(ConnState& st, const base::Error& err) {
    st.read_ended.store(true);
    failPending(err);
    st.offerConnErr(base::Error::Wrap("SDK 连接中断", err));
  }

  void readFrame(ConnState& st, std::string_view text) {
    last_frame.store(nowNanos(), std::memory_order_relaxed);
    if (!text.empty()) metrics->recordReceivedBytes(text.size());
    IncomingFrame& f = st.frame;
    if (auto d = st.decoder.Decode(text, /*padded=*/true, f); !d) {
      log->Warn("忽略无法解析的 SDK 消息", {{"error", d.error()}});
      return;
    }
    const std::string& type = f.type;
    if (type == "event") {
      handleEventFrame(st, f);
    } else if (type == "action_result") {
      handleActionResult(f);
    } else if (type == "ping") {
      std::string pong = EncodeTypeFrame("pong");
      size_t n = pong.size();
      st.conn->WriteNoWait(std::move(pong), [this, n](bool ok) {
        if (ok) metrics->recordSentBytes(n);
      });
    } else if (type == "pong") {
      // nothing: lastFrame is already refreshed
    } else if (type == "auth_ok") {
      st.offerAuth(std::nullopt);
    } else if (type == "auth_failed") {
      st.offerAuth(base::Error(fmt::format("SDK 认证失败: {}", f.message), base::ErrorKind::Unavailable));
    } else {
      log->Debug("收到未知 SDK 消息", {{"type", type}});
    }
  }

  void handleActionResult(const IncomingFrame& f) {
    ActionResult r;
    if (f.has_data) {
      auto data = base::ParseJSON(f.data);
      if (!data) {
        log->Warn("忽略无法解析的 SDK 消息", {{"error", data.error()}});
        return;
      }
      r.data = std::move(*data);
    }
    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard lk(pending_mu);
      auto it = pending.find(f.id);
      if (it == pending.end()) return;  // nobody waits for this id any more
      call = std::move(it->second);
      pending.erase(it);
    }
    r.ok = f.ok;
    r.error = f.error;
    (void)call->Offer(std::move(r));
  }

  void handleEventFrame(ConnState& st, const IncomingFrame& f) {
    events_received.fetch_add(1, std::memory_order_relaxed);
    static constexpr char kEmpty[kFramePadding + 3] = "{}";
    std::string_view payload = f.data_is_object ? f.data : std::string_view(kEmpty, 2);
    size_t readable = f.data_is_object ? f.data_readable : sizeof(kEmpty);
    auto parsed = ParseEvent(payload, readable);
    if (!parsed) parsed = ParseEvent(std::string_view(kEmpty, 2), sizeof(kEmpty));
    if (!parsed) parsed = Event{};
    Event& ev = *parsed;
    const std::string& raw_post_type = f.data_is_object ? f.data_post_type : std::string();

    if (ev.PostType == "group_notice") logGroupNotice(ev, payload);
    std::string classification;
    classification.reserve(ev.NoticeType.size() + ev.SubType.size() + raw_post_type.size() + 2);
    classification.append(ev.NoticeType).append(" ").append(ev.SubType).append(" ").append(raw_post_type);
    classification = lowerText(classification);
    bool join = classification.find("increase") != std::string::npos || classification.find("join") != std::string::npos;
    if (join) logMemberEvent("收到群成员入群事件", ev, raw_post_type);
    if (containsDepartureIdentity(classification)) logMemberEvent("收到群成员离群事件", ev, raw_post_type);
    if (ev.PostType == "group_message" || ev.PostType == "friend_message") metrics->recordActivity(true);

    if (!st.queues) return;
    std::string post_type = ev.PostType;
    if (!st.queues->enqueue(std::move(ev))) {
      events_dropped.fetch_add(1, std::memory_order_relaxed);
      log->Warn("事件队列已满，丢弃一条 SDK 事件", {{"post_type", post_type}});
    }
  }

  void logGroupNotice(const Event& ev, std::string_view payload) {
    if (!log->Enabled(base::LogLevel::Info)) return;
    std::string raw;
    if (auto doc = base::ParseJSON(payload)) {
      if (auto text = base::WriteJSON(*doc)) raw = std::move(*text);
    }
    if (raw.size() > kNoticeLogLimit) {
      raw.resize(kNoticeLogLimit);
      raw += "...[truncated]";
    }
    log->Info("收到群通知事件", {{"notice_type", ev.NoticeType},
                                 {"sub_type", ev.SubType},
                                 {"self_id", ev.SelfID},
                                 {"group_id", ev.GroupID},
                                 {"user_id", ev.UserID},
                                 {"operator_id", ev.OperatorID},
                                 {"raw", raw}});
  }

  void logMemberEvent(std::string_view msg, const Event& ev, const std::string& raw_post_type) {
    log->Info(msg, {{"raw_post_type", raw_post_type},
                    {"post_type", ev.PostType},
                    {"notice_type", ev.NoticeType},
                    {"sub_type", ev.SubType},
                    {"self_id", ev.SelfID},
                    {"group_id", ev.GroupID},
                    {"user_id", ev.UserID},
                    {"operator_id", ev.OperatorID}});
  }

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
  base::Result<nlohmann::json> call(const base::ContextPtr& ctx, std::string_view action,
                                    const nlohmann::json& params);
};

std::string ActionError::Text() const { return fmt::format("SDK action {} 失败: {}", action_, message_); }

base::Error ActionError::Make(std::string action, std::string message) {
  auto detail = std::make_shared<ActionError>(std::move(action), std::move(message));
  std::string text = detail->Text();
  return base::Error(std::move(text), base::ErrorKind::ActionRejected, std::move(detail));
}

base::Error Client::Impl::runConnection(const base::ContextPtr& ctx, const ConnectedCallback& on_connected,
                                        const EventCallback& on_event) {
  ClientConfig cfg;
  {
    std::shared_lock lk(config_mu);
    cfg = config;
  }
  if (base::TrimSpace(cfg.URL).empty() || base::TrimSpace(cfg.Token).empty()) {
    return base::Error("Velmora NT 框架连接尚未配置", base::ErrorKind::Unavailable);
  }

  auto [conn_ctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<Connection> c;
  std::shared_ptr<ConnState> st;
  std::shared_ptr<EventQueues> queues;
  // Every way out, in this order: not connected any more, the socket closed
  // (which ends the reading and fails the waiting requests), the connection's
  // context cancelled, the reading and the queue workers finished.
  struct Cleanup {
    Impl* self;
    base::CancelFunc& cancel;
    std::shared_ptr<Connection>& c;
    std::shared_ptr<EventQueues>& queues;
    ~Cleanup() {
      self->connected.store(false);
      if (c) self->clearConnection(c);
      cancel();
      self->queue_counters.depth.store(0);
      if (c) c->Shutdown();
      if (queues) queues->stop();
      self->queue_counters.depth.store(0);
    }
  } cleanup{this, cancel, c, queues};

  DialOptions dial;
  dial.handshake_timeout = opts.handshake_timeout;
  dial.read_limit = opts.read_limit;
  dial.write_timeout = opts.write_timeout;
  dial.log = log;
  int http_status = 0;
  auto dialed = Connection::Dial(ctx, cfg.URL, dial, &http_status);
  if (!dialed) {
    if (http_status != 0) {
      return base::Error::Wrap(fmt::format("连接Velmora NT SDK（HTTP {}）", http_status), dialed.error());
    }
    return base::Error::Wrap("连接Velmora NT SDK", dialed.error());
  }
  c = std::move(*dialed);
  st = std::make_shared<ConnState>();
  st->conn = c.get();
  {
    std::unique_lock lk(conn_mu);
    conn = c;
    conn_state = st;
  }

  EventQueueEnv env;
  env.log = log;
  env.spool = spool;
  env.counters = &queue_counters;
  env.dispatch = [this, on_event](Event ev) { dispatchEvent(on_event, std::move(ev)); };
  queues = std::make_shared<EventQueues>(std::move(env));
  st->queues = queues;
  queues->start(conn_ctx);
  queue_counters.depth.store(0);
  last_frame.store(nowNanos());

  c->StartReading([this, st](std::string_view text) { return readLoopGuarded(*st, text); },
                  [this, st](const base::Error& err) { readEnded(*st, err); });

  // The auth_ok wait is timed from just before the frame goes out.
  struct CancelTimer {
    base::TimerQueue& q;
    base::TimerQueue::Id id;
    ~CancelTimer() { q.Cancel(id); }
  } auth_timer{timers, timers.After(opts.auth_timeout, [weak = std::weak_ptr<ConnState>(st)] {
                 if (auto s = weak.lock()) s->expireAuth();
               })};
  auto auth = EncodeAuthFrame({cfg.Token, cfg.Name, cfg.Version, cfg.Author});
  if (!auth) return base::Error::Wrap("发送 SDK 认证", auth.error());
  if (auto w = writeText(*c, std::move(*auth)); !w) return base::Error::Wrap("发送 SDK 认证", w.error());

  {
    auto reg = ctx->OnDone([st] { st->wake(); });
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->auth) {
        if (*st->auth) return **st->auth;
        break;
      }
      if (st->conn_err) return *st->conn_err;
      if (auto err = ctx->Err()) {
        lk.unlock();
        closeForShutdown(*c);
        return *err;
      }
      if (st->auth_expired) {
        return base::Error("SDK 已连接，但没有及时返回 auth_ok", base::ErrorKind::DeadlineExceeded);
      }
      st->cv.wait(lk);
    }
  }

  log->Info("Velmora NT SDK 认证成功");
  // Ticking starts before the connection shows as connected, so that a
  // test moving a fake clock after Connected() reaches the first tick.
  startTicking(st);
  struct StopTicking {
    Impl* self;
    ConnState& st;
    ~StopTicking() { self->stopTicking(st); }
  } stop_ticking{this, *st};
  connected.store(true);
  breaker.success();
  connections.fetch_add(1);

  if (on_connected) {
    base::Status cb;
    try {
      cb = on_connected(conn_ctx);
    } catch (...) {
      cb = base::Fail(base::Error(exceptionText(std::current_exception())));
    }
    if (!cb) return cb.error();
  }
  if (auto err = ctx->Err()) {
    closeForShutdown(*c);
    return *err;
  }

  return heartbeat(ctx, *c, st);
}

base::Error Client::Impl::heartbeat(const base::ContextPtr& ctx, Connection& c, const std::shared_ptr<ConnState>& state) {
  ConnState& st = *state;
  auto reg = ctx->OnDone([&st] { st.wake(); });
  for (;;) {
    {
      std::unique_lock lk(st.mu);
      st.cv.wait(lk, [&] { return st.conn_err.has_value() || ctx->Done() || st.tick; });
      if (st.conn_err) return *st.conn_err;
      st.tick = false;  // ticks missed while busy count as one
    }
    if (auto err = ctx->Err()) {
      closeForShutdown(c);
      return *err;
    }

    int64_t lf = last_frame.load();
    if (lf > 0 && nowNanos() - lf > opts.silence_limit.count()) {
      return base::Error("SDK 心跳超过 90 秒未收到响应", base::ErrorKind::DeadlineExceeded);
    }
    if (auto w = writeText(c, EncodeTypeFrame("ping")); !w) {
      // A socket that died under the ping: the reading task's error, if it
      // follows at once, says why.
      if (!w.error().Is(base::ErrorKind::DeadlineExceeded)) {
        std::unique_lock lk(st.mu);
        if (st.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return st.conn_err.has_value(); })) {
          return *st.conn_err;
        }
      }
      return base::Error::Wrap("发送 SDK 心跳", w.error());
    }
  }
}

base::Result<nlohmann::json> Client::Impl::call(const base::ContextPtr& parent, std::string_view action,
                                                 const nlohmann::json& params) {
  // Every call has a deadline: the caller's, else the default.
  base::ContextPtr ctx = parent ? parent : base::Background();
  base::CancelFunc cancel_timeout;
  if (!ctx->Deadline()) std::tie(ctx, cancel_timeout) = base::WithTimeout(ctx, opts.default_call_timeout);
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel_timeout};

  if (!action_slots.acquire(*ctx)) return base::FailWrap("等待 SDK 请求并发名额", *ctx->Err());
  action_inflight.fetch_add(1);
  struct SlotRelease {
    Impl* self;
    ~SlotRelease() {
      self->action_inflight.fetch_sub(1);
      self->action_slots.release();
    }
  } slot_release{this};

  std::shared_ptr<Connection> c;
  std::shared_ptr<ConnState> st;
  {
    std::shared_lock lk(conn_mu);
    c = conn;
    st = conn_state;
  }
  if (!c || !st) return base::Fail("SDK 未连接", base::ErrorKind::Unavailable);

  // Encoded before the breaker is asked: a value that cannot be encoded is
  // the caller's fault, not the service's, and must not hold the probe.
  auto params_text = base::WriteJSON(params);
  if (!params_text) return base::FailWrap(fmt::format("调用 SDK action {}", action), params_text.error());

  auto ticket = breaker.allow(clock->Now());
  if (!ticket) return base::Fail(ticket.error());

  std::string id = std::to_string(next_id.fetch_add(1) + 1);
  auto waiter = std::make_shared<PendingCall>();
  {
    std::lock_guard lk(pending_mu);
    pending[id] = waiter;
  }
  std::string prefix = fmt::format("调用 SDK action {}", action);
  if (st->read_ended.load()) {
    // The reading ended between our look at the connection and the entry.
    removePending(id);
    breaker.failure(clock->Now(), *ticket);
    return base::Fail(fmt::format("{}: connection closed before action result", prefix), base::ErrorKind::Unavailable);
  }

  if (auto w = writeText(*c, EncodeActionFrame(id, action, *params_text)); !w) {
    removePending(id);
    breaker.failure(clock->Now(), *ticket);
    return base::FailWrap(prefix, w.error());
  }

  auto result = waiter->Take(*ctx);
  if (!result) {
    removePending(id);
    base::Error err = ctx->Err().value_or(base::CanceledError());
    if (err.Is(base::ErrorKind::DeadlineExceeded)) {
      breaker.failure(clock->Now(), *ticket);
    } else {
      breaker.abortProbe(clock->Now(), *ticket);
    }
    return base::FailWrap(prefix, err);
  }
  if (result->transport_error) {
    breaker.failure(clock->Now(), *ticket);
    std::string text = result->error.empty() ? "connection closed before action result" : result->error;
    return base::Fail(fmt::format("{}: {}", prefix, text), base::ErrorKind::Unavailable);
  }
  breaker.success();
  if (result->ok) {
    if (action == "send_group_msg" || action == "send_friend_msg") metrics->recordActivity(false);
    return std::move(result->data);
  }
  return base::Fail(ActionError::Make(std::string(action), result->error.empty() ? "action failed" : result->error));
}

// ---- Client ----

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lk(impl_->conn_mu);
    c = std::move(impl_->conn);
    impl_->conn_state.reset();
  }
  if (c) c->Shutdown();
}

base::Logger* Client::actionsLogger() const { return impl_->log.get(); }

std::shared_ptr<Client> Client::NewClient(base::LoggerPtr logger, ClientConfig config, ClientOptions options) {
  return std::shared_ptr<Client>(
      new Client(std::make_unique<Impl>(std::move(logger), std::move(config), std::move(options))));
}

bool Client::Configured() const { return impl_->configured(); }

base::Status Client::WaitForConfiguration(const base::ContextPtr& parent) {
  Impl& d = *impl_;
  base::ContextPtr ctx = parent ? parent : base::Background();
  auto reg = ctx->OnDone([&d] {
    std::lock_guard lk(d.configured_mu);
    d.configured_cv.notify_all();
  });
  for (;;) {
    if (d.configured()) return base::Ok();
    std::unique_lock lk(d.configured_mu);
    d.configured_cv.wait(lk, [&] { return d.configured_signal || ctx->Done(); });
    if (d.configured_signal) {
      d.configured_signal = false;
      continue;
    }
    return base::Fail(ctx->Err().value_or(base::CanceledError()));
  }
}

void Client::SetEndpoint(std::string url, std::string token) {
  {
    std::unique_lock lk(impl_->config_mu);
    impl_->config.URL = std::move(url);
    impl_->config.Token = std::move(token);
  }
  impl_->raiseConfigured();
  impl_->closeCurrentSocket();
}

void Client::ClearEndpoint() {
  {
    std::unique_lock lk(impl_->config_mu);
    impl_->config.Token.clear();
  }
  impl_->closeCurrentSocket();
}

bool Client::Connected() const { return impl_->connected.load(); }

base::Error Client::RunConnection(const base::ContextPtr& ctx, ConnectedCallback on_connected,
                                  EventCallback on_event) {
  return impl_->runConnection(ctx ? ctx : base::Background(), on_connected, on_event);
}

base::Result<nlohmann::json> Client::Call(const base::ContextPtr& ctx, std::string_view action,
                                          const nlohmann::json& params) {
  return impl_->call(ctx, action, params);
}

ClientCounters Client::Counters() const {
  const Impl& d = *impl_;
  ClientCounters out;
  out.connections = d.connections.load();
  out.events_received = d.events_received.load();
  out.events_dropped = d.events_dropped.load();
  out.event_panics = d.event_panics.load();
  out.event_queue_depth = d.queue_counters.depth.load();
  out.event_queue_high_water = d.queue_counters.high_water.load();
  out.events_spooled = d.queue_counters.spooled.load();
  out.events_replayed = d.queue_counters.replayed.load();
  out.event_spool_discarded = d.queue_counters.spool_discarded.load();
  out.action_inflight = d.action_inflight.load();
  out.last_frame_unix_nanos = d.last_frame.load();
  out.received_bytes = d.metrics->receivedBytes();
  out.sent_bytes = d.metrics->sentBytes();
  return out;
}

nlohmann::json Client::StabilityMetrics() const {
  return BuildStabilityMetrics(Counters(), impl_->breaker.snapshot(), impl_->spool->len());
}

nlohmann::json Client::OverviewMetrics() { return impl_->metrics->OverviewMetrics(StabilityMetrics()); }

}  // namespace sdk
