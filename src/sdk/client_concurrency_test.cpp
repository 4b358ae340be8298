// The client against an in-process fake SDK service on 127.0.0.1 (port 0),
// with shrunk timings so heartbeats and time-outs run in milliseconds.
#include "sdk/client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "sdk/event.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the fake service ----

class FakeService {
 public:
  enum class Mode { WebSocket, Reject403, Mute };

  class Peer : public std::enable_shared_from_this<Peer> {
   public:
    Peer(tcp::socket s, FakeService* svc) : ws_(std::move(s)), svc_(svc) {}

    // Any thread.
    void send(std::string text, bool binary = false) {
      net::post(svc_->ioc_, [self = shared_from_this(), t = std::move(text), binary]() mutable {
        self->queue({std::move(t), binary});
      });
    }
    void drop() {
      net::post(svc_->ioc_, [self = shared_from_this()] {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).close(ec);
      });
    }

    void start() {
      ws_.read_message_max(64 << 20);
      ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }

   private:
    void read() {
      ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          if (ec == websocket::error::closed) {
            self->svc_->recordClose(self->ws_.reason().code, std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size()));
          }
          return;
        }
        std::string msg = beast::buffers_to_string(self->buf_.data());
        self->buf_.consume(self->buf_.size());
        self->svc_->record(msg);
        if (self->svc_->handler_) self->svc_->handler_(*self, msg);
        self->read();
      });
    }
    void queue(std::pair<std::string, bool> t) {
      out_.push_back(std::move(t));
      if (out_.size() == 1) write();
    }
    void write() {
      ws_.binary(out_.front().second);
      ws_.async_write(net::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->out_.pop_front();
        if (!ec && !self->out_.empty()) self->write();
      });
    }

    websocket::stream<tcp::socket> ws_;
    FakeService* svc_;
    beast::flat_buffer buf_;
    std::deque<std::pair<std::string, bool>> out_;  // message, binary
  };

  using Handler = std::function<void(Peer&, const std::string&)>;

  explicit FakeService(Handler h, Mode mode = Mode::WebSocket)
      : handler_(std::move(h)), mode_(mode), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeService() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      ioc_.stop();
    });
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  std::vector<std::string> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Messages of the given "type".
  std::vector<json> receivedOfType(const std::string& type) {
    std::vector<json> out;
    for (auto& m : received()) {
      auto j = json::parse(m, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  std::shared_ptr<Peer> lastPeer() {
    std::lock_guard lk(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }
  int connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(peers_.size()) + raw_connections_;
  }
  std::optional<std::pair<int, std::string>> closeReceived() {
    std::lock_guard lk(mu_);
    return close_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      if (mode_ == Mode::WebSocket) {
        auto p = std::make_shared<Peer>(std::move(s), this);
        {
          std::lock_guard lk(mu_);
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
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<tcp::socket>> raw_;
  int raw_connections_ = 0;
  std::optional<std::pair<int, std::string>> close_;
};

// Answers "auth" with auth_ok and every action with an ok result echoing it.
void standardHandler(FakeService::Peer& p, const std::string& msg) {
  auto j = json::parse(msg, nullptr, false);
  if (!j.is_object()) return;
  std::string type = j.value("type", "");
  if (type == "auth") p.send(R"({"type":"auth_ok"})");
  if (type == "action") {
    json r = {{"type", "action_result"}, {"id", j["id"]}, {"ok", true}, {"data", {{"action", j["action"]}}}};
    p.send(r.dump());
  }
}

std::string eventFrame(const std::string& group, int n, const std::string& post_type = "message") {
  json payload = {{"post_type", post_type}, {"message_type", "group"}, {"self_id", 10001},
                  {"group_id", std::stoull(group)}, {"message_id", std::to_string(n)},
                  {"message", "m" + std::to_string(n)}};
  return json{{"type", "event"}, {"data", payload}}.dump();
}

// ---- the client under test ----

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::LogLevel::Debug, [this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  bool contains(std::string_view needle) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string find(std::string_view needle) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }
};

ClientOptions fastOptions() {
  ClientOptions o;
  o.ping_interval = 1s;
  o.silence_limit = 10s;
  o.handshake_timeout = 2s;
  o.auth_timeout = 2s;
  o.write_timeout = 2s;
  o.close_timeout = 500ms;
  o.default_call_timeout = 5s;
  return o;
}

struct Events {
  std::mutex mu;
  std::vector<Event> got;
  void add(Event e) {
    std::lock_guard lk(mu);
    got.push_back(std::move(e));
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<std::string> messageIDs() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : got) out.push_back(e.MessageID);
    return out;
  }
};

// Runs RunConnection on a thread of its own.
class Runner {
 public:
  Runner(Client& c, Events* events = nullptr, ConnectedCallback on_connected = nullptr) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    result_ = std::async(std::launch::async, [&c, events, on_connected, ctx = ctx_] {
      return c.RunConnection(ctx, on_connected ? on_connected : [](const base::ContextPtr&) { return base::Ok(); },
                             [events](Event e) {
                               if (events) events->add(std::move(e));
                             });
    });
  }
  ~Runner() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  void cancel() { cancel_(); }
  bool done(std::chrono::milliseconds within = 5s) { return result_.wait_for(within) == std::future_status::ready; }
  base::Error result() { return result_.get(); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> result_;
};

std::shared_ptr<Client> newClient(const FakeService& svc, base::LoggerPtr log = nullptr,
                                  ClientOptions o = fastOptions()) {
  ClientConfig cfg;
  cfg.URL = svc.url();
  cfg.Token = "secret-token";
  cfg.Name = "Quorlin群管";
  cfg.Version = "1.01";
  cfg.Author = "Hobrenvale";
  return Client::NewClient(log ? log : base::DiscardLogger(), cfg, std::move(o));
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

base::ContextPtr timeout(std::chrono::nanoseconds d) {
  // The cancel function is dropped: the deadline ends the context.
  return base::WithTimeout(base::Background(), d).first;
}

// ---- tests ----

TEST(ClientTest, SendsTheAuthFrameFirstAndAuthenticates) {
  FakeService svc(standardHandler);
  LogCapture logs;
  auto client = newClient(svc, logs.logger());
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto got = svc.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0],
            R"({"author":"Hobrenvale","name":"Quorlin群管","permissions":{"bot_offline":true,"friend_event":true,)"
            R"("friend_message":true,"group_event":true,"group_message":true},"token":"secret-token","type":"auth",)"
            R"("version":"1.01"})");
  EXPECT_TRUE(logs.contains("Velmora NT SDK 认证成功"));
  EXPECT_FALSE(logs.contains("secret-token"));
  EXPECT_EQ(client->Counters().connections, 1u);
  // Traffic counts every frame, both ways.
  EXPECT_EQ(client->Counters().sent_bytes, got[0].size());
  EXPECT_EQ(client->Counters().received_bytes, std::string(R"({"type":"auth_ok"})").size());
  svc.lastPeer()->send(R"({"type":"ping"})");
  ASSERT_TRUE(svc.waitUntil([&] { return svc.receivedOfType("pong").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return client->Counters().sent_bytes == got[0].size() + 15; }));
}

TEST(ClientTest, NotConfiguredFailsAtOnceWithoutDialling) {
  FakeService svc(standardHandler);
  ClientConfig cfg;
  cfg.URL = svc.url();
  cfg.Token = " \t ";
  auto client = Client::NewClient(base::DiscardLogger(), cfg, fastOptions());
  EXPECT_FALSE(client->Configured());
  auto err = client->RunConnection(base::Background(), nullptr, nullptr);
  EXPECT_EQ(err.message(), "Velmora NT 框架连接尚未配置");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc.connections(), 0);
}

TEST(ClientTest, EventsBeforeAuthOkAreDeliveredInOrder) {
  // The service pushes events first and answers auth only afterwards.
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") == std::string::npos) return;
    for (int i = 1; i <= 50; ++i) p.send(eventFrame("20002", i));
    p.send(R"({"type":"auth_ok"})");
  });
  Events events;
  auto client = newClient(svc);
  Runner run(*client, &events);
  ASSERT_TRUE(waitFor([&] { return events.size() == 50; }));
  auto ids = events.messageIDs();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], std::to_string(i + 1));
  EXPECT_EQ(client->Counters().events_received, 50u);
}

