// Events through the client against the fake SDK service: order, odd frames,
// a throwing handler and the notice logs.
#include "sdk/client.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/guarded.h"
#include "base/testing_support.h"
#include "sdk/event_queues.h"
#include "sdk/testing_client.h"
#include "sdk/testing_service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using namespace sdk::testing;
using json = nlohmann::json;
using ::testing::HasSubstr;

TEST(ClientEventTest, EventsBeforeAuthOkAreDeliveredInOrder) {
  // The service pushes events first and answers auth only afterwards.
  FakeService svc([](FakeService::Peer& p, const std::string& msg) {
    // Only the auth frame sets off the burst; without this check a later frame from the client
    // would send all the events again.
    if (msg.find("\"type\":\"auth\"") == std::string::npos) return;
    for (int i = 1; i <= 50; ++i) p.send(EventFrame("20002", i));
    p.send(R"({"type":"auth_ok"})");
  });
  Events events;
  auto client = NewTestClient(svc);
  Runner run(*client, &events);
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 50; }));
  // The order can be checked by index because all 50 events are of one group. Events of different
  // groups may overtake each other.
  auto ids = events.messageIDs();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], std::to_string(i + 1));
  EXPECT_EQ(client->Counters().events_received, 50u);
}

TEST(ClientEventTest, OddFramesNeverStopTheConnection) {
  // Four of these have the type "event" and still count as events, however poor their data. The
  // others must leave no trace but perhaps a log line. The results for ids "999" and "1" find no
  // request waiting, since the test makes its first call only at the end.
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
  FakeService svc(StandardHandler);
  Events events;
  LogCapture logs;
  auto client = NewTestClient(svc, logs.logger());
  Runner run(*client, &events);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  for (const auto& f : odd) peer->send(f);
  // Invalid UTF-8 inside a binary message reaches the decoder, which replaces it.
  peer->send("{\"type\":\"event\",\"data\":{\"post_type\":\"message\",\"message\":\"\xff\xfe bad\",\"group_id\":1}}",
             /*binary=*/true);

  // A well-formed event behind all the odd frames: its delivery shows that the client has read
  // past every one of them.
  peer->send(EventFrame("30003", 77));
  // The events with odd payloads are delivered too, parsed as far as possible
  // (in any order: they belong to different groups).
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 6; })) << events.size();
  // The six are the four odd events, the binary message and this last one. Its id is searched for,
  // not expected at the end.
  auto ids = events.messageIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "77"), ids.end());
  EXPECT_FALSE(run.done(0ms));
  EXPECT_TRUE(client->Connected());
  // Delivering events is not enough: the connection must also still carry a request and match the
  // answer to it.
  auto ok = client->Call(Timeout(5s), "still_alive", json::object());
  EXPECT_TRUE(ok.has_value());
}

TEST(ClientEventTest, EventCallbackExceptionsAreIsolated) {
  FakeService svc(StandardHandler);
  LogCapture logs;
  auto client = NewTestClient(svc, logs.logger());
  // The handler runs on a thread of the client while the test reads the list, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> seen;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  // RunConnection is called directly here because the test needs its own handler, one that throws.
  // It blocks until the context is cancelled, hence the separate thread.
  auto result = std::async(std::launch::async, [&] {
    return client->RunConnection(ctx, nullptr, [&](Event e) {
      if (e.MessageID == "1") throw std::runtime_error("handler bug");
      std::lock_guard lk(mu);
      seen.push_back(e.MessageID);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  // The count belongs to the process, not to this client, so only the difference from here on says
  // something about this test.
  uint64_t guarded_before = base::GuardedPanicCount();
  svc.lastPeer()->send(EventFrame("40004", 1));
  // Same group as the throwing event and so handled after it: once it is seen, the exception has
  // neither stopped the handling of that group nor ended the connection.
  svc.lastPeer()->send(EventFrame("40004", 2));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 1;
  }));
  // Counted once, as an event panic, not again by the shard's guard.
  EXPECT_EQ(client->Counters().event_panics, 1u);
  EXPECT_EQ(base::GuardedPanicCount() - guarded_before, 0u);
  EXPECT_THAT(logs.find("SDK 事件处理异常，已隔离并继续运行"), HasSubstr("panic=\"handler bug\""));
  // The handler refers to locals of this test, so the run has to be over before they go away.
  cancel();
  result.wait();
}

TEST(ClientEventTest, NoticeLogsForJoinsDeparturesAndLongPayloads) {
  FakeService svc(StandardHandler);
  LogCapture logs;
  Events events;
  auto client = NewTestClient(svc, logs.logger());
  Runner run(*client, &events);
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  // A group_member notice says what happened in its sub_type; with "kick" it is logged as a
  // departure. The group_increase below has no sub_type and is a join by its type alone.
  peer->send(
      R"({"type":"event","data":{"post_type":"notice","notice_type":"group_member","sub_type":"kick","self_id":1,"group_id":2,"user_id":3,"operator_id":4}})");
  peer->send(
      R"({"type":"event","data":{"post_type":"notice","notice_type":"group_increase","self_id":1,"group_id":2,"user_id":5}})");
  // The padding alone is longer than the 4096 bytes a log line keeps of the payload, so this one
  // must be cut.
  json big = {{"post_type", "notice"}, {"notice_type", "group_x"}, {"group_id", 2}, {"pad", std::string(5000, 'p')}};
  peer->send(json{{"type", "event"}, {"data", big}}.dump());
  // The log lines are looked up only after all three events have been delivered.
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 3; }));
  std::string departure = logs.find("收到群成员离群事件");
  EXPECT_THAT(departure, HasSubstr("sub_type=kick"));
  EXPECT_THAT(departure, HasSubstr("raw_post_type=notice"));
  EXPECT_THAT(departure, HasSubstr("operator_id=4"));
  EXPECT_THAT(logs.find("收到群成员入群事件"), HasSubstr("user_id=5"));
  std::string notice = logs.find("notice_type=group_x");
  ASSERT_FALSE(notice.empty());
  // 4096 bytes of the compact payload (keys in byte order), then the marker.
  std::string prefix = R"({"group_id":2,"notice_type":"group_x","pad":")";
  // The prefix has 45 bytes, so 4096 - 45 = 4051 letters of the padding fit. "pad" sorts before
  // "post_type", so the cut falls inside the padding.
  size_t pads = 4096 - prefix.size();
  // The quotes are escaped in the log line, yet the backslashes do not count towards the 4096
  // bytes: the payload is cut first and escaped afterwards.
  EXPECT_THAT(notice, HasSubstr("raw=\"{\\\"group_id\\\":2,"));
  EXPECT_THAT(notice, HasSubstr(std::string(pads, 'p') + "...[truncated]\""));
  EXPECT_THAT(notice, ::testing::Not(HasSubstr(std::string(pads + 1, 'p'))));
}

