// The Beast WebSocket session behind connection.h, as a template over the
// stream below the WebSocket layer. Included only by connection_plain.cpp and
// connection_tls.cpp, so that each stream kind is instantiated (and compiled)
// in a file of its own.
//
// Everything except the public entry points runs on the session's I/O thread.
// Handlers capture the raw session: the destructor closes the socket and joins
// the I/O thread before any member goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/guarded.h"
#include "sdk/connection.h"
#include "sdk/frame.h"

namespace sdk::internal {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Concrete executor types keep the hot path free of any_io_executor.
using Executor = net::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;

// Provided per stream kind: construction and the steps between TCP connect
// and the WebSocket upgrade (the TLS handshake, or nothing).
template <class NextLayer>
struct StreamTraits;

template <class NextLayer>
class Session final : public Connection {
  using Traits = StreamTraits<NextLayer>;
  using Stream = websocket::stream<NextLayer>;

 public:
  Session(const Endpoint& ep, const DialOptions& options)
      : ep_(ep),
        options_(options),
        work_(net::make_work_guard(ioc_)),
        tls_(Traits::makeContext()),
        ws_(Traits::makeStream(ioc_.get_executor(), tls_.get())),
        resolver_(ioc_.get_executor()),
        dial_timer_(ioc_.get_executor()),
        write_timer_(ioc_.get_executor()) {
    thread_ = std::thread([this] { runIO(); });
  }

  ~Session() override { Shutdown(); }

  static base::Result<std::shared_ptr<Connection>> dial(const base::ContextPtr& ctx, const Endpoint& ep,
                                                        const DialOptions& options, int* http_status) {
    auto s = std::make_shared<Session>(ep, options);
    auto done = s->dial_promise_.get_future();
    s->post([p = s.get()] { p->startDial(); });
    base::Context::Registration reg;
    if (ctx) {
      reg = ctx->OnDone([p = s.get()] { p->post([p] { p->abortDial(DialAbort::Canceled); }); });
    }
    done.wait();
    reg.Reset();
    const DialOutcome& out = s->dial_outcome_;
    if (http_status != nullptr) *http_status = out.http_status;
    if (out.ok) return std::shared_ptr<Connection>(std::move(s));
    if (out.abort == DialAbort::Canceled && ctx && ctx->Err()) return base::Fail(*ctx->Err());
    return base::Fail(base::Error(out.message, out.abort == DialAbort::TimedOut ? base::ErrorKind::DeadlineExceeded
                                                                                : base::ErrorKind::Unavailable));
  }

  void StartReading(MessageHandler on_message, EndHandler on_end) override {
    post([this, m = std::move(on_message), e = std::move(on_end)]() mutable {
      on_message_ = std::move(m);
      on_end_ = std::move(e);
      if (closed_) {
        endReading(net::error::operation_aborted);
        return;
      }
      doRead();
    });
  }

  base::Status Write(std::string text) override {
    if (ioc_.get_executor().running_in_this_thread()) {
      return base::Fail("websocket write on the reading thread", base::ErrorKind::Generic);
    }
    auto op = std::make_shared<WriteOp>();
    op->text = std::move(text);
    op->timeout = options_.write_timeout;
    auto fut = op->done.get_future();
    if (!post([this, op] { enqueue(op); })) return base::Fail("connection closed", base::ErrorKind::Unavailable);
    return waitWrite(fut);
  }

  void WriteNoWait(std::string text, std::function<void(bool ok)> done) override {
    auto op = std::make_shared<WriteOp>();
    op->text = std::move(text);
    op->timeout = options_.write_timeout;
    op->wanted = false;
    op->on_done = std::move(done);
    if (ioc_.get_executor().running_in_this_thread()) {
      enqueue(op);
    } else {
      post([this, op] { enqueue(op); });
    }
  }

  base::Status WriteClose(uint16_t code, std::string reason, std::chrono::nanoseconds timeout) override {
    if (ioc_.get_executor().running_in_this_thread()) {
      return base::Fail("websocket close on the reading thread", base::ErrorKind::Generic);
    }
    auto op = std::make_shared<WriteOp>();
    op->close = true;
    op->code = code;
    op->text = std::move(reason);
    op->timeout = timeout;
    auto fut = op->done.get_future();
    if (!post([this, op] { enqueue(op, /*front=*/true); })) {
      return base::Fail("connection closed", base::ErrorKind::Unavailable);
    }
    return waitWrite(fut);
  }

  void Close() override {
    post([this] { closeSocket(); });
  }

