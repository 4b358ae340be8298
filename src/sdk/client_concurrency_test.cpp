// The client's connection life against the fake SDK service: authentication,
// dial failures, closing, the heartbeat and the silence rule (on a FakeClock),
// and what ends a connection.
#include "sdk/client.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/time.h"
#include "sdk/testing_client.h"
#include "sdk/testing_service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using namespace sdk::testing;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The returned pointer is shared: a test puts it in the client's options and keeps it too, so
// Advance in the test moves the time the client measures by. The fixed start keeps runs alike.
std::shared_ptr<base::FakeClock> newClock() {
  return std::make_shared<base::FakeClock>(base::FromUnixSeconds(1767348000));
}

// A running total of the pings the service has got from the client, so callers compare it with the
// count expected since the start, not since the last look.
size_t pings(FakeService& svc) { return svc.receivedOfType("ping").size(); }

TEST(ClientTest, SendsTheAuthFrameFirstAndAuthenticates) {
  FakeService svc(StandardHandler);
  LogCapture logs;
  // No heartbeat ping of our own: on a slow machine one could go out before
  // the byte counts below are read and throw them off.
  auto o = FastOptions();
  o.ping_interval = 1h;
  auto client = NewTestClient(svc, logs.logger(), o);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  // Connected comes after the service has answered the auth frame, so that frame is already in the
  // list, at index 0.
  auto got = svc.received();
  ASSERT_FALSE(got.empty());
  // Compared as text, not as parsed JSON: a change of key order, spacing or a permission flag
  // fails here.
  EXPECT_EQ(got[0],
            R"({"author":"Hobrenvale","name":"Quorlin群管","permissions":{"bot_offline":true,"friend_event":true,)"
            R"("friend_message":true,"group_event":true,"group_message":true},"token":"secret-token","type":"auth",)"
            R"("version":"1.01"})");
  EXPECT_TRUE(logs.contains("Velmora NT SDK 认证成功"));
  // The token is in the frame above in plain text but must not reach the log.
  EXPECT_FALSE(logs.contains("secret-token"));
  EXPECT_EQ(client->Counters().connections, 1u);
  // Traffic counts every frame, both ways.
  EXPECT_EQ(client->Counters().sent_bytes, got[0].size());
  // The one answer so far is the 18-byte auth_ok, which makes the expected count exact.
  EXPECT_EQ(client->Counters().received_bytes, std::string(R"({"type":"auth_ok"})").size());
  svc.lastPeer()->send(R"({"type":"ping"})");
  ASSERT_TRUE(WaitUntil([&] { return svc.receivedOfType("pong").size() == 1; }));
  // 15 is the length of {"type":"pong"}. The wait is needed because the service may have the pong
  // before the client has added it to its counter.
  EXPECT_TRUE(WaitUntil([&] { return client->Counters().sent_bytes == got[0].size() + 15; }));
}

TEST(ClientTest, NotConfiguredFailsAtOnceWithoutDialling) {
  FakeService svc(StandardHandler);
  ClientConfig cfg;
  cfg.URL = svc.url();
  // The URL is usable, so the token of nothing but blanks is what makes the client count as not
  // configured.
  cfg.Token = " \t ";
  auto client = Client::NewClient(base::DiscardLogger(), cfg, FastOptions());
  EXPECT_FALSE(client->Configured());
  auto err = client->RunConnection(base::Background(), nullptr, nullptr);
  EXPECT_EQ(err.message(), "Velmora NT 框架连接尚未配置");
  // Zero connections shows that the configuration is checked before the dial, not after a failed
  // one.
  EXPECT_EQ(svc.connections(), 0);
}

TEST(ClientTest, AuthenticationFailuresEndTheConnection) {
  struct Case {
    std::string name;
    FakeService::Handler handler;
    std::string want;
  };
  // Each handler answers whatever arrives first, which is the auth frame. The wanted texts are
  // compared as prefixes, because what follows "SDK 连接中断: " comes from the transport.
  const Case cases[] = {
      {"auth_failed",
       [](FakeService::Peer& p, const std::string&) { p.send(R"({"type":"auth_failed","message":"bad token"})"); },
       "SDK 认证失败: bad token"},
      {"auth_failed without message",
       [](FakeService::Peer& p, const std::string&) { p.send(R"({"type":"auth_failed"})"); }, "SDK 认证失败: "},
      {"dropped", [](FakeService::Peer& p, const std::string&) { p.drop(); }, "SDK 连接中断: "},
  };
  for (const auto& c : cases) {
    // A new service and client for each case, so no state of one failure reaches the next.
    FakeService svc(c.handler);
    auto client = NewTestClient(svc);
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith(c.want)) << c.name;
    EXPECT_FALSE(client->Connected()) << c.name;
  }
}