TEST(ClientTest, AuthenticationFailuresEndTheConnection) {
  struct Case {
    std::string name;
    FakeService::Handler handler;
    std::string want;
  };
  const Case cases[] = {
      {"auth_failed",
       [](FakeService::Peer& p, const std::string&) { p.send(R"({"type":"auth_failed","message":"bad token"})"); },
       "SDK 认证失败: bad token"},
      {"auth_failed without message",
       [](FakeService::Peer& p, const std::string&) { p.send(R"({"type":"auth_failed"})"); }, "SDK 认证失败: "},
      {"silent", [](FakeService::Peer&, const std::string&) {}, "SDK 已连接，但没有及时返回 auth_ok"},
      {"dropped", [](FakeService::Peer& p, const std::string&) { p.drop(); }, "SDK 连接中断: "},
  };
  for (const auto& c : cases) {
    FakeService svc(c.handler);
    auto o = fastOptions();
    o.auth_timeout = 200ms;
    auto client = newClient(svc, nullptr, o);
    auto start = std::chrono::steady_clock::now();
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith(c.want)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    EXPECT_FALSE(client->Connected()) << c.name;
  }
}

TEST(ClientTest, DialFailures) {
  {
    FakeService svc(nullptr, FakeService::Mode::Reject403);
    auto client = newClient(svc);
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK（HTTP 403）: ")) << err.message();
  }
  {
    FakeService svc(nullptr, FakeService::Mode::Mute);
    auto o = fastOptions();
    o.handshake_timeout = 200ms;
    auto client = newClient(svc, nullptr, o);
    auto start = std::chrono::steady_clock::now();
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: ")) << err.message();
    EXPECT_THAT(err.message(), HasSubstr("timeout"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // Nothing listens on the port any more.
    std::string url;
    {
      FakeService gone(nullptr);
      url = gone.url();
    }
    ClientConfig cfg;
    cfg.URL = url;
    cfg.Token = "t";
    auto client = Client::NewClient(base::DiscardLogger(), cfg, fastOptions());
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: ")) << err.message();
  }
  {
    ClientConfig cfg;
    cfg.URL = "http://127.0.0.1:1/";
    cfg.Token = "t";
    auto client = Client::NewClient(base::DiscardLogger(), cfg, fastOptions());
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: malformed ws or wss URL")) << err.message();
  }
}

TEST(ClientTest, CancellingSendsCloseFrameShutdown) {
  FakeService svc(standardHandler);
  auto client = newClient(svc);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  run.cancel();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "context canceled");
  ASSERT_TRUE(svc.waitUntil([&] { return svc.closeReceived().has_value(); }));
  EXPECT_EQ(svc.closeReceived()->first, 1000);
  EXPECT_EQ(svc.closeReceived()->second, "shutdown");
  EXPECT_FALSE(client->Connected());
}

TEST(ClientTest, CancellingBeforeAuthOkAlsoClosesPolitely) {
  FakeService svc([](FakeService::Peer&, const std::string&) {});  // never answers
  auto client = newClient(svc);
  Runner run(*client);
  ASSERT_TRUE(svc.waitUntil([&] { return !svc.received().empty(); }));
  run.cancel();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "context canceled");
  ASSERT_TRUE(svc.waitUntil([&] { return svc.closeReceived().has_value(); }));
  EXPECT_EQ(svc.closeReceived()->first, 1000);
}