  void Shutdown() override {
    {
      std::lock_guard lk(mu_);
      if (!shut_) {
        shut_ = true;
        net::post(ioc_, [this] { closeSocket(); });
        work_.reset();
      }
    }
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    std::unique_lock lk(mu_);
    // Everything is aborted by the close; stop the loop by force only when
    // something unexpected still holds it.
    if (!run_done_cv_.wait_for(lk, std::chrono::seconds(5), [this] { return run_done_; })) {
      ioc_.stop();
    }
    lk.unlock();
    thread_.join();
  }

 private:
  enum class DialAbort { None, Canceled, TimedOut };
  struct DialOutcome {
    bool ok = false;
    int http_status = 0;
    DialAbort abort = DialAbort::None;
    std::string message;
  };
  struct WriteOp {
    std::string text;  // the message, or the close reason
    bool close = false;
    uint16_t code = 0;
    bool wanted = true;  // someone waits for the outcome
    std::function<void(bool ok)> on_done;  // or is told about it here
    std::chrono::nanoseconds timeout{};
    std::promise<std::optional<base::Error>> done;
  };

  // Counts and logs an exception caught on the I/O thread as every guarded
  // task does; the handlers stay free of the guard's cost until one throws.
  void reportPanic(std::string_view task, std::exception_ptr ep) {
    base::RunGuarded(task, [ep] { std::rethrow_exception(ep); }, options_.log.get());
  }

  // Posts fn to the I/O thread unless the session is shutting down.
  template <class Fn>
  bool post(Fn&& fn) {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    net::post(ioc_, std::forward<Fn>(fn));
    return true;
  }

  void runIO() {
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (...) {
        // A handler threw; the session keeps serving its remaining work.
        reportPanic("sdk-connection-io", std::current_exception());
      }
    }
    std::lock_guard lk(mu_);
    run_done_ = true;
    run_done_cv_.notify_all();
  }

  static base::Status waitWrite(std::future<std::optional<base::Error>>& fut) {
    try {
      auto err = fut.get();
      if (err) return base::Fail(*err);
      return base::Ok();
    } catch (const std::future_error&) {
      return base::Fail("connection closed", base::ErrorKind::Unavailable);
    }
  }

  // ---- dial ----