TEST(ClientTest, SilentServiceTimesOutByTheClock) {
  // Takes the auth frame and says nothing, so the auth timeout is what can end the wait.
  FakeService svc([](FakeService::Peer&, const std::string&) {});
  auto clock = newClock();
  auto o = FastOptions();
  o.auth_timeout = 15s;
  o.clock = clock;
  auto client = NewTestClient(svc, nullptr, o);
  Runner run(*client);
  // The wait is timed from before the auth frame left.
  ASSERT_TRUE(WaitUntil([&] { return !svc.received().empty(); }));
  clock->Advance(15s - 1ns);
  // With 0ms this looks once and does not wait: it catches a client that has already given up at
  // 14.999999999 s. The next nanosecond makes exactly 15 s, and that must end it, so the limit
  // itself counts as too late.
  EXPECT_FALSE(run.done(0ms));
  clock->Advance(1ns);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "SDK 已连接，但没有及时返回 auth_ok");
  EXPECT_FALSE(client->Connected());
}

TEST(ClientTest, DialFailures) {
  {
    // The service refuses the WebSocket handshake with an HTTP answer, and its status has to show
    // up in the message. The failures below have no status, hence no bracket in their text.
    FakeService svc(nullptr, FakeService::Mode::Reject403);
    auto client = NewTestClient(svc);
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK（HTTP 403）: ")) << err.message();
  }
  {
    FakeService svc(nullptr, FakeService::Mode::Mute);
    auto o = FastOptions();
    // This limit runs in real time, as no fake clock is set here; it is short to keep the test
    // quick.
    o.handshake_timeout = 200ms;
    auto client = NewTestClient(svc, nullptr, o);
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: ")) << err.message();
    EXPECT_THAT(err.message(), HasSubstr("timeout"));
  }
  {
    // Nothing listens on the port any more.
    std::string url;
    {
      // The service lives just long enough to give a URL with a port that was really in use. Its
      // end at the closing brace frees the port, and the copied string outlives it.
      FakeService gone(nullptr);
      url = gone.url();
    }
    ClientConfig cfg;
    cfg.URL = url;
    cfg.Token = "t";
    auto client = Client::NewClient(base::DiscardLogger(), cfg, FastOptions());
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: ")) << err.message();
  }
  {
    ClientConfig cfg;
    // The http scheme is what fails here: the expected message is about the URL's form, not about
    // a refused connection.
    cfg.URL = "http://127.0.0.1:1/";
    cfg.Token = "t";
    auto client = Client::NewClient(base::DiscardLogger(), cfg, FastOptions());
    auto err = client->RunConnection(base::Background(), nullptr, nullptr);
    EXPECT_THAT(err.message(), StartsWith("连接Velmora NT SDK: malformed ws or wss URL")) << err.message();
  }
}

TEST(ClientTest, CancellingSendsCloseFrameShutdown) {
  FakeService svc(StandardHandler);
  auto client = NewTestClient(svc);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  run.cancel();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "context canceled");
  // The client's run may end before the service has read the close frame, so the frame is waited
  // for. Code 1000 is the normal closure of the WebSocket protocol.
  ASSERT_TRUE(WaitUntil([&] { return svc.closeReceived().has_value(); }));
  EXPECT_EQ(svc.closeReceived()->first, 1000);
  EXPECT_EQ(svc.closeReceived()->second, "shutdown");
  EXPECT_FALSE(client->Connected());
}

TEST(ClientTest, CancellingBeforeAuthOkAlsoClosesPolitely) {
  FakeService svc([](FakeService::Peer&, const std::string&) {});  // never answers
  auto client = NewTestClient(svc);
  Runner run(*client);
  // Connected would stay false here, as auth_ok does not come. The arrival of the auth frame marks
  // the moment when the client is waiting for its answer.
  ASSERT_TRUE(WaitUntil([&] { return !svc.received().empty(); }));
  run.cancel();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "context canceled");
  ASSERT_TRUE(WaitUntil([&] { return svc.closeReceived().has_value(); }));
  EXPECT_EQ(svc.closeReceived()->first, 1000);
}

