// The WebSocket session behind connection.h, as a template over the stream
// that carries it (a TCP socket, or TLS over one). Included only by
// connection_plain.cpp and connection_tls.cpp, so that each stream kind is
// instantiated (and compiled) in a file of its own.
//
// Asio carries the bytes and Beast parses the upgrade answer; the WebSocket
// frames are read and written here (ws_frame.h). One socket read can carry
// many messages: the read handler hands out every whole message buffered
// before it reads again, so a burst costs no trip through the reactor per
// message.
//
// Everything except the public entry points runs on the session's I/O thread.
// Handlers capture the raw session: the destructor closes the socket and joins
// the I/O thread before any member goes away.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/guarded.h"
#include "sdk/connection.h"
#include "sdk/frame.h"
#include "sdk/ws_frame.h"

namespace sdk::internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Concrete executor types keep the hot path free of any_io_executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;

// Provided per stream kind: construction, the socket below, and the steps
// between TCP connect and the WebSocket upgrade (the TLS handshake, or
// nothing).
template <class Stream>
struct StreamTraits;

// The read buffer starts at this size and grows for bigger frames only.
inline constexpr size_t kReadBufferSize = 64 * 1024;
// Above this the read buffer is given back once the big frame is handled.
inline constexpr size_t kKeepBufferSize = 1u << 20;
// Messages handed out in one go before other work on the I/O thread gets a turn.
inline constexpr int kMessagesPerTurn = 64;

template <class Stream>
class Session final : public Connection {
  using Traits = StreamTraits<Stream>;

