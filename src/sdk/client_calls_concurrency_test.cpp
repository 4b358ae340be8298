// Requests through the client against the fake SDK service: answers and
// refusals, deadlines and cancellation, the limit on requests in flight and
// the request ids.
#include "sdk/client.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "sdk/testing_client.h"
#include "sdk/testing_service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using namespace sdk::testing;
using json = nlohmann::json;

// A service that accepts the auth and hands every action frame, by its id
// and action name, to answer.
template <class Answer>
auto answeringActions(Answer answer) {
  return [answer](FakeService::Peer& p, const std::string& msg) {
    auto j = json::parse(msg);
    std::string type = j.value("type", "");
    if (type == "auth") return p.send(R"({"type":"auth_ok"})");
    if (type != "action") return;
    answer(p, j["id"].get<std::string>(), j["action"].get<std::string>());
  };
}

TEST(ClientCallTest, CallReturnsDataOrTheFrameworkRefusal) {
  // Answers by the action name.
  FakeService svc(answeringActions([](FakeService::Peer& p, const std::string& id, const std::string& a) {
    if (a == "ok") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":true,"data":{"n":10001,"list":[1,"x"]}})");
    } else if (a == "no_data") {
      p.send(R"({"type":"action_result","id":)" + id + R"(,"ok":true})");
    } else if (a == "refused") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":false,"error":"no permission"})");
    } else if (a == "string_ok") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":"true"})");
    }
  }));
  auto client = NewTestClient(svc);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));

  auto ok = client->Call(Timeout(5s), "ok", json::object());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["n"], 10001);
  EXPECT_EQ((*ok)["list"][1], "x");

  // An id sent back as a number answers the request with that decimal id.
  auto nd = client->Call(Timeout(5s), "no_data", json::object());
  ASSERT_TRUE(nd.has_value()) << nd.error().message();
  EXPECT_TRUE(nd->is_null());

  auto refused = client->Call(Timeout(5s), "refused", {{"group_id", 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SDK action refused 失败: no permission");
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::ActionRejected));
  ASSERT_NE(refused.error().As<ActionError>(), nullptr);
  EXPECT_EQ(refused.error().As<ActionError>()->Action(), "refused");
  EXPECT_EQ(refused.error().As<ActionError>()->Message(), "no permission");

  // "ok" as a string is a refusal, with the default text; five of them in a
  // row still leave the breaker closed (every answer is a success).
  for (int i = 0; i < 6; ++i) {
    auto so = client->Call(Timeout(5s), "string_ok", json::object());
    ASSERT_FALSE(so.has_value());
    EXPECT_EQ(so.error().message(), "SDK action string_ok 失败: action failed");
  }
  EXPECT_TRUE(client->Call(Timeout(5s), "ok", json::object()).has_value());

  // The frames on the wire: compact, keys in byte order, ids counting from 1.
  auto actions = svc.receivedOfType("action");
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[0]["id"], "1");
  EXPECT_EQ(actions[1]["id"], "2");
  auto raw = svc.received();
  EXPECT_NE(
      std::find(raw.begin(), raw.end(), R"({"action":"refused","id":"3","params":{"group_id":1},"type":"action"})"),
      raw.end());
}

TEST(ClientCallTest, CallWithoutConnectionOrPastItsDeadline) {
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"auth_ok"})");
    // Actions are never answered.
  });
  auto o = FastOptions();
  o.default_call_timeout = 150ms;
  auto client = NewTestClient(svc, nullptr, o);
  auto none = client->Call(Timeout(1s), "x", json::object());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "SDK 未连接");
  EXPECT_NE(none.error().As<sdk::NotSentError>(), nullptr);  // never written: may be sent again

  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  auto late = client->Call(Timeout(100ms), "get_x", json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "调用 SDK action get_x: context deadline exceeded");
  EXPECT_EQ(late.error().As<sdk::NotSentError>(), nullptr);  // written: must not be sent again

  // A caller without a deadline still gets one (else this would never end).
  auto dflt = client->Call(base::Background(), "get_y", json::object());
  ASSERT_FALSE(dflt.has_value());
  EXPECT_EQ(dflt.error().message(), "调用 SDK action get_y: context deadline exceeded");

  // A caller cancelled while its request is out.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h);
  std::thread t([&svc, c = cancel] {
    WaitUntil([&] { return svc.receivedOfType("action").size() == 3; });
    c();
  });
  auto cancelled = client->Call(ctx, "get_z", json::object());
  t.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "调用 SDK action get_z: context canceled");
  EXPECT_EQ(client->Counters().action_inflight, 0);
}