TEST(ClientTest, PingsOncePerIntervalAndAnswersPings) {
  // The ping follows right behind the answer to the auth frame, so the client has to reply to it
  // at the very start of the connection.
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    StandardHandler(p, msg);
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"ping"})");
  });
  auto clock = newClock();
  auto o = FastOptions();
  o.ping_interval = 30s;
  // Far beyond the 90 s this test lets pass: the service leaves the pings unanswered, and the
  // silence rule must not end the run.
  o.silence_limit = 1h;
  o.clock = clock;
  auto client = NewTestClient(svc, nullptr, o);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return svc.receivedOfType("pong").size() == 1 && client->Connected(); }));
  EXPECT_EQ(pings(svc), 0u);
  // One interval at a time, with a wait for its ping before the next step. Advancing 90 s at once
  // would not show that each interval gives exactly one ping.
  for (size_t i = 1; i <= 3; ++i) {
    clock->Advance(30s);
    ASSERT_TRUE(WaitUntil([&] { return pings(svc) == i; })) << i;
  }
  for (auto& m : svc.received()) {
    // Picks the heartbeat frames out of everything received and skips the auth frame. They must
    // hold the type and nothing else.
    if (m.find("ping") != std::string::npos || m.find("pong") != std::string::npos) {
      EXPECT_TRUE(m == R"({"type":"ping"})" || m == R"({"type":"pong"})") << m;
    }
  }
  EXPECT_FALSE(run.done(0ms));
}

TEST(ClientTest, SilenceLimitIsStrictlyGreaterThan) {
  // Ticks every 30 s; the service never answers the pings, so the silence at
  // the third tick is exactly 90 s.
  struct Case {
    std::chrono::nanoseconds limit;
    bool ends_at_third_tick;
  };
  // At the third tick the silence is 90 s. It is not greater than a limit of 90 s, so the client
  // pings and goes on; it is greater than 90 s less 1 ns, so the connection ends.
  for (const Case c : {Case{90s, false}, Case{90s - 1ns, true}}) {
    FakeService svc(StandardHandler);
    auto clock = newClock();
    auto o = FastOptions();
    o.ping_interval = 30s;
    o.silence_limit = c.limit;
    o.clock = clock;
    auto client = NewTestClient(svc, nullptr, o);
    Runner run(*client);
    ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
    for (size_t i = 1; i <= 2; ++i) {
      clock->Advance(30s);
      ASSERT_TRUE(WaitUntil([&] { return pings(svc) == i; }));
    }
    clock->Advance(30s);
    if (c.ends_at_third_tick) {
      ASSERT_TRUE(run.done());
      // Still two: the silence is checked before the ping is sent, so the tick that ends the
      // connection sends none.
      EXPECT_EQ(pings(svc), 2u);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return pings(svc) == 3; }));  // pinged: the connection goes on
      EXPECT_FALSE(run.done(0ms));
      // The fourth tick brings the silence to 120 s, which is over the limit of 90 s.
      clock->Advance(30s);
      ASSERT_TRUE(run.done());
    }
    EXPECT_EQ(run.result().message(), "SDK 心跳超过 90 秒未收到响应");
  }
}

TEST(ClientTest, SilenceRuleCountsUndecodableFramesAsLife) {
  FakeService svc(StandardHandler);
  LogCapture logs;
  auto clock = newClock();
  auto o = FastOptions();
  o.ping_interval = 30s;
  o.silence_limit = 90s;
  o.clock = clock;
  auto client = NewTestClient(svc, logs.logger(), o);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  // Moves one interval on and waits until the total of pings is want_pings. If the tick ends the
  // connection instead, no ping comes and the result is false.
  auto tick = [&](size_t want_pings) {
    clock->Advance(30s);
    return WaitUntil([&] { return pings(svc) == want_pings; });
  };
  ASSERT_TRUE(tick(1));
  ASSERT_TRUE(tick(2));
  // Garbage at 60 s is still a sign of life.
  svc.lastPeer()->send("not json at all");
  // The clock must stand at 60 s until the client has read the garbage. Moved earlier, it could
  // date the frame at 90 s and shift every silence below by one tick.
  ASSERT_TRUE(WaitUntil([&] { return logs.contains("忽略无法解析的 SDK 消息"); }));
  ASSERT_TRUE(tick(3));
  // Without the garbage the silence would be 120 s at this tick and the connection would end.
  ASSERT_TRUE(tick(4));  // 120 s after connecting, 60 s after the garbage
  ASSERT_TRUE(tick(5));  // exactly 90 s of silence
  EXPECT_FALSE(run.done(0ms));
  // At 180 s the last frame is 120 s old, so the rule applies again: the garbage put the end off
  // but did not switch it off.
  clock->Advance(30s);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.result().message(), "SDK 心跳超过 90 秒未收到响应");
}