  void startDial() {
    dial_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.handshake_timeout));
    dial_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial(DialAbort::TimedOut);
    });
    resolver_.async_resolve(ep_.host, ep_.port, [this](beast::error_code ec, tcp::resolver::results_type results) {
      if (dial_done_) return;
      if (ec || aborted()) return finishDial(ec, "resolve " + ep_.host);
      beast::get_lowest_layer(ws_).async_connect(results, [this](beast::error_code ec2, const tcp::endpoint&) {
        if (dial_done_) return;
        if (ec2 || aborted()) return finishDial(ec2, "dial tcp " + ep_.host + ":" + ep_.port);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        Traits::secure(ws_, ep_, [this](beast::error_code ec3) {
          if (dial_done_) return;
          if (ec3 || aborted()) return finishDial(ec3, "tls handshake");
          upgrade();
        });
      });
    });
  }

  void upgrade() {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(options_.read_limit);
    ws_.auto_fragment(false);
    ws_.async_handshake(response_, ep_.host_header, ep_.target, [this](beast::error_code ec) {
      if (dial_done_) return;
      if (ec || aborted()) {
        // Only a complete answer other than 101 carries a status worth reporting.
        if (ec == websocket::error::upgrade_declined) dial_outcome_.http_status = static_cast<int>(response_.result_int());
        return finishDial(ec, "websocket handshake");
      }
      dial_done_ = true;
      dial_timer_.cancel();
      dial_outcome_.ok = true;
      response_ = {};
      dial_promise_.set_value();
    });
  }

  // A time-out or cancel that came between two steps: start no further step.
  bool aborted() const { return dial_outcome_.abort != DialAbort::None; }

  void abortDial(DialAbort why) {
    if (dial_done_) return;
    dial_outcome_.abort = why;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finishDial(beast::error_code ec, const std::string& step) {
    dial_done_ = true;
    dial_timer_.cancel();
    if (dial_outcome_.abort == DialAbort::TimedOut) {
      dial_outcome_.message = step + ": i/o timeout";
    } else if (dial_outcome_.abort == DialAbort::Canceled) {
      dial_outcome_.message = step + ": operation was canceled";
    } else {
      dial_outcome_.message = step + ": " + ec.message();
    }
    dial_promise_.set_value();
  }

  // ---- reading ----

  void doRead() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) { onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return endReading(ec);
    // Room after the message so the decoder reads it in place.
    rbuf_.prepare(kFramePadding);
    auto data = rbuf_.cdata();
    bool go = false;
    try {
      go = on_message_ && on_message_(std::string_view(static_cast<const char*>(data.data()), data.size()));
    } catch (...) {
      reportPanic("sdk-connection-read", std::current_exception());
      go = false;
    }
    rbuf_.consume(rbuf_.size());
    // Do not keep the memory of one huge message for the life of the connection.
    if (rbuf_.capacity() > (1u << 20)) rbuf_.shrink_to_fit();
    if (go && !closed_) {
      doRead();
    } else if (go) {
      endReading(net::error::operation_aborted);
    }
  }

  void endReading(beast::error_code ec) {
    if (!on_end_) return;
    auto fn = std::move(on_end_);
    on_end_ = nullptr;
    std::string text = ec.message();
    if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      text = "websocket: close " + std::to_string(reason.code);
      if (!reason.reason.empty()) text += " " + std::string(reason.reason.data(), reason.reason.size());
    }
    try {
      fn(base::Error(text, base::ErrorKind::Unavailable));
    } catch (...) {
      reportPanic("sdk-connection-end", std::current_exception());
    }
  }

  // ---- writing ----

  void enqueue(const std::shared_ptr<WriteOp>& op, bool front = false) {
    if (closed_) return complete(*op, base::Error("use of closed network connection", base::ErrorKind::Unavailable));
    // A close frame goes right after the write in progress, never inside it.
    if (front && !wq_.empty()) {
      wq_.insert(wq_.begin() + (writing_ ? 1 : 0), op);
    } else {
      wq_.push_back(op);
    }
    if (!writing_) startWrite();
  }

  void startWrite() {
    auto op = wq_.front();
    writing_ = true;
    write_timed_out_ = false;
    uint64_t gen = ++write_gen_;
    write_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(op->timeout));
    write_timer_.async_wait([this, gen](beast::error_code ec) {
      if (ec || gen != write_gen_ || !writing_) return;
      write_timed_out_ = true;
      closeSocket();
    });
    auto done = [this, op](beast::error_code ec, std::size_t = 0) {
      ++write_gen_;
      write_timer_.cancel();
      writing_ = false;
      if (!wq_.empty() && wq_.front() == op) wq_.pop_front();
      if (write_timed_out_) {
        complete(*op, base::Error(op->close ? "close: i/o timeout" : "write: i/o timeout", base::ErrorKind::DeadlineExceeded));
      } else if (ec && !(op->close && ec == websocket::error::closed)) {
        complete(*op, base::Error((op->close ? "close: " : "write: ") + ec.message(), base::ErrorKind::Unavailable));
      } else {
        complete(*op, std::nullopt);
      }
      if (closed_) {
        failQueued();
      } else if (!wq_.empty()) {
        startWrite();
      }
    };
    if (op->close) {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op->code), op->text), [done](beast::error_code ec) { done(ec); });
    } else {
      ws_.text(true);
      ws_.async_write(net::buffer(op->text), done);
    }
  }

  void complete(WriteOp& op, std::optional<base::Error> err) {
    if (op.on_done) {
      auto fn = std::move(op.on_done);
      op.on_done = nullptr;
      try {
        fn(!err.has_value());
      } catch (...) {
        reportPanic("sdk-connection-write-done", std::current_exception());
      }
    }
    if (!op.wanted) return;
    op.wanted = false;
    op.done.set_value(std::move(err));
  }

  void failQueued() {
    // The op in progress (if any) completes through its own handler.
    size_t keep = writing_ ? 1 : 0;
    while (wq_.size() > keep) {
      auto op = wq_.back();
      wq_.pop_back();
      complete(*op, base::Error("use of closed network connection", base::ErrorKind::Unavailable));
    }
  }

  void closeSocket() {
    closed_ = true;
    if (!dial_done_) {
      abortDial(DialAbort::Canceled);
    }
    resolver_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    failQueued();
  }

  Endpoint ep_;
  DialOptions options_;
  net::io_context ioc_{1};
  std::optional<net::executor_work_guard<Executor>> work_;
  std::unique_ptr<typename Traits::TLSContext> tls_;
  Stream ws_;
  Resolver resolver_;
  Timer dial_timer_;
  Timer write_timer_;
  websocket::response_type response_;
  beast::flat_buffer rbuf_;

  // I/O thread only.
  bool dial_done_ = false;
  DialOutcome dial_outcome_;
  std::promise<void> dial_promise_;
  MessageHandler on_message_;
  EndHandler on_end_;
  std::deque<std::shared_ptr<WriteOp>> wq_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  uint64_t write_gen_ = 0;
  bool closed_ = false;

  std::mutex mu_;  // guards shut_ and run_done_
  std::condition_variable run_done_cv_;
  bool shut_ = false;
  bool run_done_ = false;
  std::thread thread_;
};

}  // namespace sdk::internal