TEST(ClientCallTest, AnswerWithUndecodableDataIsIgnored) {
  // The frame itself decodes; its "data" does not. The request keeps waiting.
  FakeService svc(answeringActions([](FakeService::Peer& p, const std::string& id, const std::string& a) {
    std::string garbled = R"({"type":"action_result","id":")" + id + R"(","ok":true,"data":{"n":tru}})";
    p.send(garbled);
    if (a == "then_ok") {
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":true,"data":{"n":1}})");
    } else if (a == "get_group_member_list") {
      // A fraction: the list is read from the decoded tree.
      p.send(R"({"type":"action_result","id":")" + id + R"(","ok":true,"data":[{"id":7,"level":2.5}]})");
    } else if (a == "then_drop") {
      p.drop();
    }
  }));
  LogCapture logs;
  auto client = NewTestClient(svc, logs.logger());
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));

  auto ok = client->Call(Timeout(5s), "then_ok", json::object());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, json({{"n", 1}}));
  EXPECT_TRUE(logs.contains("忽略无法解析的 SDK 消息"));

  auto members = client->Members(Timeout(5s), "10001", "20001");
  ASSERT_TRUE(members.has_value()) << members.error().message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UIN, "7");
  EXPECT_EQ((*members)[0].Level, "2");

  auto late = client->Call(Timeout(200ms), "only", json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "调用 SDK action only: context deadline exceeded");

  auto dropped = client->Call(Timeout(5s), "then_drop", json::object());
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().Is(base::ErrorKind::Unavailable)) << dropped.error().message();
  EXPECT_EQ(client->Counters().action_inflight, 0);
}

TEST(ClientCallTest, AtMost32RequestsInFlight) {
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
  auto client = NewTestClient(svc);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));

  // The last 8 wait for slots through the whole test: their deadline is
  // kept far from what 40 threads under a sanitizer take.
  std::vector<std::future<base::Result<json>>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client->Call(Timeout(30s), "a", json::object()); }));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return ids.size() == 32;
      },
      30s));
  // One more call waits for a slot until its deadline, unsent. Were the
  // limit above 32, the slots would not all be taken and this call would be
  // sent, or else more than 32 calls would hold one.
  auto probe = client->Call(Timeout(200ms), "probe", json::object());
  ASSERT_FALSE(probe.has_value());
  EXPECT_NE(probe.error().message().find("等待 SDK 请求并发名额"), std::string::npos) << probe.error().message();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ids.size(), 32u);
  }
  EXPECT_EQ(client->Counters().action_inflight, 32);
  // Answer everything as it comes (the 8 waiting ones follow as slots free).
  size_t answered = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    for (; answered < ids.size(); ++answered) {
      peer->send(R"({"type":"action_result","ok":true,"id":")" + ids[answered] + "\"}");
    }
    return answered == 40;
  }));
  for (auto& f : calls) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(client->Counters().action_inflight, 0);
}

TEST(ClientCallTest, RequestIDsKeepCountingAcrossConnections) {
  FakeService svc(StandardHandler);
  auto client = NewTestClient(svc);
  for (int round = 0; round < 2; ++round) {
    Runner run(*client);
    ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
    ASSERT_TRUE(client->Call(Timeout(5s), "a", json::object()).has_value());
    ASSERT_TRUE(client->Call(Timeout(5s), "b", json::object()).has_value());
    run.cancel();
    ASSERT_TRUE(run.done());
  }
  auto actions = svc.receivedOfType("action");
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[2]["id"], "3");
  EXPECT_EQ(actions[3]["id"], "4");
  EXPECT_EQ(client->Counters().connections, 2u);
}

}  // namespace
}  // namespace sdk