TEST(ClientEventTest, QueueFullWarningsNameTheGroupOnceASecondEachAndEveryDropIsCounted) {
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1767348000));
  ClientOptions o = FastOptions();
  o.clock = clock;
  FakeService svc(StandardHandler);
  LogCapture logs;
  auto client = NewTestClient(svc, logs.logger(), o);
  // A group whose events share the event shard of 20002.
  auto shardOf = [](uint64_t group) {
    Event e;
    e.SelfID = "10001";
    e.GroupID = std::to_string(group);
    return eventShard(e);
  };
  // The search goes up from the next group number and stops at the first one in the same shard.
  // Its events then meet the same full queue.
  uint64_t mate = 20003;
  while (shardOf(mate) != shardOf(20002)) ++mate;
  base::testing::Gate gate;
  // Set on the client's thread and read on the test's, hence atomic.
  std::atomic<bool> holding{false};
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  auto result = std::async(std::launch::async, [&] {
    return client->RunConnection(ctx, nullptr, [&](Event e) {
      // Only the first event blocks. The others pass straight through once the gate is open, so
      // the run can end.
      if (e.MessageID != "1") return;
      holding = true;
      gate.Wait();
    });
  });
  // Runs on every way out, a failed assertion included. It is declared after result and so
  // destroyed before it: the destructor of that future waits for the run, which cannot end while
  // the gate is shut and the context is live.
  struct Finish {
    base::testing::Gate& gate;
    base::CancelFunc& cancel;
    ~Finish() {
      gate.Open();
      cancel();
    }
  } finish{gate, cancel};
  ASSERT_TRUE(WaitUntil([&] { return client->Connected(); }));
  auto peer = svc.lastPeer();
  peer->send(EventFrame("20002", 1));
  // The first event must have left the queue and be held in the handler. Were it still queued, it
  // would take a place and one more event than planned would be dropped.
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  // Exactly as many events as the queue holds, with ids from 2 on. They fill it without a drop, so
  // each event sent after them is one.
  for (int i = 2; i <= 1 + static_cast<int>(kRegularQueueCapacity); ++i) peer->send(EventFrame("20002", i));
  const std::string warning = "事件队列已满，丢弃一条 SDK 事件";
  // The warnings that name the given group. The space after the number keeps group 2000 from
  // matching a line about 20002.
  auto lines = [&](uint64_t group) {
    std::vector<std::string> out;
    for (const std::string& line : logs.linesWith(warning)) {
      if (line.find("group_id=" + std::to_string(group) + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) peer->send(EventFrame("20002", 500 + i));
  peer->send(EventFrame(std::to_string(mate), 600));
  // A drop is counted once its warning is written or held back with its
  // timer set, so the clock may move as soon as the count shows.
  ASSERT_TRUE(WaitUntil([&] { return client->Counters().events_dropped == 4; }));
  // Each group's first drop has its line at once, naming the group.
  ASSERT_EQ(lines(mate).size(), 1u);
  ASSERT_EQ(lines(20002).size(), 1u);
  // The first line goes out at once and so counts just its own drop; the other two of this group
  // are held back.
  EXPECT_THAT(lines(20002)[0], HasSubstr("dropped=1"));
  EXPECT_THAT(lines(20002)[0], HasSubstr("self_id=10001"));
  EXPECT_THAT(lines(20002)[0], HasSubstr("post_type=group_message"));
  // A second on, the two held back go out without a later drop.
  clock->Advance(1s);
  // Read without waiting: the line must be written by the time Advance returns.
  ASSERT_EQ(lines(20002).size(), 2u);
  EXPECT_THAT(lines(20002)[1], HasSubstr("dropped=2"));
  EXPECT_THAT(lines(20002)[1], HasSubstr("self_id=10001"));
  // This drop comes at the same clock time as the second line, less than a second after it, so it
  // is counted but gets no line yet.
  peer->send(EventFrame("20002", 503));
  ASSERT_TRUE(WaitUntil([&] { return client->Counters().events_dropped == 5; }));
  EXPECT_EQ(lines(20002).size(), 2u) << "held back behind that line";
  clock->Advance(1s);
  ASSERT_EQ(lines(20002).size(), 3u);
  EXPECT_THAT(lines(20002)[2], HasSubstr("dropped=1"));
  // Three lines for 20002 and one for its mate. Their counts, 1 + 2 + 1 and 1, add up to the five
  // drops counted.
  EXPECT_EQ(logs.linesWith(warning).size(), 4u);
}

}  // namespace
}  // namespace sdk