TEST(ClientTest, PingsAndAnswersPings) {
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    standardHandler(p, msg);
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"ping"})");
  });
  auto o = fastOptions();
  o.ping_interval = 30ms;
  auto client = newClient(svc, nullptr, o);
  Runner run(*client);
  ASSERT_TRUE(svc.waitUntil([&] { return svc.receivedOfType("pong").size() == 1; }));
  ASSERT_TRUE(svc.waitUntil([&] { return svc.receivedOfType("ping").size() >= 2; }));
  for (auto& m : svc.received()) {
    if (m.find("ping") != std::string::npos || m.find("pong") != std::string::npos) {
      EXPECT_TRUE(m == R"({"type":"ping"})" || m == R"({"type":"pong"})") << m;
    }
  }
}

TEST(ClientTest, SilenceRuleCountsUndecodableFramesAsLife) {
  // The service answers auth, then only ever sends garbage every 20 ms.
  std::atomic<bool> chatter{true};
  FakeService svc(standardHandler);
  LogCapture logs;
  auto o = fastOptions();
  o.ping_interval = 20ms;
  o.silence_limit = 150ms;
  auto client = newClient(svc, logs.logger(), o);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    peer->send("not json at all");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(run.done(0ms));
  EXPECT_TRUE(logs.contains("忽略无法解析的 SDK 消息"));
  // Now silence: the connection ends within the limit plus one tick.
  ASSERT_TRUE(run.done(2s));
  EXPECT_EQ(run.result().message(), "SDK 心跳超过 90 秒未收到响应");
}

