/*
 * Runs a scripted WebSocket server on a loopback port, with a single thread driving the
 * io_context. Each accepted socket becomes a WsPeer, or goes to serveRaw in the other two modes; a
 * peer's read loop records a message under mu_, runs the handler, then reads again. Calls from
 * test threads either post work to the I/O thread, which alone touches a peer's queue and stream,
 * or copy results out under mu_. Construction starts the thread and destruction joins it.
 */
#include "sdk/testing_service.h"

#include <deque>
#include <mutex>
#include <thread>

// Beast's server-side request parser trips a false maybe-uninitialized
// warning in g++ sanitizer builds at -O2 (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/testing_support.h"

namespace sdk::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;

class FakeService::Impl {
 public:
  class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer> {
   public:
    WsPeer(tcp::socket s, Impl* svc) : ws_(std::move(s)), svc_(svc) {}

    void send(std::string text, bool binary) override {
      // Posting keeps out_ and open_ on the I/O thread, so they need no lock; the captured shared
      // pointer keeps the peer alive until the work has run.
      net::post(svc_->ioc_, [self = shared_from_this(), t = std::move(text), binary]() mutable {
        self->out_.emplace_back(std::move(t), binary);
        // A size of 1 means no write was in progress. With more entries the completion handler in
        // write() carries on, as the stream allows one async_write at a time.
        if (self->open_ && self->out_.size() == 1) self->write();
      });
    }
    void drop() override {
      net::post(svc_->ioc_, [self = shared_from_this()] {
        beast::error_code ec;
        // Closing the TCP layer skips the close handshake; the pending read then ends with an
        // error other than closed, so close_ stays as it was.
        beast::get_lowest_layer(self->ws_).close(ec);
      });
    }

    void start() {
      ws_.read_message_max(64 << 20);
      ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        // What was sent before the upgrade finished goes out now.
        self->open_ = true;
        if (!self->out_.empty()) self->write();
        self->read();
      });
    }

   private:
    void read() {
      ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          if (ec == websocket::error::closed) {
            const auto& r = self->ws_.reason();
            self->svc_->recordClose(r.code, std::string(r.reason.data(), r.reason.size()));
          }
          return;
        }
        std::string msg = beast::buffers_to_string(self->buf_.data());
        // Without this the next message would be appended to the one already handled.
        self->buf_.consume(self->buf_.size());
        // Recorded before the handler runs, so a client that has seen the reply can count on
        // received() holding the message.
        self->svc_->record(msg);
        if (self->svc_->handler_) self->svc_->handler_(*self, msg);
        self->read();
      });
    }
    void write() {
      ws_.binary(out_.front().second);
      // The buffer only points at the string in out_.front(), so the entry is popped on
      // completion, not before. A push_back on a deque meanwhile leaves references to its elements
      // valid.
      ws_.async_write(net::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->out_.pop_front();
        if (!ec && !self->out_.empty()) self->write();
      });
    }

    websocket::stream<tcp::socket> ws_;
    Impl* svc_;  // outlives the I/O thread and its handlers
    beast::flat_buffer buf_;
    std::deque<std::pair<std::string, bool>> out_;  // message, binary; I/O thread only
    bool open_ = false;  // the upgrade is done; I/O thread only
  };

  Impl(Handler h, Mode mode)
      : handler_(std::move(h)), mode_(mode), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
  }

  void start() {
    // The pending accept gives run() work; started with none, the thread would return at once.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void stop() {
    // The acceptor is closed on the thread that uses it. stop() then makes run() return even with
    // reads still pending, and after the join no handler can touch this object.
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      ioc_.stop();
    });
    thread_.join();
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      if (mode_ == Mode::WebSocket) {
        auto p = std::make_shared<WsPeer>(std::move(s), this);
        {
          std::lock_guard lk(mu_);
          // Listed before the upgrade, so lastPeer() can return a peer that is not open yet; its
          // sends wait in out_.
          peers_.push_back(p);
        }
        p->start();
      } else {
        serveRaw(std::move(s));
      }
      accept();
    });
  }

  void serveRaw(tcp::socket s) {
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    {
      std::lock_guard lk(mu_);
      ++raw_connections_;
      raw_.push_back(sock);
    }
    // raw_ holds the socket, which keeps the connection open and silent until the service is
    // destroyed.
    if (mode_ == Mode::Mute) return;
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(*sock, *buf, *req, [sock, buf, req](beast::error_code ec, size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
      res->body() = "forbidden";
      res->prepare_payload();
      http::async_write(*sock, *res, [sock, res](beast::error_code, size_t) {
        beast::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

  void record(const std::string& m) {
    std::lock_guard lk(mu_);
    received_.push_back(m);
  }
  void recordClose(int code, std::string reason) {
    std::lock_guard lk(mu_);
    close_ = std::make_pair(code, std::move(reason));
  }

  Handler handler_;
  Mode mode_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards the fields below
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<WsPeer>> peers_;
  std::vector<std::shared_ptr<tcp::socket>> raw_;
  int raw_connections_ = 0;
  std::optional<std::pair<int, std::string>> close_;
};

FakeService::FakeService(Handler handler, Mode mode) : impl_(std::make_unique<Impl>(std::move(handler), mode)) {
  impl_->start();
}

FakeService::~FakeService() { impl_->stop(); }

std::string FakeService::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port_) + "/ws"; }

std::vector<std::string> FakeService::received() {
  std::lock_guard lk(impl_->mu_);
  return impl_->received_;
}

std::vector<json> FakeService::receivedOfType(const std::string& type) {
  std::vector<json> out;
  for (auto& m : received()) {
    // With exceptions off, invalid JSON parses to a discarded value, which is_object() refuses.
    auto j = json::parse(m, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

std::shared_ptr<FakeService::Peer> FakeService::lastPeer() {
  std::lock_guard lk(impl_->mu_);
  if (impl_->peers_.empty()) return nullptr;
  return impl_->peers_.back();
}

int FakeService::connections() {
  std::lock_guard lk(impl_->mu_);
  // Neither figure ever goes down, so dropped connections still count.
  return static_cast<int>(impl_->peers_.size()) + impl_->raw_connections_;
}

std::optional<std::pair<int, std::string>> FakeService::closeReceived() {
  std::lock_guard lk(impl_->mu_);
  return impl_->close_;
}

FakeService::Handler AnswerActions(std::map<std::string, json> answers) {
  return [answers = std::move(answers)](FakeService::Peer& p, const std::string& msg) {
    json frame = json::parse(msg, nullptr, false);
    if (!frame.is_object()) return;
    std::string type = frame.value("type", "");
    if (type == "auth") {
      p.send(R"({"type":"auth_ok"})");
    } else if (type == "ping") {
      p.send(R"({"type":"pong"})");
    } else if (type == "action") {
      auto it = answers.find(frame.value("action", ""));
      // frame is not const, so frame["id"] on a frame without an id yields null rather than
      // failing.
      json reply = {{"type", "action_result"},
                    {"id", frame["id"]},
                    {"ok", true},
                    {"data", it == answers.end() ? json() : it->second}};
      p.send(reply.dump());
    }
  };
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return base::testing::Eventually(pred, timeout);
}

}  // namespace sdk::testing