TEST(ClientTest, InvalidUTF8TextMessageFailsOnlyThatConnection) {
  // The WebSocket layer refuses a text message that is not UTF-8 (close 1007).
  FakeService svc(StandardHandler);
  // Shared by both connections, so the count at the end covers them together.
  Events events;
  auto client = NewTestClient(svc);
  {
    // The inner scope ends this runner before the next one starts on the same client.
    Runner run(*client, &events);
    ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
    // The byte 0xff cannot occur in UTF-8. It goes out as a text message, and those must be valid
    // UTF-8.
    svc.lastPeer()->send("{\"type\":\"event\",\"data\":{\"message\":\"\xff\"}}");
    ASSERT_TRUE(run.done());
    EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  }
  Runner again(*client, &events);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  svc.lastPeer()->send(EventFrame("50005", 5));
  // Exactly one event: the refused message must not have been delivered as one, and the new
  // connection must deliver again.
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
}

TEST(ClientTest, OversizedFrameEndsOnlyThatConnection) {
  FakeService svc(StandardHandler);
  Events events;
  auto client = NewTestClient(svc);
  {
    Runner run(*client, &events);
    ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
    // Exactly at the limit still passes: the event behind it arrives.
    std::string at_limit = R"({"type":"pong","pad":")";
    // The 22 bytes of the opening and the 2 that close the string and the object leave 4194304 -
    // 24 = 4194280 for the padding.
    at_limit += std::string(4 * 1024 * 1024 - at_limit.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 4u * 1024 * 1024);
    svc.lastPeer()->send(at_limit);
    svc.lastPeer()->send(EventFrame("60006", 6));
    // 4 MiB frames take seconds to read and decode under a sanitizer.
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }, 30s));
    EXPECT_FALSE(run.done(0ms));
    // One trailing space makes 4194305 bytes. The JSON stays valid, so the size alone is what ends
    // the connection.
    svc.lastPeer()->send(at_limit + " ");
    ASSERT_TRUE(run.done(30s));
    EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  }
  // The next connection works.
  Runner again(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
}

TEST(ClientTest, EndpointChangeEndsConnectionAndFailsWaitingRequests) {
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    if (msg.find("\"type\":\"auth\"") != std::string::npos) p.send(R"({"type":"auth_ok"})");
  });
  auto client = NewTestClient(svc);
  Runner run(*client);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  // Call blocks until it has an answer or an error, and this service answers only the auth, so it
  // needs its own thread.
  auto waiting =
      std::async(std::launch::async, [&] { return client->Call(Timeout(5s), "send_group_msg", json::object()); });
  // The request must be on the wire before the endpoint changes. Otherwise the call could fail as
  // not connected, which is a different path.
  ASSERT_TRUE(WaitUntil([&] { return svc.receivedOfType("action").size() == 1; }));
  // The URL stays the same: a new token alone is enough to end the running connection.
  client->SetEndpoint(svc.url(), "new-token");
  ASSERT_TRUE(run.done());
  EXPECT_THAT(run.result().message(), StartsWith("SDK 连接中断: "));
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("调用 SDK action send_group_msg: "));
  // The call has to fail because its connection ended, not by sitting out its 5 s.
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("deadline")));
}

TEST(ClientTest, WaitForConfigurationWakesOnSetEndpoint) {
  ClientConfig cfg;
  auto client = Client::NewClient(base::DiscardLogger(), cfg, FastOptions());
  EXPECT_FALSE(client->Configured());
  auto waiting = std::async(std::launch::async, [&] { return client->WaitForConfiguration(Timeout(10s)); });
  client->SetEndpoint("ws://127.0.0.1:1/", "  ");  // still blank: keeps waiting
  // Catches a waiter that takes the blank token as set within 50 ms (a slow one may not have looked yet).
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  client->SetEndpoint("ws://127.0.0.1:1/", "tok");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  // Clearing takes the client back to not configured, and a new wait must block again instead of
  // remembering the earlier token. It then ends with the error of its context.
  client->ClearEndpoint();
  EXPECT_FALSE(client->Configured());
  auto r = client->WaitForConfiguration(Timeout(50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace sdk