TEST(ClientTest, SilenceLimitIsStrictlyGreaterThan) {
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  FakeService svc(standardHandler);
  auto o = fastOptions();
  o.ping_interval = 10ms;
  o.silence_limit = 90s;
  o.clock = clock;
  auto client = newClient(svc, nullptr, o);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  // The service never answers the pings: time stands still at the last frame.
  clock->Advance(90s);
  EXPECT_FALSE(run.done(100ms));  // exactly 90 s: goes on
  clock->Advance(1ns);
  ASSERT_TRUE(run.done(1s));
  EXPECT_EQ(run.result().message(), "SDK 心跳超过 90 秒未收到响应");
}

TEST(ClientTest, CallReturnsDataOrTheFrameworkRefusal) {
  // Answers by the action name.
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    auto j = json::parse(msg);
    std::string type = j.value("type", "");
    if (type == "auth") return p.send(R"({"type":"auth_ok"})");
    if (type != "action") return;
    std::string id = j["id"];
    std::string a = j["action"];
    if (a == "ok") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":true,"data":{"n":10001,"list":[1,"x"]}})");
    } else if (a == "no_data") {
      p.send(R"({"type":"action_result","id":)" + id + R"(,"ok":true})");
    } else if (a == "refused") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":false,"error":"no permission"})");
    } else if (a == "string_ok") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":"true"})");
    }
  });
  auto client = newClient(svc);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));

  auto ok = client->Call(timeout(2s), "ok", json::object());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["n"], 10001);
  EXPECT_EQ((*ok)["list"][1], "x");

  // An id sent back as a number answers the request with that decimal id.
  auto nd = client->Call(timeout(2s), "no_data", json::object());
  ASSERT_TRUE(nd.has_value()) << nd.error().message();
  EXPECT_TRUE(nd->is_null());

  auto refused = client->Call(timeout(2s), "refused", {{"group_id", 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SDK action refused 失败: no permission");
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::ActionRejected));
  ASSERT_NE(refused.error().As<ActionError>(), nullptr);
  EXPECT_EQ(refused.error().As<ActionError>()->Action(), "refused");
  EXPECT_EQ(refused.error().As<ActionError>()->Message(), "no permission");

  // "ok" as a string is a refusal, with the default text; five of them in a
  // row still leave the breaker closed (every answer is a success).
  for (int i = 0; i < 6; ++i) {
    auto so = client->Call(timeout(2s), "string_ok", json::object());
    ASSERT_FALSE(so.has_value());
    EXPECT_EQ(so.error().message(), "SDK action string_ok 失败: action failed");
  }
  EXPECT_TRUE(client->Call(timeout(2s), "ok", json::object()).has_value());

  // The frames on the wire: compact, keys in byte order, ids counting from 1.
  auto actions = svc.receivedOfType("action");
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[0]["id"], "1");
  EXPECT_EQ(actions[1]["id"], "2");
  auto raw = svc.received();
  EXPECT_NE(std::find(raw.begin(), raw.end(), R"({"action":"refused","id":"3","params":{"group_id":1},"type":"action"})"),
            raw.end());
}

TEST(ClientTest, CallWithoutConnectionOrPastItsDeadline) {
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"auth_ok"})");
    // Actions are never answered.
  });
  auto o = fastOptions();
  o.default_call_timeout = 150ms;
  auto client = newClient(svc, nullptr, o);
  auto none = client->Call(timeout(1s), "x", json::object());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "SDK 未连接");

  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto late = client->Call(timeout(100ms), "get_x", json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "调用 SDK action get_x: context deadline exceeded");

  // A caller without a deadline still gets one.
  auto start = std::chrono::steady_clock::now();
  auto dflt = client->Call(base::Background(), "get_y", json::object());
  ASSERT_FALSE(dflt.has_value());
  EXPECT_EQ(dflt.error().message(), "调用 SDK action get_y: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A cancelled caller.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto cancelled = client->Call(ctx, "get_z", json::object());
  t.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "调用 SDK action get_z: context canceled");
  EXPECT_EQ(client->Counters().action_inflight, 0);
}

