// Typed actions through the real client against a small WebSocket service on
// 127.0.0.1 (port 0): the frames on the wire and the answers read back.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Beast's server-side request parser trips a false maybe-uninitialized
// warning in sanitizer builds at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "sdk/client.h"

namespace sdk {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Accepts one connection, answers "auth" with "auth_ok" and every "action"
// with the data scripted for its name (null when none).
class WireService {
 public:
  explicit WireService(std::map<std::string, json> answers)
      : answers_(std::move(answers)), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~WireService() {
    // A blocked accept does not wake when the acceptor closes: give it a
    // connection that ends at once.
    beast::error_code ec;
    net::io_context ioc;
    tcp::socket poke(ioc);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
    acceptor_.close(ec);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  std::vector<std::string> actionFrames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      std::string text = beast::buffers_to_string(buf.data());
      json frame = json::parse(text, nullptr, false);
      if (!frame.is_object()) continue;
      std::string type = frame.value("type", "");
      json reply;
      if (type == "auth") {
        reply = {{"type", "auth_ok"}};
      } else if (type == "ping") {
        reply = {{"type", "pong"}};
      } else if (type == "action") {
        {
          std::lock_guard lk(mu_);
          frames_.push_back(text);
        }
        auto it = answers_.find(frame.value("action", ""));
        reply = {{"type", "action_result"},
                 {"id", frame["id"]},
                 {"ok", true},
                 {"data", it == answers_.end() ? json() : it->second}};
      } else {
        continue;
      }
      ws.text(true);
      ws.write(net::buffer(reply.dump()), ec);
      if (ec) return;
    }
  }

  std::map<std::string, json> answers_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;  // guards frames_
  std::vector<std::string> frames_;
};

class ActionsWireTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, json> answers) {
    service_ = std::make_unique<WireService>(std::move(answers));
    ClientConfig cfg;
    cfg.URL = service_->url();
    cfg.Token = "token";
    client_ = Client::NewClient(base::DiscardLogger(), cfg);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] {
      (void)client_->RunConnection(ctx, [](const base::ContextPtr&) { return base::Ok(); }, [](Event) {});
    });
    for (int i = 0; i < 500 && !client_->Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client_->Connected());
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    client_.reset();
    service_.reset();
  }
  base::ContextPtr callCtx() { return base::WithTimeout(base::Background(), 5s).first; }

  std::unique_ptr<WireService> service_;
  std::shared_ptr<Client> client_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(ActionsWireTest, IdsGoOutAsNumbersAndAnswersComeBack) {
  start({{"send_group_msg", json{{"msg_seq", 5}, {"msg_random", 18446744073709551615ull}}},
         {"get_group_member_list", json{{"members", json::array({json{{"user_id", 10002}, {"role", "Admin"}}})}}}});

  auto ref = client_->SendGroupWithRef(callCtx(), "10001", " 0020001 ", "你好");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->MsgSeq, 5u);
  EXPECT_EQ(ref->MsgRandom, 18446744073709551615ull);

  ASSERT_TRUE(client_->RecallGroupMessage(callCtx(), "10001", "20001", 5, 18446744073709551615ull));
  auto members = client_->Members(callCtx(), "10001", "20001");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UIN, "10002");
  EXPECT_EQ((*members)[0].Role, "admin");

  // A bad id never reaches the wire.
  EXPECT_FALSE(client_->KickGroupMember(callCtx(), "10001", "20001", "abc", false));

  auto frames = service_->actionFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[0].find(R"("action":"send_group_msg","id":"1")"), std::string::npos) << frames[0];
  EXPECT_NE(frames[0].find(R"("params":{"group_id":20001,"message":[{"data":{"text":"你好"},"type":"text"}],"self_id":10001})"),
            std::string::npos)
      << frames[0];
  EXPECT_NE(frames[1].find(R"("msg_random":18446744073709551615,"msg_seq":5)"), std::string::npos) << frames[1];
  EXPECT_NE(frames[2].find(R"("action":"get_group_member_list")"), std::string::npos) << frames[2];
}

TEST_F(ActionsWireTest, SendWithoutHandleIsNotAFailure) {
  start({{"send_group_msg", json{{"msg_seq", 5}}}});
  auto ref = client_->SendGroupWithRef(callCtx(), "10001", "20001", "x");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_FALSE(ref->Recallable());
  EXPECT_EQ(service_->actionFrames().size(), 1u);
}

}  // namespace
}  // namespace sdk