 public:
  Session(const Endpoint& ep, const DialOptions& options)
      : ep_(ep),
        options_(options),
        work_(net::make_work_guard(ioc_)),
        tls_(Traits::makeContext()),
        stream_(Traits::makeStream(ioc_.get_executor(), tls_.get())),
        resolver_(ioc_.get_executor()),
        dial_timer_(ioc_.get_executor()),
        write_timer_(ioc_.get_executor()),
        reader_(options.read_limit, kFramePadding) {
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
      if (started_) return;
      started_ = true;
      on_message_ = std::move(m);
      on_end_ = std::move(e);
      if (closed_) {
        endReading(abortedText());
        return;
      }
      // A close handshake may already read (and drop) what arrives.
      if (!reading_) startReadLoop();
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
    op->opcode = ws::kClose;
    op->close = true;
    op->text = ws::ClosePayload(code, reason);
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
    std::string text;  // the message, or a control frame's payload
    ws::Opcode opcode = ws::kText;
    bool close = false;  // a close frame asked for by WriteClose
    bool wanted = true;  // someone waits for the outcome
    std::function<void(bool ok)> on_done;  // or is told about it here
    std::chrono::nanoseconds timeout{};
    std::promise<std::optional<base::Error>> done;
    std::string wire;  // the masked frame being written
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

  static std::string abortedText() { return error_code(net::error::operation_aborted).message(); }

  Socket& socket() { return Traits::lowest(stream_); }

  // ---- dial ----

  void startDial() {
    dial_timer_.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.handshake_timeout));
    dial_timer_.async_wait([this](error_code ec) {
      if (!ec) abortDial(DialAbort::TimedOut);
    });
    resolver_.async_resolve(ep_.host, ep_.port, [this](error_code ec, tcp::resolver::results_type results) {
      if (dial_done_) return;
      if (ec || aborted()) return finishDial(ec, "resolve " + ep_.host);
      net::async_connect(socket(), results, [this](error_code ec2, const tcp::endpoint&) {
        if (dial_done_) return;
        if (ec2 || aborted()) return finishDial(ec2, "dial tcp " + ep_.host + ":" + ep_.port);
        error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        Traits::secure(stream_, ep_, [this](error_code ec3) {
          if (dial_done_) return;
          if (ec3 || aborted()) return finishDial(ec3, "tls handshake");
          upgrade();
        });
      });
    });
  }

  void upgrade() {
    key_ = ws::MakeKey(masks_.next64(), masks_.next64());
    handshake_ = "GET " + ep_.target + " HTTP/1.1\r\nHost: " + ep_.host_header +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                 "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    net::async_write(stream_, net::buffer(handshake_), [this](error_code ec, std::size_t) {
      if (dial_done_) return;
      if (ec || aborted()) return finishDial(ec, "websocket handshake");
      http::async_read(stream_, hs_buf_, hs_parser_, [this](error_code ec2, std::size_t) {
        if (dial_done_) return;
        if (ec2 || aborted()) return finishDial(ec2, "websocket handshake");
        onUpgradeAnswer();
      });
    });
  }

  void onUpgradeAnswer() {
    const auto& res = hs_parser_.get();
    const char* bad = nullptr;
    if (res.result_int() != 101) {
      // Only a complete answer other than 101 carries a status worth reporting.
      dial_outcome_.http_status = static_cast<int>(res.result_int());
      bad = "The WebSocket handshake was declined by the remote peer";
    } else if (res.version() < 11) {
      bad = "The WebSocket handshake was not HTTP/1.1";
    } else if (!http::token_list(res[http::field::connection]).exists("upgrade")) {
      bad = "The WebSocket handshake Connection field is missing the upgrade token";
    } else if (!http::token_list(res[http::field::upgrade]).exists("websocket")) {
      bad = "The WebSocket handshake Upgrade field is missing the websocket token";
    } else if (res.find(http::field::sec_websocket_accept) == res.end()) {
      bad = "The WebSocket handshake Sec-WebSocket-Accept field is missing";
    } else if (res[http::field::sec_websocket_accept] != ws::AcceptFor(key_)) {
      bad = "The WebSocket handshake Sec-WebSocket-Accept field is invalid";
    }
    if (bad != nullptr) {
      dial_done_ = true;
      dial_timer_.cancel();
      dial_outcome_.message = std::string("websocket handshake: ") + bad;
      dial_promise_.set_value();
      return;
    }
    // Bytes behind the answer are the first frames.
    size_t left = hs_buf_.size();
    ensureCapacity(std::max(kReadBufferSize, left + kFramePadding));
    std::memcpy(buf_.get(), hs_buf_.data().data(), left);
    rpos_ = 0;
    wpos_ = left;
    hs_buf_ = beast::flat_buffer();
    hs_parser_.release();
    handshake_.clear();
    dial_done_ = true;
    dial_timer_.cancel();
    dial_outcome_.ok = true;
    dial_promise_.set_value();
  }

  // A time-out or cancel that came between two steps: start no further step.
  bool aborted() const { return dial_outcome_.abort != DialAbort::None; }

  void abortDial(DialAbort why) {
    if (dial_done_) return;
    dial_outcome_.abort = why;
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  void finishDial(error_code ec, const std::string& step) {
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

  // Grows the read buffer (keeping the unread bytes at its start) to hold at
  // least n bytes.
  void ensureCapacity(size_t n) {
    if (n <= cap_) return;
    auto fresh = std::make_unique_for_overwrite<char[]>(n);
    if (wpos_ > rpos_) std::memcpy(fresh.get(), buf_.get() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
    buf_ = std::move(fresh);
    cap_ = n;
  }

  void startReadLoop() {
    reading_ = true;
    handOut();
  }

  // Hands every whole message buffered to the handler, answers control
  // frames, and reads from the socket only when no whole frame is left.
  void handOut() {
    int handed = 0;
    for (;;) {
      if (closed_) {
        reading_ = false;
        return endReading(abortedText());
      }
      ws::ReadEvent ev = reader_.next(buf_.get() + rpos_, wpos_ - rpos_, cap_ - rpos_);
      switch (ev.kind) {
        case ws::ReadEvent::kNeedMore:
          return readMore(ev.need);
        case ws::ReadEvent::kFragment:
        case ws::ReadEvent::kPong:
          rpos_ += ev.consumed;
          continue;
        case ws::ReadEvent::kPing:
          if (!close_sent_) queueControl(ws::kPong, std::string(ev.text), nullptr);
          rpos_ += ev.consumed;
          continue;
        case ws::ReadEvent::kClose:
          rpos_ += ev.consumed;
          return onPeerClose(ev.close_code, std::string(ev.text));
        case ws::ReadEvent::kError:
          return onProtocolError(ev.close_code, ev.error);
        case ws::ReadEvent::kMessage:
          break;
      }
      bool go = true;
      if (on_message_) {
        try {
          go = on_message_(ev.text);
        } catch (...) {
          reportPanic("sdk-connection-read", std::current_exception());
          go = false;
        }
      }
      rpos_ += ev.consumed;
      if (!go) {
        // Stopped by the handler: no end handler, no more messages; a close
        // handshake may still read on.
        reading_ = false;
        on_message_ = nullptr;
        on_end_ = nullptr;
        return;
      }
      if (++handed == kMessagesPerTurn) {
        net::post(ioc_, [this] { handOut(); });
        return;
      }
    }
  }

  void readMore(size_t need) {
    // Move the partial frame to the front, and give back the memory of a huge
    // frame once it is handled.
    size_t left = wpos_ - rpos_;
    if (cap_ > kKeepBufferSize && need + kFramePadding <= kReadBufferSize) {
      auto fresh = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
      std::memcpy(fresh.get(), buf_.get() + rpos_, left);
      buf_ = std::move(fresh);
      cap_ = kReadBufferSize;
    } else if (rpos_ > 0 && left > 0) {
      std::memmove(buf_.get(), buf_.get() + rpos_, left);
    }
    rpos_ = 0;
    wpos_ = left;
    if (reader_.scratchCapacity() > kKeepBufferSize) reader_.releaseScratch();
    ensureCapacity(need + kFramePadding);
    // Leave room for the padding behind the last message of the read; the
    // frame still fits since need > left.
    size_t room = cap_ - wpos_ - kFramePadding;
    stream_.async_read_some(net::buffer(buf_.get() + wpos_, room), [this](error_code ec, std::size_t n) {
      if (ec) {
        reading_ = false;
        return onReadFailed(ec);
      }
      wpos_ += n;
      handOut();
    });
  }

  void onReadFailed(error_code ec) {
    if (await_close_) finishWrite(await_close_, ec);
    std::string text = ec.message();
    closeSocket();
    endReading(text);
  }

  void onPeerClose(uint16_t code, std::string reason) {
    reading_ = false;
    close_received_ = true;
    std::string text = "websocket: close " + std::to_string(code);
    if (!reason.empty()) text += " " + reason;
    if (await_close_) {
      // The answer to our close frame: the handshake is done.
      finishWrite(await_close_, {});
      return tearDown([this, text] { endReading(text); });
    }
    if (close_sent_) {
      // Our close frame is still being written; its completion ends the reading.
      peer_close_text_ = std::move(text);
      return;
    }
    queueControl(ws::kClose, ws::ClosePayload(code, {}), [this, text](bool) {
      tearDown([this, text] { endReading(text); });
    });
  }

  void onProtocolError(uint16_t code, const char* why) {
    reading_ = false;
    std::string text = why;
    if (close_sent_) {
      if (await_close_) finishWrite(await_close_, net::error::operation_aborted);
      closeSocket();
      return endReading(text);
    }
    queueControl(ws::kClose, ws::ClosePayload(code, {}), [this, text](bool) {
      closeSocket();
      endReading(text);
    });
  }

  // After the closing handshake: ends the TLS session (within a second) and
  // closes the socket, then runs then.
  void tearDown(std::function<void()> then) {
    if (closed_ || !Traits::kTLS) {
      closeSocket();
      return then();
    }
    dial_timer_.expires_after(std::chrono::seconds(1));
    dial_timer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    Traits::shutdown(stream_, [this, then = std::move(then)](error_code) {
      dial_timer_.cancel();
      closeSocket();
      then();
    });
  }

  void endReading(const std::string& text) {
    if (!on_end_) return;
    auto fn = std::move(on_end_);
    on_end_ = nullptr;
    try {
      fn(base::Error(text, base::ErrorKind::Unavailable));
    } catch (...) {
      reportPanic("sdk-connection-end", std::current_exception());
    }
  }

  // ---- writing ----

  // A pong or close frame of our own: right after the write in progress.
  void queueControl(ws::Opcode opcode, std::string payload, std::function<void(bool)> done) {
    auto op = std::make_shared<WriteOp>();
    op->opcode = opcode;
    op->text = std::move(payload);
    op->timeout = options_.write_timeout;
    op->wanted = false;
    op->on_done = std::move(done);
    enqueue(op, /*front=*/true);
  }

  void enqueue(const std::shared_ptr<WriteOp>& op, bool front = false) {
    if (closed_ || close_sent_) {
      return complete(*op, base::Error("use of closed network connection", base::ErrorKind::Unavailable));
    }
    // A control frame goes right after the write in progress, never inside it.
    if (front && !wq_.empty()) {
      wq_.insert(wq_.begin() + (writing_ ? 1 : 0), op);
    } else {
      wq_.push_back(op);
    }
    if (!writing_) startWrite();
  }

  void startWrite() {
    // Nothing follows a close frame.
    while (close_sent_ && !wq_.empty()) {
      auto late = wq_.front();
      wq_.pop_front();
      complete(*late, base::Error("use of closed network connection", base::ErrorKind::Unavailable));
    }
    if (wq_.empty()) return;
    auto op = wq_.front();
    writing_ = true;
    write_timed_out_ = false;
    uint64_t gen = ++write_gen_;
    write_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(op->timeout));
    write_timer_.async_wait([this, gen](error_code ec) {
      if (ec || gen != write_gen_ || !writing_) return;
      write_timed_out_ = true;
      closeSocket();
    });
    if (op->opcode == ws::kClose) close_sent_ = true;
    op->wire.reserve(op->text.size() + ws::kMaxHeaderSize);
    ws::AppendFrame(op->wire, op->opcode, op->text, masks_.next());
    std::string().swap(op->text);
    net::async_write(stream_, net::buffer(op->wire), [this, op](error_code ec, std::size_t) {
      op->wire = {};
      if (!ec && !write_timed_out_ && !closed_ && op->close && !close_received_) {
        // Wait (within the same time-out) for the peer's close frame; the
        // reading loop takes it in, started here if nobody reads.
        await_close_ = op;
        if (!reading_ && !closed_) startReadLoop();
        return;
      }
      finishWrite(op, ec);
      if (op->close && close_received_) tearDown([this] { endReading(peer_close_text_); });
    });
  }

  // Completes the write at the front of the queue and starts the next.
  void finishWrite(std::shared_ptr<WriteOp> op, error_code ec) {
    if (op == await_close_) await_close_ = nullptr;
    ++write_gen_;
    write_timer_.cancel();
    writing_ = false;
    if (!wq_.empty() && wq_.front() == op) wq_.pop_front();
    const char* what = op->close ? "close: " : "write: ";
    if (write_timed_out_) {
      complete(*op, base::Error(std::string(what) + "i/o timeout", base::ErrorKind::DeadlineExceeded));
    } else if (ec) {
      complete(*op, base::Error(what + ec.message(), base::ErrorKind::Unavailable));
    } else {
      complete(*op, std::nullopt);
    }
    if (closed_) {
      failQueued();
    } else if (!wq_.empty()) {
      startWrite();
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
    while (wq_.size() > (writing_ ? 1u : 0u)) {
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
    error_code ignored;
    auto& sock = socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    // A close frame waiting for its answer has no I/O left to complete it.
    if (await_close_) finishWrite(await_close_, net::error::operation_aborted);
    failQueued();
  }

  Endpoint ep_;
  DialOptions options_;
  net::io_context ioc_{1};
  std::optional<net::executor_work_guard<Executor>> work_;
  std::unique_ptr<typename Traits::TLSContext> tls_;
  Stream stream_;
  Resolver resolver_;
  Timer dial_timer_;
  Timer write_timer_;

  // I/O thread only.
  bool dial_done_ = false;
  DialOutcome dial_outcome_;
  std::promise<void> dial_promise_;
  std::string key_;
  std::string handshake_;
  beast::flat_buffer hs_buf_;
  http::response_parser<http::string_body> hs_parser_;
  ws::MaskSource masks_;

  std::unique_ptr<char[]> buf_;  // read buffer: [rpos_, wpos_) unread
  size_t cap_ = 0;
  size_t rpos_ = 0;
  size_t wpos_ = 0;
  ws::MessageReader reader_;
  bool started_ = false;  // StartReading ran
  bool reading_ = false;  // the read loop runs (a read pending or messages handed out)
  MessageHandler on_message_;
  EndHandler on_end_;

  std::deque<std::shared_ptr<WriteOp>> wq_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  uint64_t write_gen_ = 0;
  bool close_sent_ = false;      // a close frame was (being) written
  bool close_received_ = false;  // the peer's close frame arrived
  std::shared_ptr<WriteOp> await_close_;  // our close frame, waiting for the peer's
  std::string peer_close_text_;
  bool closed_ = false;

  std::mutex mu_;  // guards shut_ and run_done_
  std::condition_variable run_done_cv_;
  bool shut_ = false;
  bool run_done_ = false;
  std::thread thread_;
};

}  // namespace sdk::internal
