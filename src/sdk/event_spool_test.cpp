#include "sdk/event_spool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/testing_log.h"
#include "base/testing_support.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

Event notice(const std::string& user) {
  auto ev = ParseEvent(R"({"post_type":"notice","notice_type":"group_increase","self_id":10001,"group_id":20002,
    "user_id":)" + user + R"(,"request_extra":{"flag":"f1"},"message":[{"type":"text","data":{"text":"hi"}}],
    "sender":{"user_id":3,"role":"Owner"},"msg_seq":7,"body":{"duration":60}})");
  EXPECT_TRUE(ev.has_value());
  return ev ? *ev : Event{};
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "sub" / "sdk-event-spool.json";
  }

  EventSpool::OpenResult open() { return EventSpool::Open(path, nullptr); }

  base::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path path;
};

TEST_F(SpoolTest, RoundTripKeepsFieldsInFileOrder) {
  {
    auto opened = open();
    ASSERT_FALSE(opened.error.has_value());
    ASSERT_TRUE(opened.spool->enabled());
    EXPECT_TRUE(opened.spool->append(notice("30003")).added);
    ASSERT_TRUE(opened.spool->Flush());
    EXPECT_TRUE(opened.spool->append(notice("30004")).added);
    EXPECT_EQ(opened.spool->len(), 2u);
    ASSERT_TRUE(opened.spool->Flush());
  }
  const std::string text = readAll(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Members in the order of the Event fields.
  const std::vector<std::string> order = {"PostType",  "SelfID",     "GroupID",     "MessageID",   "AltMessage",
                                          "Message",   "Sender",     "MsgSeq",      "MsgRandom",   "NoticeType",
                                          "SubType",   "RequestID",  "RequestType", "RequestExtra", "Comment",
                                          "UserID",    "OperatorID", "DurationSec", "Raw"};
  size_t pos = 0;
  for (const auto& key : order) {
    size_t at = text.find("\"" + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
  EXPECT_EQ(text.rfind("[{\"PostType\":\"group_notice\"", 0), 0u);

  // Mode 0600 and the previous content kept as .bak.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(path.string() + ".bak"));

  auto again = open();
  ASSERT_FALSE(again.error.has_value());
  ASSERT_EQ(again.spool->len(), 2u);
  auto first = again.spool->peek();
  ASSERT_TRUE(first.has_value());
  const Event want = notice("30003");
  const Event& got = first->event;
  EXPECT_EQ(got.PostType, want.PostType);
  EXPECT_EQ(got.SelfID, "10001");
  EXPECT_EQ(got.UserID, "30003");
  EXPECT_EQ(got.Sender.Role, "owner");
  EXPECT_EQ(got.MsgSeq, 7u);
  EXPECT_EQ(got.DurationSec, 60);
  ASSERT_EQ(got.Message.size(), 1u);
  EXPECT_EQ(got.Message[0].Type, "text");
  EXPECT_EQ(got.Message[0].Data.json(), json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(got.Text(), "hi");
  EXPECT_EQ(got.RequestExtra.json(), want.RequestExtra.json());
  EXPECT_EQ(got.Raw.json(), want.Raw.json());
  EXPECT_EQ(got.Raw.json()["group_id"], 20002);
}

TEST_F(SpoolTest, RemovingTheLastEventLeavesNull) {
  auto opened = open();
  opened.spool->append(notice("1"));
  auto e = opened.spool->peek();
  ASSERT_TRUE(e.has_value());
  opened.spool->markInFlight(e->id);
  EXPECT_FALSE(opened.spool->peek().has_value());  // in flight: not offered again
  EXPECT_EQ(opened.spool->len(), 1u);               // but still held
  opened.spool->remove(e->id);
  ASSERT_TRUE(opened.spool->Flush());
  EXPECT_EQ(readAll(path), "null");
  opened.spool.reset();

  auto again = open();
  EXPECT_FALSE(again.error.has_value());
  EXPECT_EQ(again.spool->len(), 0u);
}

TEST_F(SpoolTest, ReleasedInFlightEventsAreOfferedAgain) {
  auto opened = open();
  opened.spool->append(notice("1"));
  opened.spool->append(notice("2"));
  auto a = opened.spool->peek();
  opened.spool->markInFlight(a->id);
  EXPECT_EQ(opened.spool->peek()->event.UserID, "2");
  opened.spool->releaseInFlight();
  EXPECT_EQ(opened.spool->peek()->event.UserID, "1");
}

TEST_F(SpoolTest, LimitKeepsTheNewest1000) {
  {
    std::vector<Event> many;
    for (int i = 0; i < 1001; ++i) many.push_back(notice(std::to_string(i + 1)));
    fs::create_directories(path.parent_path());
    writeAll(path, *EventSpool::Encode(many));
  }
  auto opened = open();
  ASSERT_FALSE(opened.error.has_value());
  EXPECT_EQ(opened.spool->len(), 1000u);
  EXPECT_EQ(opened.spool->peek()->event.UserID, "2");
  EXPECT_EQ(EventSpool::Decode(readAll(path))->size(), 1000u);  // written back at open

  auto res = opened.spool->append(notice("5000"));
  EXPECT_TRUE(res.added);
  EXPECT_EQ(res.discarded, 1u);
  EXPECT_EQ(opened.spool->len(), 1000u);
  EXPECT_EQ(opened.spool->peek()->event.UserID, "3");
  ASSERT_TRUE(opened.spool->Flush());
  auto on_disk = EventSpool::Decode(readAll(path));
  ASSERT_EQ(on_disk->size(), 1000u);
  EXPECT_EQ(on_disk->back().UserID, "5000");
}

TEST_F(SpoolTest, AtTheLimitAGroupMakesRoomFromItsOwnEventsFirst) {
  auto opened = open();
  ASSERT_FALSE(opened.error.has_value());
  EventSpool& spool = *opened.spool;
  auto of = [](const char* group, std::string user, const char* sender = "") {
    Event ev = notice(user);
    ev.GroupID = group;
    ev.Sender.UserID = sender;
    return ev;
  };
  // Two quiet groups' events first, then a flood from 20002.
  spool.append(of("30001", "1"));
  spool.append(of("30002", "2"));
  spool.append(of("", "3", "3"));  // a private chat
  for (int i = 0; i < 997; ++i) spool.append(of("20002", std::to_string(1000 + i)));
  ASSERT_EQ(spool.len(), 1000u);

  struct Case {
    Event ev;
    std::string gone;  // UserID of the discarded event
  };
  const std::vector<Case> cases = {
      {of("20002", "5000"), "1000"},  // the flood displaces its own oldest
      {of("20002", "5001"), "1001"},
      {of("30002", "6000"), "2"},     // a group with events here: its own
      {of("", "3", "4"), "1"},        // another private chat: none here, the oldest
      {of("", "3", "3"), "3"},        // the same private chat: its own
  };
  for (const Case& c : cases) {
    auto res = spool.append(c.ev);
    ASSERT_TRUE(res.added);
    EXPECT_EQ(res.discarded, 1u);
    ASSERT_TRUE(res.discarded_event);
    EXPECT_EQ(res.discarded_event->UserID, c.gone) << c.ev.GroupID << "/" << c.ev.UserID;
    EXPECT_EQ(spool.len(), 1000u);
  }
  // Order among what is left is unchanged: the flood's third event is the oldest now.
  ASSERT_TRUE(spool.peek().has_value());
  EXPECT_EQ(spool.peek()->event.UserID, "1002");
}

// An event already handed to the queues (in flight) or to a later stage
// (held) is still handled when the limit pushes it out: such events make
// room first, and only one that still waited is lost and counted as
// discarded, so no event counts as both, nor is another group's event lost
// while the spool holds such events.
TEST_F(SpoolTest, AtTheLimitEventsHandedOnMakeRoomFirstAndOnlyAWaitingOneIsDiscarded) {
  auto opened = open();
  EventSpool& spool = *opened.spool;
  auto of = [](const char* group, std::string user) {
    Event ev = notice(user);
    ev.GroupID = group;
    return ev;
  };
  for (int i = 0; i < 3; ++i) spool.append(of("20002", std::to_string(1000 + i)));
  spool.append(of("30001", "7000"));  // a quiet group's event, waiting
  for (int i = 3; i < 999; ++i) spool.append(of("20002", std::to_string(1000 + i)));
  ASSERT_EQ(spool.len(), 1000u);
  auto take = [&] {
    auto e = spool.peek();
    EXPECT_TRUE(e.has_value());
    spool.markInFlight(e->id);
    return e->id;
  };
  spool.hold(take());                  // 1000
  take();                              // 1001
  const uint64_t given_back = take();  // 1002, held and given back: waits again
  spool.hold(given_back);
  spool.unhold(given_back);
  struct Case {
    Event ev;
    uint64_t discarded;
    std::string gone;  // UserID of the event lost, if one was
  };
  const std::vector<Case> cases = {
      {of("30001", "7001"), 0, ""},      // pushes out the held 1000, not its own waiting 7000
      {of("20002", "5001"), 0, ""},      // the in-flight 1001
      {of("20002", "5002"), 1, "1002"},  // none handed on: its own oldest, lost
      {of("30001", "7002"), 1, "7000"},
  };
  for (const Case& c : cases) {
    auto res = spool.append(c.ev);
    ASSERT_TRUE(res.added);
    EXPECT_EQ(res.discarded, c.discarded) << c.ev.UserID;
    EXPECT_EQ(res.discarded_event ? res.discarded_event->UserID : "", c.gone) << c.ev.UserID;
    EXPECT_EQ(spool.len(), 1000u);
  }
  EXPECT_EQ(spool.peek()->event.UserID, "1003");
}

TEST_F(SpoolTest, CorruptFileRecovery) {
  const std::string good = *EventSpool::Encode({notice("77")});
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> bak;
    size_t want_len;
    std::string want_error_prefix;
  };
  const std::string corrupt = path.string() + ".corrupt";
  const std::vector<Case> cases = {
      {"bracket with good backup", "[", good, 1, "SDK 事件缓冲损坏，已从上一份恢复并保留为 " + corrupt},
      {"bracket without backup", "[", std::nullopt, 0, "SDK 事件缓冲损坏，已保留为 " + corrupt + ": "},
      {"bad backup too", "{\"a\":1}", std::string("garbage"), 0, "SDK 事件缓冲损坏，已保留为 " + corrupt + ": "},
      {"wrong member kind", R"([{"MsgSeq":"7"}])", std::nullopt, 0, "SDK 事件缓冲损坏，已保留为 " + corrupt + ": "},
      {"negative sequence", R"([{"MsgSeq":-1}])", std::nullopt, 0, "SDK 事件缓冲损坏"},
      {"Raw not an object", R"([{"Raw":[1]}])", std::nullopt, 0, "SDK 事件缓冲损坏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    writeAll(path, c.file);
    writeAll(corrupt, "older");
    if (c.bak) writeAll(path.string() + ".bak", *c.bak);
    auto opened = open();
    ASSERT_TRUE(opened.error.has_value());
    EXPECT_EQ(opened.error->message().rfind(c.want_error_prefix, 0), 0u) << opened.error->message();
    EXPECT_TRUE(opened.spool->enabled());
    EXPECT_EQ(opened.spool->len(), c.want_len);
    EXPECT_EQ(readAll(corrupt), c.file);
    if (c.want_len > 0) {
      EXPECT_EQ(readAll(path), good);  // the backup's list written back
    }
    if (c.bak) {
      EXPECT_TRUE(fs::exists(path.string() + ".bak"));
    }
  }
}

TEST_F(SpoolTest, AcceptedShapesAndUnreadableFile) {
  fs::create_directories(path.parent_path());
  for (const char* ok : {"", "null", "[]", R"([{"PostType":"bot_offline","Message":null,"Sender":null,"Raw":null}])",
                         R"([{"Unknown":1,"Message":[{"type":"at","data":null}]}])"}) {
    writeAll(path, ok);
    auto opened = open();
    EXPECT_FALSE(opened.error.has_value()) << ok;
  }
  // A directory where the file should be cannot be read: the spool is off.
  fs::remove(path);
  fs::create_directories(path);
  auto opened = open();
  ASSERT_TRUE(opened.error.has_value());
  EXPECT_EQ(opened.error->message().rfind("读取 SDK 事件缓冲: ", 0), 0u) << opened.error->message();
  EXPECT_FALSE(opened.spool->enabled());
}

// An event may nest as deep as the readers allow; the spool holds it two
// levels further down and must read it back. A deeper file is refused
// without being walked.
TEST_F(SpoolTest, EventAtTheNestingBoundRoundTripsAndADeepFileIsRefused) {
  const int inner = base::kMaxJSONDepth - 2;  // inside the event and its "extra"
  auto ev = ParseEvent(R"({"post_type":"notice","extra":{"x":)" + std::string(inner, '[') +
                       std::string(inner, ']') + "}}");
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  {
    auto opened = open();
    ASSERT_TRUE(opened.spool->append(*ev).added);
    ASSERT_TRUE(opened.spool->Flush());
  }
  auto again = open();
  ASSERT_FALSE(again.error.has_value()) << again.error->message();
  ASSERT_EQ(again.spool->len(), 1u);
  EXPECT_EQ(again.spool->peek()->event.Raw.json(), ev->Raw.json());

  auto deep = EventSpool::Decode("[{\"Raw\":{\"x\":" + std::string(400000, '[') + std::string(400000, ']') + "}}]");
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("exceeded max depth"), std::string::npos);
}

TEST_F(SpoolTest, DisabledSpoolHoldsNothing) {
  auto opened = EventSpool::Open("", nullptr);
  EXPECT_FALSE(opened.error.has_value());
  EXPECT_FALSE(opened.spool->enabled());
  EXPECT_FALSE(opened.spool->append(notice("1")).added);
  EXPECT_EQ(opened.spool->len(), 0u);
  EXPECT_TRUE(opened.spool->Flush());
}

TEST_F(SpoolTest, FailedWriteKeepsTheEventInMemory) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1767348000));
  auto opened = EventSpool::Open(path, log, clock);
  // A directory in the way of the temporary file makes every write fail.
  fs::create_directories(path.string() + ".tmp");
  opened.spool->append(notice("1"));
  EXPECT_FALSE(opened.spool->Flush());
  EXPECT_EQ(opened.spool->len(), 1u);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs.lines()[0].find("关键 SDK 事件写入本地缓冲失败"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("写入 SDK 事件缓冲"), std::string::npos) << logs.lines()[0];

  // The writer retries once the pause has passed by the clock, and the file
  // catches up.
  fs::remove(path.string() + ".tmp");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(opened.spool->Flush());
  EXPECT_EQ(EventSpool::Decode(readAll(path))->size(), 1u);
  EXPECT_EQ(logs.size(), 1u);
}

}  // namespace
}  // namespace sdk