TEST(ClientTest, AtMost32RequestsInFlight) {
  std::mutex mu;
  std::vector<std::string> ids;
  FakeService::Peer* peer = nullptr;
  FakeService svc([&](FakeService::Peer& p, const std::string& msg) {
    auto j = json::parse(msg);
    if (j["type"] == "auth") return p.send(R"({"type":"auth_ok"})");
    if (j["type"] != "action") return;
    std::lock_guard lk(mu);
    peer = &p;
    ids.push_back(j["id"]);
  });
  auto client = newClient(svc);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));

  std::vector<std::future<base::Result<json>>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client->Call(timeout(5s), "a", json::object()); }));
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return ids.size() == 32;
  }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ids.size(), 32u);
  }
  EXPECT_EQ(client->Counters().action_inflight, 32);
  // Answer everything as it comes (the 8 waiting ones follow as slots free).
  size_t answered = 0;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    for (; answered < ids.size(); ++answered) {
      peer->send(R"({"type":"action_result","ok":true,"id":")" + ids[answered] + "\"}");
    }
    return answered == 40;
  }));
  for (auto& f : calls) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(client->Counters().action_inflight, 0);
}

TEST(ClientTest, OddFramesNeverStopTheConnection) {
  const std::string odd[] = {
      "",
      "not json",
      "[1,2,3]",
      R"({"type":"action_result","id":"999","ok":true})",  // nobody waits for it
      R"({"type":"action_result","id":{"x":1},"ok":true})",
      R"({"type":"action_result","id":"1","ok":true,"data":{"a":}})",
      R"({"type":"mystery","data":1})",
      R"({"no_type":true})",
      R"({"type":"auth_ok"})",  // a second auth_ok changes nothing
      R"({"type":"event","data":"not an object"})",
      R"({"type":"event"})",
      R"({"type":"event","data":{"post_type":"message","self_id":1e400,"group_id":-5,"message_id":[],"sender":"x"}})",
      R"({"type":"event","data":{"post_type":"message","message_type":"group","group_id":184467440737095516160000}})",
      std::string(100, '{'),
  };
  FakeService svc(standardHandler);
  Events events;
  LogCapture logs;
  auto client = newClient(svc, logs.logger());
  Runner run(*client, &events);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  for (const auto& f : odd) peer->send(f);
  // Invalid UTF-8 inside a binary message reaches the decoder, which replaces it.
  peer->send("{\"type\":\"event\",\"data\":{\"post_type\":\"message\",\"message\":\"\xff\xfe bad\",\"group_id\":1}}",
             /*binary=*/true);

  peer->send(eventFrame("30003", 77));
  // The events with odd payloads are delivered too, parsed as far as possible
  // (in any order: they belong to different groups).
  ASSERT_TRUE(waitFor([&] { return events.size() == 6; })) << events.size();
  auto ids = events.messageIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "77"), ids.end());
  EXPECT_FALSE(run.done(0ms));
  EXPECT_TRUE(client->Connected());
  auto ok = client->Call(timeout(2s), "still_alive", json::object());
  EXPECT_TRUE(ok.has_value());
}

TEST(ClientTest, InvalidUTF8TextMessageFailsOnlyThatConnection) {
  // The WebSocket layer refuses a text message that is not UTF-8 (close 1007).
  FakeService svc(standardHandler);
  Events events;
  auto client = newClient(svc);
  {
    Runner run(*client, &events);
    ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
    svc.lastPeer()->send("{\"type\":\"event\",\"data\":{\"message\":\"\xff\"}}");
    ASSERT_TRUE(run.done());
    EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  }
  Runner again(*client, &events);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  svc.lastPeer()->send(eventFrame("50005", 5));
  ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));
}

TEST(ClientTest, OversizedFrameEndsOnlyThatConnection) {
  FakeService svc(standardHandler);
  auto client = newClient(svc);
  {
    Runner run(*client);
    ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
    // Exactly at the limit still passes.
    std::string at_limit = R"({"type":"pong","pad":")";
    at_limit += std::string(4 * 1024 * 1024 - at_limit.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 4u * 1024 * 1024);
    svc.lastPeer()->send(at_limit);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(run.done(0ms));
    svc.lastPeer()->send(at_limit + " ");
    ASSERT_TRUE(run.done(5s));
    EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  }
  // The next connection works.
  Runner again(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
}

TEST(ClientTest, EndpointChangeEndsConnectionAndFailsWaitingRequests) {
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"auth_ok"})");
  });
  auto client = newClient(svc);
  Runner run(*client);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto waiting =
      std::async(std::launch::async, [&] { return client->Call(timeout(5s), "send_group_msg", json::object()); });
  ASSERT_TRUE(svc.waitUntil([&] { return svc.receivedOfType("action").size() == 1; }));
  client->SetEndpoint(svc.url(), "new-token");
  ASSERT_TRUE(run.done());
  EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("调用 SDK action send_group_msg: "));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("deadline")));
}

