// Typed actions through the real client against the fake SDK service: the
// frames on the wire and the answers read back.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "sdk/client.h"
#include "sdk/testing_service.h"

namespace sdk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeService;

// Runs a real client on a second thread against a local service. A test calls start with the
// answers by action name, makes its calls from the test thread, and then reads the frames the
// service received.
class ActionsWireTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, json> answers) {
    // The service has to exist first, because the client's configuration needs its URL.
    service_ = std::make_unique<FakeService>(testing::AnswerActions(std::move(answers)));
    ClientConfig cfg;
    cfg.URL = service_->url();
    cfg.Token = "token";
    client_ = Client::NewClient(base::DiscardLogger(), cfg);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The thread gets its own copy of the context, which stays valid after start returns. The
    // explicit ctx = ctx is there because C++17 does not let a lambda capture a structured binding
    // by plain name.
    runner_ = std::thread([this, ctx = ctx] {
      (void)client_->RunConnection(ctx, [](const base::ContextPtr&) { return base::Ok(); }, [](Event) {});
    });
    // RunConnection connects in the background, so start waits here; the tests' first calls then
    // find a connected client.
    ASSERT_TRUE(testing::WaitUntil([&] { return client_->Connected(); }));
  }
  void TearDown() override {
    // Cancelling comes before the join, which waits for RunConnection to return. The client is
    // released after the join because the thread uses it, and destroying a thread that was not
    // joined would end the process.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    client_.reset();
    service_.reset();
  }
  // Only a failing call waits this long.
  base::ContextPtr callCtx() { return base::WithTimeout(base::Background(), 30s).first; }

  // The action frames received, as sent.
  std::vector<std::string> actionFrames() {
    // Returns the raw text and not the parsed JSON, so tests can check how numbers were written.
    std::vector<std::string> out;
    for (auto& m : service_->received()) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object and
      // is skipped below.
      json j = json::parse(m, nullptr, false);
      if (j.is_object() && j.value("type", "") == "action") out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<FakeService> service_;
  std::shared_ptr<Client> client_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(ActionsWireTest, IdsGoOutAsNumbersAndAnswersComeBack) {
  // The largest 64-bit value would lose digits if it passed through a floating-point number on the
  // way, so its exact return shows that it stayed an integer.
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

  auto frames = actionFrames();
  // Four calls were made, but the kick with "abc" adds no frame.
  ASSERT_EQ(frames.size(), 3u);
  // The action name and its id sit next to each other because JSON objects are written with their
  // keys in alphabetical order; the long pattern below relies on that too.
  EXPECT_NE(frames[0].find(R"("action":"send_group_msg","id":"1")"), std::string::npos) << frames[0];
  EXPECT_NE(frames[0].find(
                R"("params":{"group_id":20001,"message":[{"data":{"text":"你好"},"type":"text"}],"self_id":10001})"),
            std::string::npos)
      << frames[0];
  EXPECT_NE(frames[1].find(R"("msg_random":18446744073709551615,"msg_seq":5)"), std::string::npos) << frames[1];
  EXPECT_NE(frames[2].find(R"("action":"get_group_member_list")"), std::string::npos) << frames[2];
}

TEST_F(ActionsWireTest, SendWithoutHandleIsNotAFailure) {
  // Scripts half a handle: the client must report success with a reference that cannot be used for
  // a recall, and the service must see the message once.
  start({{"send_group_msg", json{{"msg_seq", 5}}}});
  auto ref = client_->SendGroupWithRef(callCtx(), "10001", "20001", "x");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_FALSE(ref->Recallable());
  EXPECT_EQ(actionFrames().size(), 1u);
}

}  // namespace
}  // namespace sdk
