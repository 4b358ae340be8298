// The client: connections from dial to end, the heartbeat, requests and the
// counters. The reading task is in client_read.cpp.
#include "sdk/client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "sdk/client_internal.h"
#include "sdk/markers.h"
#include "sdk/stability_metrics.h"

namespace sdk {

std::string ActionError::Text() const { return fmt::format("SDK action {} 失败: {}", action_, message_); }

// Builds a new error from the text and kind alone, so a detail attached to err is not passed on.
base::Error NotSentError::Mark(const base::Error& err) {
  return base::Error(err.message(), err.kind(), std::make_shared<NotSentError>());
}

base::Error ActionError::Make(std::string action, std::string message) {
  auto detail = std::make_shared<ActionError>(std::move(action), std::move(message));
  // Taken in its own statement because the order in which arguments are evaluated is not fixed:
  // next to the move of detail, Text() could be called on an emptied pointer.
  std::string text = detail->Text();
  return base::Error(std::move(text), base::ErrorKind::ActionRejected, std::move(detail));
}

// Blocks for the whole life of one connection: dial, start queues and reading, authenticate, run
// on_connected, then stay in heartbeat(). Each return hands back the reason for the end, and the
// local guards undo what was started in reverse order of their declaration.
base::Error Client::Impl::runConnection(const base::ContextPtr& ctx, const ConnectedCallback& on_connected,
                                        const EventCallback& on_event) {
  ClientConfig cfg;
  {
    std::shared_lock lk(config_mu);
    // A private copy, so config_mu is not held across the dial and SetEndpoint() can change the
    // strings meanwhile.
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
    // Refers to locals of runConnection, so they must be declared before the guard: it is then
    // destroyed first and still finds them. On an early return c and queues may be null.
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
      // Set again because the workers may still have moved the depth until stop() returned.
      self->queue_counters.depth.store(0);
      // The drops of this connection not yet warned of.
      self->drop_log.Flush();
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
    // Still 0 when the dial brought no HTTP status; otherwise the status goes into the text, as it
    // tells a refused upgrade from an unreachable host.
    if (http_status != 0) {
      return base::Error::Wrap(fmt::format("连接Velmora NT SDK（HTTP {}）", http_status), dialed.error());
    }
    return base::Error::Wrap("连接Velmora NT SDK", dialed.error());
  }
  c = std::move(*dialed);
  st = std::make_shared<ConnState>();
  st->conn = c.get();
  {
    // Both pointers change under one lock, so callDecoded() cannot pair the new connection with
    // the old state.
    std::unique_lock lk(conn_mu);
    conn = c;
    conn_state = st;
  }

  EventQueueEnv env;
  env.log = log;
  env.spool = spool;
  env.counters = &queue_counters;
  env.clock = clock;
  env.timers = &timers;
  env.dispatch = [this, on_event](Event&& ev) { dispatchEvent(on_event, std::move(ev)); };
  queues = std::make_shared<EventQueues>(std::move(env));
  st->queues = queues;
  queues->start(conn_ctx);
  queue_counters.depth.store(0);
  // Starts the silence rule afresh. With the value of an earlier connection, a long pause before
  // reconnecting would make the first tick end this one.
  last_frame.store(nowNanos());

  // Reading starts only now that st holds the connection and the queues, as frames may arrive at
  // once. Both callbacks share ownership of st, so it outlives a late call.
  c->StartReading([this, st](std::string_view text) { return readLoopGuarded(*st, text); },
                  [this, st](const base::Error& err) { readEnded(*st, err); });

  // The auth_ok wait is timed from just before the frame goes out.
  struct CancelTimer {
    base::TimerQueue& q;
    base::TimerQueue::Id id;
    ~CancelTimer() { q.Cancel(id); }
  } auth_timer{timers, timers.After(opts.auth_timeout, [weak = std::weak_ptr<ConnState>(st)] {
                 // The weak pointer lets the timer fire late without keeping the connection's
                 // state alive or touching it after it is gone.
                 if (auto s = weak.lock()) s->expireAuth();
               })};
  auto auth = EncodeAuthFrame({cfg.Token, cfg.Name, cfg.Version, cfg.Author});
  if (!auth) return base::Error::Wrap("发送 SDK 认证", auth.error());
  if (auto w = writeText(*c, std::move(*auth)); !w) return base::Error::Wrap("发送 SDK 认证", w.error());

  {
    auto reg = ctx->OnDone([st] { st->wake(); });
    std::unique_lock lk(st->mu);
    for (;;) {
      // The outer optional says that an answer came, the inner one holds the refusal, if any. This
      // is looked at first, so an answer already received wins over a lost connection, a cancelled
      // context or the expired timer.
      if (st->auth) {
        if (*st->auth) return **st->auth;
        break;
      }
      if (st->conn_err) return *st->conn_err;
      if (auto err = ctx->Err()) {
        // Released first so that the mutex is not held while the socket is being closed.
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
    // Declared after the cleanup guard and so run before it: ticking has stopped by the time the
    // socket and the queues are taken down.
    ~StopTicking() { self->stopTicking(st); }
  } stop_ticking{this, *st};
  // Counted before the connection shows as connected, so whoever sees
  // Connected() also sees this connection in the counters.
  connections.fetch_add(1);
  // Without this, failures from the previous connection could keep requests refused although the
  // service is reachable again.
  breaker.success();
  connected.store(true);

  if (on_connected) {
    base::Status cb;
    try {
      // Runs on this thread, so no ping goes out until it returns. An exception is turned into an
      // error, which ends the connection like a returned one.
      cb = on_connected(conn_ctx);
    } catch (...) {
      cb = base::Fail(base::Error(exceptionText(std::current_exception())));
    }
    if (!cb) return cb.error();
  }
  // Checked here because heartbeat() looks at conn_err first: when the context ended during the
  // callback, its error is returned even if the connection broke as well.
  if (auto err = ctx->Err()) {
    closeForShutdown(*c);
    return *err;
  }

  return heartbeat(ctx, *c, st);
}

base::Error Client::Impl::heartbeat(const base::ContextPtr& ctx, Connection& c,
                                    const std::shared_ptr<ConnState>& state) {
  ConnState& st = *state;
  auto reg = ctx->OnDone([&st] { st.wake(); });
  for (;;) {
    {
      std::unique_lock lk(st.mu);
      // The predicate is tested before sleeping, so a tick or an ending that came before this wait
      // is not missed.
      st.cv.wait(lk, [&] { return st.conn_err.has_value() || ctx->Done() || st.tick; });
      if (st.conn_err) return *st.conn_err;
      st.tick = false;  // ticks missed while busy count as one
    }
    if (auto err = ctx->Err()) {
      closeForShutdown(c);
      return *err;
    }

    int64_t lf = last_frame.load();
    // Strictly greater: with the defaults and a last frame at 0 s, the tick at 90 s still pings
    // and the one at 120 s ends the connection.
    if (lf > 0 && nowNanos() - lf > opts.silence_limit.count()) {
      return base::Error("SDK 心跳超过 90 秒未收到响应", base::ErrorKind::DeadlineExceeded);
    }
    if (auto w = writeText(c, EncodeTypeFrame("ping")); !w) {
      // A socket that died under the ping: the reading task, which ends
      // with it, says why. It may be slow to get there on a busy machine, so
      // it gets seconds, not a fixed slice of one.
      if (!w.error().Is(base::ErrorKind::DeadlineExceeded)) {
        std::unique_lock lk(st.mu);
        if (st.cv.wait_for(lk, std::chrono::seconds(5), [&] { return st.conn_err.has_value(); })) {
          return *st.conn_err;
        }
      }
      return base::Error::Wrap("发送 SDK 心跳", w.error());
    }
  }
}

// Gives callDecoded() a decoder that fills data. Returning false for text that does not parse
// makes the request wait on instead of failing; an answer without data counts as decoded and
// leaves null.
base::Result<nlohmann::json> Client::Impl::call(const base::ContextPtr& ctx, std::string_view action,
                                                 const nlohmann::json& params) {
  nlohmann::json data;
  auto st = callDecoded(ctx, action, params, [&](const ActionResult& r) {
    if (!r.has_data) return true;
    auto decoded = base::ParseJSON(r.data);
    if (!decoded) {
      log->Warn("忽略无法解析的 SDK 消息", {{"error", decoded.error()}});
      return false;
    }
    data = std::move(*decoded);
    // No handler has to remember that names and notes are outsiders' texts.
    if (JSONMayHoldMentionMarker(r.data)) StripMentionMarkers(data);
    return true;
  });
  if (!st) return tl::unexpected(st.error());
  return data;
}

namespace {

// Whether a group's list holds another number of entries without a number
// than last time: the poller reads each list every few seconds, and one
// odd entry is logged once, not every round.
bool refusedMembersChanged(const std::string& group, size_t refused) {
  // Shared by all calls in the process, so it needs its own lock.
  static std::mutex mu;
  static std::unordered_map<std::string, size_t> last;
  std::lock_guard lk(mu);
  auto it = last.find(group);
  if (it == last.end()) {
    if (refused == 0) return false;
    // Bounds the memory. The price is that groups with odd entries may be logged once more after
    // the clearing.
    if (last.size() >= 4096) last.clear();
    last.emplace(group, refused);
    return true;
  }
  if (it->second == refused) return false;
  it->second = refused;
  // A fall to zero is stored but not reported. Counts of 0, 1, 1, 2, 0, 1 for one group give
  // false, true, false, true, false, true.
  return refused > 0;
}

}  // namespace

base::Result<std::vector<Member>> Client::Impl::callMembers(const base::ContextPtr& ctx,
                                                            const nlohmann::json& params) {
  std::vector<Member> members;
  auto st = callDecoded(ctx, "get_group_member_list", params, [&](const ActionResult& r) {
    if (!r.has_data) return true;
    // Tries to read the members straight from the text; only when that yields nothing is the whole
    // answer parsed as JSON.
    if (auto fast = ParseMembersText(r.data)) {
      members = std::move(*fast);
    } else {
      auto decoded = base::ParseJSON(r.data);
      if (!decoded) {
        log->Warn("忽略无法解析的 SDK 消息", {{"error", decoded.error()}});
        return false;
      }
      members = ParseMembers(*decoded);
    }
    // Cards and nicknames are members' own writing.
    if (JSONMayHoldMentionMarker(r.data)) {
      for (Member& mem : members) {
        for (std::string* s : {&mem.GivenUIN, &mem.Nickname, &mem.Card, &mem.Role, &mem.Level, &mem.Title}) {
          StripMentionMarkers(*s);
        }
      }
    }
    size_t refused = 0;
    // Entries with an empty UIN are only counted for the log; they stay in the returned list.
    for (const Member& mem : members) refused += mem.UIN.empty() ? 1 : 0;
    auto group = params.is_object() ? params.find("group_id") : params.end();
    if (refusedMembersChanged(group == params.end() ? std::string() : scalar(*group), refused)) {
      log->Warn("忽略 SDK 成员列表中无效的 QQ 号",
                {{"group_id", group == params.end() ? std::string() : scalar(*group)},
                 {"field", "uin"},
                 {"count", refused}});
    }
    return true;
  });
  if (!st) return tl::unexpected(st.error());
  return members;
}

// Takes a slot, looks up the connection, encodes, asks the breaker, registers the waiter, writes
// and waits. Once allow() has given a ticket, every return below must first report to the breaker
// through success(), failure() or abortProbe(): a probe that ends unreported would leave it
// half-open and refusing requests.
base::Status Client::Impl::callDecoded(const base::ContextPtr& parent, std::string_view action,
                                       const nlohmann::json& params,
                                       const std::function<bool(const ActionResult& r)>& decode) {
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

  // Reading *ctx->Err() relies on acquire() giving up only when the context has ended.
  if (!action_slots.acquire(*ctx)) {
    return base::Fail(NotSentError::Mark(base::Error::Wrap("等待 SDK 请求并发名额", *ctx->Err())));
  }
  action_inflight.fetch_add(1);
  struct SlotRelease {
    Impl* self;
    ~SlotRelease() {
      // Lowered before the slot is given back; the other way round, a waiting request could take
      // the slot and push the count above the limit.
      self->action_inflight.fetch_sub(1);
      self->action_slots.release();
    }
  } slot_release{this};

  std::shared_ptr<Connection> c;
  std::shared_ptr<ConnState> st;
  {
    // The copies keep the connection and its state alive for this call even if runConnection()
    // drops them meanwhile.
    std::shared_lock lk(conn_mu);
    c = conn;
    st = conn_state;
  }
  if (!c || !st) return base::Fail(NotSentError::Mark(base::Error("SDK 未连接", base::ErrorKind::Unavailable)));

  // Encoded before the breaker is asked: a value that cannot be encoded is
  // the caller's fault, not the service's, and must not hold the probe.
  auto params_text = base::WriteJSON(params);
  if (!params_text) return base::FailWrap(fmt::format("调用 SDK action {}", action), params_text.error());

  auto ticket = breaker.allow(clock->Now());
  if (!ticket) return base::Fail(NotSentError::Mark(ticket.error()));

  std::string id = std::to_string(next_id.fetch_add(1) + 1);
  auto waiter = std::make_shared<PendingCall>();
  {
    std::lock_guard lk(pending_mu);
    // Entered before the frame is written, because the answer may arrive before writeText()
    // returns and would find no waiter.
    pending[id] = waiter;
  }
  std::string prefix = fmt::format("调用 SDK action {}", action);
  if (st->read_ended.load()) {
    // The reading ended between our look at the connection and the entry.
    removePending(id);
    // Counts as a transport failure although nothing was written; the mark on the error tells the
    // caller that sending again cannot duplicate the action.
    breaker.failure(clock->Now(), *ticket);
    return base::Fail(NotSentError::Mark(base::Error(fmt::format("{}: connection closed before action result", prefix),
                                                     base::ErrorKind::Unavailable)));
  }

  // This error is not marked as never sent, since part of the frame may already have gone out.
  if (auto w = writeText(*c, EncodeActionFrame(id, action, *params_text)); !w) {
    removePending(id);
    breaker.failure(clock->Now(), *ticket);
    return base::FailWrap(prefix, w.error());
  }

  std::optional<ActionResult> result;
  for (;;) {
    result = waiter->Take(*ctx);
    // The order matters: decode must not see a missing result or a transport failure. It does run
    // for answers that refuse the action, before ok is looked at.
    if (!result || result->transport_error || decode(*result)) break;
    // An answer whose data cannot be decoded is ignored: the request waits
    // on for its deadline or the end of the connection.
    waiter = std::make_shared<PendingCall>();
    {
      std::lock_guard lk(pending_mu);
      pending[id] = waiter;
    }
    if (st->read_ended.load()) {
      // The waiting requests may have been failed before the entry came back.
      removePending(id);
      // Takes what was delivered before the entry was removed, without waiting. If there is
      // nothing, a transport failure is put in its place, as no more answers can come.
      result = waiter->TryTake();
      if (!result) {
        result.emplace();
        result->transport_error = true;
      }
      break;
    }
  }
  if (!result) {
    removePending(id);
    base::Error err = ctx->Err().value_or(base::CanceledError());
    // A passed deadline counts against the service, while a caller's cancellation says nothing
    // about it and leaves the failure count alone.
    if (err.Is(base::ErrorKind::DeadlineExceeded)) {
      breaker.failure(clock->Now(), *ticket);
    } else {
      breaker.abortProbe(clock->Now(), *ticket);
    }
    return base::FailWrap(prefix, err);
  }
  // The framework's error text reaches members' screens after "操作失败：".
  StripMentionMarkers(result->error);
  if (result->transport_error) {
    breaker.failure(clock->Now(), *ticket);
    std::string text = result->error.empty() ? "connection closed before action result" : result->error;
    return base::Fail(fmt::format("{}: {}", prefix, text), base::ErrorKind::Unavailable);
  }
  breaker.success();
  if (result->ok) {
    // Reached only when the framework accepted the message, so refused and lost sends are not
    // recorded.
    if (action == "send_group_msg" || action == "send_friend_msg") metrics->recordActivity(false);
    return base::Ok();
  }
  return base::Fail(ActionError::Make(std::string(action), result->error.empty() ? "action failed" : result->error));
}

// ---- Client ----

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lk(impl_->conn_mu);
    // Moved out under the lock but shut down after it, so threads wanting conn_mu do not wait for
    // the shutdown.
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
    // Taking the mutex matters: without it the context could end between the predicate's test and
    // the sleep, and the wake-up would be lost.
    std::lock_guard lk(d.configured_mu);
    d.configured_cv.notify_all();
  });
  for (;;) {
    if (d.configured()) return base::Ok();
    std::unique_lock lk(d.configured_mu);
    d.configured_cv.wait(lk, [&] { return d.configured_signal || ctx->Done(); });
    // The signal only means that the settings may have changed, so it is used up and configured()
    // asked again: an endpoint set with an empty token leads back to waiting. It is looked at
    // before the context's end.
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
  // Both steps follow the storing of the new values, so the woken waiter and the reconnecting loop
  // read the new endpoint.
  impl_->raiseConfigured();
  impl_->closeCurrentSocket();
}

void Client::ClearEndpoint() {
  {
    std::unique_lock lk(impl_->config_mu);
    // An empty token is enough for runConnection() to refuse to dial. Waiters are not woken, as
    // clearing cannot make the client configured.
    impl_->config.Token.clear();
  }
  impl_->closeCurrentSocket();
}

bool Client::Connected() const { return impl_->connected.load(); }

base::Error Client::RunConnection(const base::ContextPtr& ctx, ConnectedCallback on_connected,
                                  EventCallback on_event) {
  // runConnection() uses the context without a null check, so a null one is replaced here;
  // callDecoded() does this for itself.
  return impl_->runConnection(ctx ? ctx : base::Background(), on_connected, on_event);
}

base::Result<nlohmann::json> Client::Call(const base::ContextPtr& ctx, std::string_view action,
                                          const nlohmann::json& params) {
  return impl_->call(ctx, action, params);
}

base::Result<std::vector<Member>> Client::CallMembers(const base::ContextPtr& ctx, const nlohmann::json& params) {
  return impl_->callMembers(ctx, params);
}

void Client::CountDroppedEvent() { impl_->events_dropped.fetch_add(1, std::memory_order_relaxed); }

// The values are read one after another without a common lock, so they may belong to slightly
// different moments while events are arriving.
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