TEST(ClientTest, RequestIDsKeepCountingAcrossConnections) {
  FakeService svc(standardHandler);
  auto client = newClient(svc);
  for (int round = 0; round < 2; ++round) {
    Runner run(*client);
    ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
    ASSERT_TRUE(client->Call(timeout(2s), "a", json::object()).has_value());
    ASSERT_TRUE(client->Call(timeout(2s), "b", json::object()).has_value());
    run.cancel();
    ASSERT_TRUE(run.done());
  }
  auto actions = svc.receivedOfType("action");
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[2]["id"], "3");
  EXPECT_EQ(actions[3]["id"], "4");
  EXPECT_EQ(client->Counters().connections, 2u);
}

TEST(ClientTest, WaitForConfigurationWakesOnSetEndpoint) {
  ClientConfig cfg;
  auto client = Client::NewClient(base::DiscardLogger(), cfg, fastOptions());
  EXPECT_FALSE(client->Configured());
  auto waiting = std::async(std::launch::async, [&] { return client->WaitForConfiguration(timeout(5s)); });
  std::this_thread::sleep_for(30ms);
  client->SetEndpoint("ws://127.0.0.1:1/", "  ");  // still blank: keeps waiting
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  client->SetEndpoint("ws://127.0.0.1:1/", "tok");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  client->ClearEndpoint();
  EXPECT_FALSE(client->Configured());
  auto r = client->WaitForConfiguration(timeout(50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(ClientTest, EventCallbackExceptionsAreIsolated) {
  FakeService svc(standardHandler);
  LogCapture logs;
  auto client = newClient(svc, logs.logger());
  std::mutex mu;
  std::vector<std::string> seen;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&] {
    return client->RunConnection(ctx, nullptr, [&](Event e) {
      if (e.MessageID == "1") throw std::runtime_error("handler bug");
      std::lock_guard lk(mu);
      seen.push_back(e.MessageID);
    });
  });
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  svc.lastPeer()->send(eventFrame("40004", 1));
  svc.lastPeer()->send(eventFrame("40004", 2));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return seen.size() == 1;
  }));
  EXPECT_EQ(client->Counters().event_panics, 1u);
  EXPECT_THAT(logs.find("SDK 事件处理异常，已隔离并继续运行"), HasSubstr("panic=\"handler bug\""));
  cancel();
  result.wait();
}

TEST(ClientTest, NoticeLogsForJoinsDeparturesAndLongPayloads) {
  FakeService svc(standardHandler);
  LogCapture logs;
  Events events;
  auto client = newClient(svc, logs.logger());
  Runner run(*client, &events);
  ASSERT_TRUE(waitFor([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  peer->send(R"({"type":"event","data":{"post_type":"notice","notice_type":"group_member","sub_type":"kick","self_id":1,"group_id":2,"user_id":3,"operator_id":4}})");
  peer->send(R"({"type":"event","data":{"post_type":"notice","notice_type":"group_increase","self_id":1,"group_id":2,"user_id":5}})");
  json big = {{"post_type", "notice"}, {"notice_type", "group_x"}, {"group_id", 2}, {"pad", std::string(5000, 'p')}};
  peer->send(json{{"type", "event"}, {"data", big}}.dump());
  ASSERT_TRUE(waitFor([&] { return events.size() == 3; }));
  std::string departure = logs.find("收到群成员离群事件");
  EXPECT_THAT(departure, HasSubstr("sub_type=kick"));
  EXPECT_THAT(departure, HasSubstr("raw_post_type=notice"));
  EXPECT_THAT(departure, HasSubstr("operator_id=4"));
  EXPECT_THAT(logs.find("收到群成员入群事件"), HasSubstr("user_id=5"));
  std::string notice = logs.find("notice_type=group_x");
  ASSERT_FALSE(notice.empty());
  // 4096 bytes of the compact payload (keys in byte order), then the marker.
  std::string prefix = R"({"group_id":2,"notice_type":"group_x","pad":")";
  size_t pads = 4096 - prefix.size();
  EXPECT_THAT(notice, HasSubstr("raw=\"{\\\"group_id\\\":2,"));
  EXPECT_THAT(notice, HasSubstr(std::string(pads, 'p') + "...[truncated]\""));
  EXPECT_THAT(notice, ::testing::Not(HasSubstr(std::string(pads + 1, 'p'))));
}

}  // namespace
}  // namespace sdk
