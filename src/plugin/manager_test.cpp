/*
 * Drives a manager with hand-made events and scripted framework answers, then compares the links
 * each event passed, the framework calls made, the log lines and the status figures. A probe set
 * on each manager records link names as an event moves along its chain, so the order of handlers
 * can be checked without looking at their effects. Time comes from one fake clock shared by
 * manager and timers; a test that advances it first waits until the background loop has armed its
 * timer. Helpers of the manager, such as the table of seen events, the identity keys and the
 * marker stripping, are also tested directly.
 */
#include "plugin/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/console_status.h"
#include "plugin/dedup_table.h"
#include "plugin/dispatch/intake.h"
#include "plugin/operation_log.h"
#include "plugin/testing_framework.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin {
namespace {

using base::testing::Eventually;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The fake clock starts here, so as long as a test doesn't advance it, logged and reported times
// can be compared with this exact value.
const base::SystemTime kStart = base::FromUnixSeconds(1'800'000'000);

// Managers made by one test share the clock, the timer queue, the framework and the log. The probe
// reaches into the fixture through this, so TearDown closes each manager and waits for its tasks
// while links_ and its mutex still exist.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> newManager(config::Config cfg = {}, base::LogLevel level = base::LogLevel::Info) {
    auto log = logs_.logger(level);
    ManagerOptions opts;
    opts.version = "1.01";
    opts.clock = clock_;
    opts.timers = timers_;
    auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, std::move(cfg), std::move(opts));
    EXPECT_TRUE(m);
    (*m)->SetEventProbe([this](std::string_view link, const sdk::Event&) {
      std::lock_guard lk(links_mu_);
      links_.emplace_back(link);
      // The name is recorded before the throw, so the failing link is the last one in the list.
      // The exception leaves through the manager's own call to the probe, as one from a real
      // handler would.
      if (link == throw_at_) throw std::runtime_error("boom");
    });
    managers_.push_back(*m);
    return *m;
  }
  void TearDown() override {
    for (auto& m : managers_) EXPECT_TRUE(testing::CloseAndWait(*m));
  }
  // Hands over the recorded names and empties the list in one locked step, so each check sees only
  // the links passed since the previous one.
  std::vector<std::string> takeLinks() {
    std::lock_guard lk(links_mu_);
    return std::exchange(links_, {});
  }
  std::vector<std::string> linesWith(std::string_view needle) { return logs_.linesWith(needle); }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  std::shared_ptr<base::TimerQueue> timers_ = std::make_shared<base::TimerQueue>(clock_);
  std::shared_ptr<testing::ScriptedFramework> fw_ = std::make_shared<testing::ScriptedFramework>();
  base::testing::LogCapture logs_;
  std::mutex links_mu_;  // guards links_
  std::vector<std::string> links_;
  // Name of the link at which the probe throws; while it is empty, no link matches.
  std::string throw_at_;
  std::vector<std::shared_ptr<Manager>> managers_;
  base::testing::TempDir tmp_;
};

// An empty id gives a message without any identity, which the duplicate check lets through each
// time. The defaults describe a member, 30003, writing in group 20002 to bot 10001.
sdk::Event groupMessage(std::string id, std::string self = "10001", std::string group = "20002",
                        std::string sender = "30003") {
  return sdk::testing::GroupMessage(std::move(self), std::move(group)).id(std::move(id)).from(std::move(sender));
}

// The id goes into RequestID, not MessageID, so a notice is recognised as a repeat by its request.
// The member is set as UserID and the sender stays empty, which puts 30003 into a different slot
// of the identity key than a message does.
sdk::Event notice(std::string post, std::string group, std::string notice_type, std::string sub, std::string id) {
  sdk::Event ev;
  ev.PostType = std::move(post);
  ev.SelfID = "10001";
  ev.GroupID = std::move(group);
  ev.NoticeType = std::move(notice_type);
  ev.SubType = std::move(sub);
  ev.UserID = "30003";
  ev.RequestID = std::move(id);
  return ev;
}

// ---- intake order and filters ----

TEST_F(ManagerTest, EachPostTypeReachesItsLinksInOrder) {
  // With one enabled group, 20002 takes the full chains while 29999 shows which links run before
  // the group filter.
  config::Config cfg;
  cfg.EnabledGroups = {"20002"};
  auto m = newManager(cfg);

  struct Case {
    const char* name;
    sdk::Event ev;
    std::vector<std::string> links;
  };
  // Sender and bot carry the same number, which is how the bot's own message is recognised; it
  // stops after the first two links.
  sdk::Event own = groupMessage("own-1", "10001", "20002", "10001");
  sdk::Event friend_msg = groupMessage("f-1", "10001", "");
  friend_msg.PostType = "friend_message";
  sdk::Event other = groupMessage("o-1");
  other.PostType = "group_recall_custom";
  // No number, or one the intake refuses: moderated, never counted, listed
  // or asked for a permission.
  sdk::Event nobody = groupMessage("n-1", "10001", "20002", "");
  sdk::Event refused = groupMessage("n-2", "10001", "20002", "+20071");
  // The event's own member number counts the message when the sender's is
  // refused.
  sdk::Event counted = groupMessage("n-3", "10001", "20002", "+20071");
  counted.UserID = "20071";
  // All cases run on one manager, so each event needs its own identity or it would be dropped as a
  // repeat and show no links. The id n-1 serves both a message and a notice; that works because
  // the post type is part of the key.
  const std::vector<Case> cases = {
      {"member message",
       groupMessage("m-1"),
       {"rememberEventMember", "claimLegacyScopedItems", "handleGroupManagementToggle", "scheduleConfiguredBotRecall",
        "recordRecallMessage", "recordSpeech", "handleModeration", "handleSuiteMessage", "handleCommand"}},
      {"the bot's own message", own, {"rememberEventMember", "claimLegacyScopedItems"}},
      {"message without a sender number",
       nobody,
       {"rememberEventMember", "claimLegacyScopedItems", "recordRecallMessage", "handleModeration",
        "handleSuiteMessage", "handleCommand"}},
      {"message from a refused sender number",
       refused,
       {"rememberEventMember", "claimLegacyScopedItems", "recordRecallMessage", "handleModeration",
        "handleSuiteMessage", "handleCommand"}},
      {"message from a refused sender number with a member number",
       counted,
       {"rememberEventMember", "claimLegacyScopedItems", "recordRecallMessage", "recordSpeech", "handleModeration",
        "handleSuiteMessage", "handleCommand"}},
      {"friend message", friend_msg, {"rememberEventMember", "handleSuiteFriend"}},
      {"group notice",
       notice("group_notice", "20002", "group_increase", "approve", "n-1"),
       {"rememberEventMember", "routeSelfDepartureNotice", "claimLegacyScopedItems", "trackFrameworkMuteNotice",
        "handleSuiteNotice", "handleNotice"}},
      {"group notice outside enabled_groups",
       notice("group_notice", "29999", "group_increase", "approve", "n-2"),
       {"rememberEventMember", "routeSelfDepartureNotice", "claimLegacyScopedItems"}},
      {"member message outside enabled_groups",
       groupMessage("m-2", "10001", "29999"),
       {"rememberEventMember", "claimLegacyScopedItems", "handleGroupManagementToggle"}},
      {"friend notice without a group", notice("friend_notice", "", "friend_add", "", "fn-1"), {"rememberEventMember"}},
      // An invitation passes no group filter.
      {"friend notice with a group",
       notice("friend_notice", "29999", "group_invite", "", "fn-2"),
       {"rememberEventMember", "handleNotice"}},
      {"other post type with a group", other, {"rememberEventMember", "claimLegacyScopedItems"}},
  };
  for (const auto& c : cases) {
    m->HandleEvent(c.ev);
    // Comparing whole lists checks the order and also that no extra link ran. Taking the list
    // empties it for the next case.
    EXPECT_EQ(takeLinks(), c.links) << c.name;
  }
  EXPECT_EQ(m->backgroundPanics(), 0u);
}

// Events the manager has no business with are dropped before they leave a mark: no link runs, no
// bot counts as online and no identity is stored. The last pair shows the same event passing once
// and being dropped the second time.
TEST_F(ManagerTest, ForeignBotsEventsWithoutBotAndRepeatsReachNothing) {
  config::Config cfg;
  cfg.BotUINs = {"10001"};
  auto m = newManager(cfg);

  m->HandleEvent(groupMessage("a", ""));            // no bot
  m->HandleEvent(groupMessage("b", "10002"));       // foreign bot
  m->HandleEvent(groupMessage("c", "10001.0"));     // no number: no bot
  EXPECT_TRUE(takeLinks().empty());
  EXPECT_EQ(m->onlineBotCount(), 0u);
  EXPECT_EQ(m->dedupEntries(), 0u);  // dropped before de-duplication

  m->HandleEvent(groupMessage("d"));
  EXPECT_FALSE(takeLinks().empty());
  m->HandleEvent(groupMessage("d"));  // the same event again
  EXPECT_TRUE(takeLinks().empty());
  EXPECT_TRUE(m->botOnline("10001"));
}

TEST_F(ManagerTest, RepeatsAreBlockedFor180Seconds) {
  auto m = newManager();
  m->HandleEvent(groupMessage("x"));
  ASSERT_FALSE(takeLinks().empty());
  // The repeat comes 179 s after the first event and is still blocked. The next one comes at 181
  // s, only 2 s after that repeat, so it passes only if the window runs from the first sighting.
  clock_->Advance(179s);
  m->HandleEvent(groupMessage("x"));
  EXPECT_TRUE(takeLinks().empty());  // not extended by the repeat
  clock_->Advance(2s);
  m->HandleEvent(groupMessage("x"));
  EXPECT_FALSE(takeLinks().empty());

  // Without any identity an event is never a repeat and nothing is stored.
  const size_t before = m->dedupEntries();
  sdk::Event bare = groupMessage("");
  m->HandleEvent(bare);
  m->HandleEvent(bare);
  // A member message passes 9 links when no group filter stops it, so two copies that both get
  // through give 18.
  EXPECT_EQ(takeLinks().size(), 18u);
  EXPECT_EQ(m->dedupEntries(), before);
}

// The key joins post type, bot, group, sender, member, kind and an identity with slashes; a
// missing part leaves its slot empty. For the message, 30003 stands in the sender slot and the
// identity is sequence 7 with random 9. For the notice the sender slot is empty, 30003 follows it,
// and the identity is the request r5.
TEST_F(ManagerTest, DedupKeysAndKinds) {
  sdk::Event seq = groupMessage("");
  seq.MsgSeq = 7;
  seq.MsgRandom = 9;
  EXPECT_EQ(dispatch::eventDedupKey(seq), "group_message/10001/20002/30003///7/9");
  EXPECT_EQ(dispatch::eventDedupKey(notice("group_notice", "1", "", "", "r5")),
            "group_notice/10001/1//30003//request/r5");
  // Without a message id, sequence or request there is nothing to tell two events apart, so the
  // key is empty and the event is not treated as a repeat.
  EXPECT_EQ(dispatch::eventDedupKey(groupMessage("")), "");

  // Notice type and subtype are trimmed and compared without regard to case. Different wordings
  // lead to one kind, so a framework that reports the same thing twice in different words still
  // yields equal keys.
  const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> kinds = {
      {{"group_admin", "set"}, "admin_set"},
      {{"group_admin", "unset"}, "admin_unset"},
      {{"GROUP_increase", " approve "}, "join"},
      {{"member_join", ""}, "join"},
      {{"group_request", "add"}, "apply"},
      {{"group_recall", ""}, "recall"},
      {{"message_revoke", ""}, "recall"},
      {{"group_invite", ""}, "invite"},
      {{"join", "invite"}, "join"},  // the first rule wins
      {{" Poke ", ""}, "poke"},
      {{"", ""}, ""},
  };
  for (const auto& [in, want] : kinds) {
    sdk::Event ev = notice("group_notice", "1", in.first, in.second, "r");
    EXPECT_EQ(dispatch::eventDedupKind(ev), want) << in.first << "|" << in.second;
  }

  // Two wordings of one join with the same identity count as one event.
  auto m = newManager();
  m->HandleEvent(notice("group_notice", "20002", "group_increase", "approve", "j1"));
  m->HandleEvent(notice("group_notice", "20002", "member_join", "", "j1"));
  const auto links = takeLinks();
  // Both notices reduce to the kind join with request j1, so the second one is dropped before it
  // reaches any link and the handler shows up once.
  EXPECT_EQ(std::count(links.begin(), links.end(), "handleSuiteNotice"), 1);
}

TEST(MentionMarkers, StrippedFromEveryMemberTextOnce) {
  // The UTF-8 forms of U+F000 and U+F001. The payload also carries them as JSON escapes, since a
  // framework may send either form.
  const std::string open = "\xEF\x80\x80", close = "\xEF\x80\x81";
  // Raw characters in the text segment and the card, \u escapes (either
  // case) in the nickname and a nested value.
  const std::string payload = R"({"post_type":"message","message_type":"group","self_id":10001,"group_id":20002,)"
                              R"("message_id":"m)" + open + R"(1","user_id":30003,"raw_message":"x)" + close + R"(",)"
                              R"("sender":{"user_id":30003,"nickname":"n\uF000mention:99\uf001","card":")" +
                              open + R"(c"},"message":[{"type":"text","data":{"text":"hi )" + open +
                              R"(mention:123456)" + close + R"( there"}},)"
                              R"({"type":"reply","data":{"id":"5","quote":["\uf000q"]}},)"
                              R"({"type":"at","data":{"qq":"30004"}}]})";
  auto parsed = sdk::ParseEvent(payload);
  ASSERT_TRUE(parsed) << parsed.error().message();
  sdk::Event ev = *parsed;
  // The address of the untouched segment's data is kept to find out later whether stripping
  // replaced a value it had no need to change.
  const nlohmann::json* at_before = &ev.Message[2].Data.json();
  dispatch::stripMentionMarkers(ev);
  // Only the two marker characters go; the words between them stay as ordinary text, so a member
  // can't produce a real mention by typing one.
  EXPECT_EQ(ev.Text(), "hi mention:123456 there");
  EXPECT_EQ(ev.Sender.Nickname, "nmention:99");
  EXPECT_EQ(ev.Sender.Card, "c");
  EXPECT_EQ(ev.AltMessage, "x");
  EXPECT_EQ(ev.Message[1].Data.json(), (json{{"id", "5"}, {"quote", {"q"}}}));
  // Untouched values stay shared; identifiers are the framework's.
  EXPECT_EQ(&ev.Message[2].Data.json(), at_before);
  // The parsed message id keeps its marker, because changing it would break later calls that name
  // this message. The raw text checked next has lost its markers everywhere, the copy of that id
  // included.
  EXPECT_EQ(ev.MessageID, "m" + open + "1");
  const std::string raw(ev.Raw.text());
  EXPECT_EQ(raw.find(open), std::string::npos) << raw;
  EXPECT_EQ(raw.find(close), std::string::npos) << raw;
  // The parsed form of the raw event has to agree with its stripped text, also where the marker
  // had been written as an escape.
  EXPECT_EQ(ev.Raw.json()["sender"]["nickname"], "nmention:99");

  // A text without markers, or with a lone escaped backslash before "u".
  auto plain = sdk::ParseEvent(R"({"post_type":"message","message":[{"type":"text","data":{"text":"a\\uf000"}}]})");
  ASSERT_TRUE(plain);
  sdk::Event same = *plain;
  const nlohmann::json* data_before = &same.Message[0].Data.json();
  dispatch::stripMentionMarkers(same);
  // In the JSON source the backslash itself is escaped, so the text is the letter a, a backslash
  // and then uf000, not a marker. A plain search of the raw text for the escape would match here
  // by mistake.
  EXPECT_EQ(same.Text(), "a\\uf000");
  EXPECT_EQ(&same.Message[0].Data.json(), data_before);
}

// Handling any accepted event of a bot marks it online, the offline notice included, and nothing
// in that path takes it out again. The notice gets no further than the first link and leaves one
// warning.
TEST_F(ManagerTest, BotOfflineOnlyLogsAndCountsTheBotOnline) {
  auto m = newManager();
  sdk::Event ev;
  ev.PostType = "bot_offline";
  ev.SelfID = "10001";
  ev.MessageID = "off-1";
  m->HandleEvent(ev);
  EXPECT_EQ(takeLinks(), std::vector<std::string>{"rememberEventMember"});
  auto warn = linesWith("msg=机器人离线");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warn[0].find("self_id=10001"), std::string::npos);
  EXPECT_TRUE(m->botOnline("10001"));
}

// The manager catches what a handler throws, ends that event's chain, counts the failure and logs
// it with the stack. The next event runs its full chain again and the count stays at 1.
TEST_F(ManagerTest, AHandlerExceptionIsIsolatedCountedAndLoggedOnce) {
  auto m = newManager();
  throw_at_ = "handleSuiteMessage";
  m->HandleEvent(groupMessage("p-1"));
  auto links = takeLinks();
  EXPECT_EQ(links.back(), "handleSuiteMessage");  // the chain stopped there
  EXPECT_EQ(m->backgroundPanics(), 1u);
  auto logged = linesWith("插件运行异常，已隔离并继续运行");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(logged[0].find("task=群事件处理"), std::string::npos);
  EXPECT_NE(logged[0].find("panic=boom"), std::string::npos);
  EXPECT_NE(logged[0].find("stack="), std::string::npos);

  json status = m->WebStatus();
  const json& st = status["overview"]["stability"];
  // The reported figure adds the manager's own count to a count kept for the whole process. Other
  // tests in the same binary may have raised the latter, so it is read here and not taken as zero.
  EXPECT_EQ(st["background_panics"], 1 + base::GuardedPanicCount());
  EXPECT_EQ(st["last_failure"], "群事件处理：boom");
  // The clock has not moved, so the failure carries the start time.
  EXPECT_EQ(st["last_failure_at"], base::FormatRFC3339(kStart));

  throw_at_.clear();
  m->HandleEvent(groupMessage("p-2"));
  EXPECT_EQ(takeLinks().back(), "handleCommand");
  EXPECT_EQ(m->backgroundPanics(), 1u);
}

TEST_F(ManagerTest, DebugLineMarksEventsThatReachAChain) {
  config::Config cfg;
  cfg.EnabledGroups = {"20002"};
  auto m = newManager(cfg, base::LogLevel::Debug);
  m->HandleEvent(groupMessage("g-1"));
  // This message still passes the links ahead of the group filter, but it enters no chain and so
  // gets no debug line.
  m->HandleEvent(groupMessage("g-2", "10001", "29999"));
  auto chain = linesWith("msg=事件进入处理链");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_NE(chain[0].find("chain=group_message post_type=group_message self_id=10001 group_id=20002 message_id=g-1"),
            std::string::npos)
      << chain[0];
}

// The window is 180 s and the cap 3. At 185 s a, stored at 0, has left, so b and c remain and the
// size is 2. With d the table is full; e then pushes out b, which would have lived until 190 s.
TEST(DedupTable, ExpiredEntriesLeaveAndTheTableIsBounded) {
  DedupTable t(180s, 3);
  EXPECT_FALSE(t.Seen("a", kStart));
  EXPECT_FALSE(t.Seen("b", kStart + 10s));
  EXPECT_TRUE(t.Seen("a", kStart + 179s));
  EXPECT_FALSE(t.Seen("c", kStart + 185s));  // a has expired and left
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_FALSE(t.Seen("d", kStart + 186s));
  EXPECT_FALSE(t.Seen("e", kStart + 187s));  // past the cap: the oldest (b) goes
  EXPECT_EQ(t.Size(), 3u);
  // Storing b again pushes out c, now the oldest, so e is still found on the next line.
  EXPECT_FALSE(t.Seen("b", kStart + 188s));
  EXPECT_TRUE(t.Seen("e", kStart + 188s));
  // A clock that went back keeps entries until they expire by it.
  EXPECT_TRUE(t.Seen("e", kStart));
}

// A clock that steps back breaks the rule that older entries expire first: y, stored second,
// expires at 10 s, while x in front of it lives until 110 s. Each lookup therefore has to check
// the expiry of the key itself and can't rely on entries leaving from the front.
TEST(DedupTable, AKeyStoredAgainAfterTheClockWentBackIsFoundAndLeavesOnce) {
  DedupTable t(10s, 2);
  EXPECT_FALSE(t.Seen("x", kStart + 100s));
  EXPECT_FALSE(t.Seen("y", kStart));          // behind x, expires long before it
  EXPECT_FALSE(t.Seen("y", kStart + 105s));   // expired, x still in front: stored anew
  EXPECT_TRUE(t.Seen("y", kStart + 106s));
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_FALSE(t.Seen("z", kStart + 107s));   // the cap drops the oldest live key, x
  // y was stored twice, at 0 and at 105 s. Making room for z must not let the leftover of the
  // first storing take the second one away.
  EXPECT_TRUE(t.Seen("y", kStart + 107s));
  EXPECT_FALSE(t.Seen("x", kStart + 107s));
  EXPECT_EQ(t.Size(), 2u);
  // By 200 s everything has expired, the last entries at 117 s, so only the new y remains.
  EXPECT_FALSE(t.Seen("y", kStart + 200s));
  EXPECT_EQ(t.Size(), 1u);
}

// ---- bot synchronisation ----

json botList(std::initializer_list<std::pair<const char*, const char*>> bots) {
  json list = json::array();
  for (const auto& [id, status] : bots) list.push_back({{"self_id", id}, {"nickname", "n"}, {"status", status}});
  return list;
}

// The first synchronisation runs inside Connected, the second 5 s later and the following ones 15
// s after the previous has ended. Each step checks 1 ms before the due time and again exactly on
// it.
TEST_F(ManagerTest, BotsSyncAtOnceAfterFiveSecondsThenFifteenAfterEachSync) {
  fw_->Answer("get_bot_list", botList({{"10001", "1"}, {"10002", "0"}}));
  auto m = newManager();
  auto [conn, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(m->Connected(conn));
  EXPECT_EQ(fw_->CallCount("get_bot_list"), 1u);
  EXPECT_TRUE(fw_->Calls()[0].had_deadline);
  // Both listed bots count, although 10002 has status 0: being listed is enough for the online
  // set.
  EXPECT_EQ(m->onlineBotCount(), 2u);
  // The loop runs on its own thread. Advancing the clock before it has armed its timer would make
  // the timer count from the later time, so each advance waits for one pending entry first.
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() == 1; }));

  clock_->Advance(4999ms);
  EXPECT_EQ(fw_->CallCount("get_bot_list"), 1u);
  clock_->Advance(1ms);
  ASSERT_TRUE(fw_->WaitCalls("get_bot_list", 2));
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() == 1; }));

  // A failed synchronisation keeps the set and the loop goes on.
  fw_->Refuse("get_bot_list", "busy");
  clock_->Advance(14999ms);
  EXPECT_EQ(fw_->CallCount("get_bot_list"), 2u);
  clock_->Advance(1ms);
  ASSERT_TRUE(fw_->WaitCalls("get_bot_list", 3));
  ASSERT_TRUE(Eventually([&] { return !linesWith("同步机器人失败，保留已有运行状态").empty(); }));
  EXPECT_NE(linesWith("同步机器人失败")[0].find("枚举节点 Bot: SDK action get_bot_list 失败: busy"), std::string::npos);
  EXPECT_EQ(m->onlineBotCount(), 2u);
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() == 1; }));

  // A bot the framework stops listing leaves at the next synchronisation.
  fw_->Answer("get_bot_list", botList({{"10002", "1"}}));
  clock_->Advance(15s);
  ASSERT_TRUE(fw_->WaitCalls("get_bot_list", 4));
  ASSERT_TRUE(Eventually([&] { return m->onlineBotCount() == 1; }));
  EXPECT_TRUE(m->botOnline("10002"));
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() == 1; }));

  // The loop ends with its connection.
  cancel();
  // Ending the connection also takes the armed timer out of the queue. The 60 s that follow would
  // have held four more rounds.
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() == 0; }));
  clock_->Advance(60s);
  EXPECT_EQ(fw_->CallCount("get_bot_list"), 4u);
}

// A first synchronisation that fails is only a warning, since the loop tries again later;
// Connected still reports success.
TEST_F(ManagerTest, AFailedFirstSyncIsLoggedAndConnectedStillSucceeds) {
  fw_->Refuse("get_bot_list", "bot list unavailable");
  auto m = newManager();
  auto [conn, cancel] = base::WithCancel(base::Background());
  EXPECT_TRUE(m->Connected(conn));
  auto warn = linesWith("框架已连接，但首次同步机器人失败；将自动重试");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("bot list unavailable"), std::string::npos);
  cancel();
}

// Listed numbers are matched character for character against the configured bots, so a trailing
// space is enough to leave a bot out, and 10004 is missing from the configuration.
TEST_F(ManagerTest, ReconcileTakesListedBotsExactlyAndLeavesTheSetAloneOnEndedContext) {
  config::Config cfg;
  cfg.BotUINs = {"10001", "10003"};
  auto m = newManager(cfg);
  std::vector<sdk::Bot> bots(3);
  bots[0].SelfID = "10001";
  bots[1].SelfID = "10003 ";  // not taken: compared exactly
  bots[2].SelfID = "10004";
  ASSERT_TRUE(m->reconcileBots(base::Background(), bots));
  EXPECT_EQ(m->onlineBots(), std::vector<std::string>{"10001"});

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // The empty list would clear the online set if it were applied. With an ended context the call
  // fails as canceled and 10001 stays.
  auto st = m->reconcileBots(ended, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::Canceled));
  EXPECT_EQ(m->onlineBotCount(), 1u);

  // Close empties the online set. TearDown closes the same manager a second time, so Close has to
  // stand being repeated.
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(m->WebStatus()["online_bots"], 0);
}

// ---- console status and framework control ----

TEST_F(ManagerTest, WebStatusReportsTheFigures) {
  fw_->connected = true;
  // The framework supplies a stability map with a figure of its own. The manager adds its figures
  // to that map and must not replace it, so connections is expected to survive.
  fw_->overview = {{"activity", json::object()}, {"stability", {{"connections", 3}}}};
  auto m = newManager();
  m->HandleEvent(groupMessage("w-1"));
  json s = m->WebStatus();
  EXPECT_EQ(s["online_bots"], 1);
  EXPECT_EQ(s["sdk_connected"], true);
  EXPECT_EQ(s["version"], "1.01");
  // st refers into s, so it must not be read after s is assigned again further down.
  const json& st = s["overview"]["stability"];
  EXPECT_EQ(st["connections"], 3);
  // This manager has caught nothing itself, so only the count for the whole process remains.
  EXPECT_EQ(st["background_panics"], base::GuardedPanicCount());
  EXPECT_EQ(st["last_failure"], "");
  // A panic caught by the process-wide guard (an SDK thread, a timer) shows
  // in the same count.
  EXPECT_FALSE(base::RunGuarded("sdk-event-worker", [] { throw std::runtime_error("x"); }, nullptr));
  EXPECT_EQ(m->WebStatus()["overview"]["stability"]["background_panics"], base::GuardedPanicCount());
  EXPECT_GE(base::GuardedPanicCount(), 1u);
  EXPECT_FALSE(st.contains("last_failure_at"));
  EXPECT_EQ(st["task_running"], 0);
  EXPECT_EQ(st["task_queue_depth"], 0);
  EXPECT_EQ(st["task_workers"], 8);
  EXPECT_FALSE(st.contains("data_recovered"));

  fw_->overview = json::object();  // no stability map: one is made
  auto store = datastore::Store::Open(tmp_.path() / "suite.json");
  ASSERT_TRUE(store);
  m->AttachSuiteStore(*store);
  s = m->WebStatus();
  // The recovery figures exist only once a store is attached; the first half of the test checks
  // that they are absent before.
  EXPECT_EQ(s["overview"]["stability"]["data_recovered"], false);
  EXPECT_FALSE(s["overview"]["stability"].contains("data_recovered_at"));
}

TEST_F(ManagerTest, AnAuditEntryDroppedByAFailedSaveIsLogged) {
  auto m = newManager();
  bool fail = false;
  datastore::StoreOptions so;
  // The hook runs ahead of each save and can refuse it. fail is captured by reference, so the test
  // can switch from working saves to failing ones on the same open store.
  so.before_save = [&fail]() -> base::Status {
    if (fail) return base::Fail("磁盘已满");
    return base::Ok();
  };
  auto store = datastore::Store::Open(tmp_.path() / "suite.json", std::move(so));
  ASSERT_TRUE(store);
  appendOperationLog(*m, **store, "QQ名片点赞", "qq-card", json{{"group_id", "20002"}});
  EXPECT_TRUE(linesWith("操作日志写入失败").empty());
  fail = true;
  appendOperationLog(*m, **store, "离群自动拉黑失败", "lists", json{{"user_id", "30003"}});
  const auto lines = linesWith("操作日志写入失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("action=离群自动拉黑失败"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("30003"), std::string::npos) << lines[0];  // the entry itself survives in the log
  EXPECT_NE(lines[0].find("磁盘已满"), std::string::npos) << lines[0];
}

TEST_F(ManagerTest, AccountsAreMappedAndRefreshTheOnlineSet) {
  // The framework sends numbers either as JSON numbers or as strings. The rows cover both forms,
  // an unusable last_active, a bot that is not fully online and one outside the configured list.
  json bots = json::array({
      {{"self_id", 10001}, {"nickname", "甲"}, {"status", "1"}, {"online_time", "3600"}, {"last_active", "x"},
       {"protocol_id", "p"}, {"level", 64}},
      {{"self_id", "10002"}, {"nickname", "乙"}, {"status", "2"}, {"online_time", "3600"}},
      {{"self_id", "10009"}, {"nickname", "外"}, {"status", "1"}},
  });
  fw_->Answer("get_bot_list", bots);
  config::Config cfg;
  cfg.BotUINs = {"10001", "10002"};
  auto m = newManager(cfg);
  m->HandleEvent(groupMessage("a-1", "10001"));
  auto accounts = m->FrameworkAccounts(base::Background());
  ASSERT_TRUE(accounts) << accounts.error().message();
  // 10009 is not among the configured bots and is left out of the answer.
  ASSERT_EQ(accounts->size(), 2u);
  const json& a = (*accounts)[0];
  EXPECT_EQ(a["self_id"], "10001");
  EXPECT_EQ(a["nickname"], "甲");
  EXPECT_EQ(a["framework_status"], "在线");
  EXPECT_EQ(a["online_duration_seconds"], 3600);
  EXPECT_EQ(a["level"], "64");
  EXPECT_EQ(a["protocol_id"], "p");
  EXPECT_FALSE(a.contains("last_active"));
  // The exact field count fixes the shape of a row, so adding a field means changing this number
  // too.
  EXPECT_EQ(a.size(), 15u);
  EXPECT_EQ((*accounts)[1]["framework_status"], "等待");
  // The framework still sends an online time of 3600 for this bot, but a duration is reported only
  // for status 1.
  EXPECT_EQ((*accounts)[1]["online_duration_seconds"], 0);
  // Only 10001 was online through its event, so a count of 2 shows that fetching the accounts
  // refreshed the set.
  EXPECT_EQ(m->onlineBotCount(), 2u);
  EXPECT_TRUE(fw_->Calls().back().had_deadline);

  fw_->Refuse("get_bot_list", "node down");
  auto refused = m->FrameworkAccounts(base::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SDK action get_bot_list 失败: node down");
}

TEST_F(ManagerTest, OnlineDurations) {
  const base::SystemTime now = base::FromUnixSeconds(1'700'000'000);
  struct Case {
    const char* status;
    const char* online;
    int64_t want;
  };
  // The size of the number decides what it means. A small one is a duration in seconds, one like
  // 1699999000 is a Unix time, and from 1000000000000 on it is a Unix time in milliseconds: 1e12 /
  // 1000 = 1e9, and 1.7e9 - 1e9 = 700000000. One less, 999999999999, is still read as seconds,
  // lies in the future and gives 0. Text that is no number, negative values and empty input give 0
  // as well.
  const Case cases[] = {
      {"1", "3600", 3600},
      {" 1 ", " 3600 ", 3600},
      {"2", "3600", 0},
      {"1", "1699999000", 1000},
      {"1", "1699999000000", 1000},     // milliseconds
      {"1", "999999999999", 0},          // seconds of a Unix time (in the future)
      {"1", "1000000000000", 700000000},  // milliseconds: 1e9 s
      {"1", "999999999", 999999999},     // a duration
      {"1", "1800000000", 0},            // in the future
      {"1", "abc", 0},
      {"1", "-5", 0},
      {"1", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameworkOnlineDuration(c.status, c.online, now), c.want) << c.status << "|" << c.online;
  }
}

TEST_F(ManagerTest, AccountControlsCheckBotUinsAndPassFrameworkAnswersOn) {
  config::Config cfg;
  cfg.BotUINs = {"10001", "10002"};
  auto m = newManager(cfg);

  auto groups = m->FrameworkGroups(base::Background(), "10009");
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message(), "当前租户无权访问该机器人账号");
  auto off = m->OfflineFrameworkAccount(base::Background(), "10009");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "当前租户无权控制该机器人账号");
  auto re = m->ReloginFrameworkAccount(base::Background(), "10009");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "当前租户无权控制该机器人账号");
  // The check against the configured bots comes before any framework call, so a refused account
  // causes no traffic at all.
  EXPECT_TRUE(fw_->Calls().empty());

  fw_->Answer("get_group_list", json::array({{{"group_id", 20002}, {"group_name", "群"}, {"member_count", 12}}}));
  // The account number is trimmed before the check, and a numeric group_id comes back as a string.
  groups = m->FrameworkGroups(base::Background(), " 10001 ");
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(*groups, (std::vector<json>{{{"group_id", "20002"}, {"group_name", "群"}, {"member_count", 12}}}));

  fw_->Answer("offline_account", {{"result", "offline"}});
  off = m->OfflineFrameworkAccount(base::Background(), "10001");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["result"], "offline");

  // Not listed by the framework.
  fw_->Answer("get_bot_list", botList({{"10001", "0"}, {"10002", "1"}}));
  re = m->ReloginFrameworkAccount(base::Background(), "10003");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "当前租户无权控制该机器人账号");
  // m received its own copy of the configuration, so clearing this one affects only the next
  // manager. With no list configured the permission check passes, and the refusal now comes from
  // the account being unknown to the framework.
  cfg.BotUINs.clear();
  auto open = newManager(cfg);
  re = open->ReloginFrameworkAccount(base::Background(), "10003");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "框架节点中不存在账号 10003");

  // Status "0": only logged in.
  fw_->Answer("login_account", {{"result", "login"}});
  const size_t offline_before = fw_->CallCount("offline_account");
  re = m->ReloginFrameworkAccount(base::Background(), "10001");
  ASSERT_TRUE(re) << re.error().message();
  EXPECT_EQ((*re)["result"], "login");
  EXPECT_EQ(fw_->CallCount("offline_account"), offline_before);

  // Online: logged out first; a refusal of that ends the relogin.
  fw_->Refuse("offline_account", "账号忙");
  // 10002 has status 1, so a logout is tried first. Its refusal ends the call, and the login count
  // stays at the 1 left by 10001.
  re = m->ReloginFrameworkAccount(base::Background(), "10002");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "SDK action offline_account 失败: 账号忙");
  // The message alone would not do: callers can still get at the typed action error behind it.
  EXPECT_TRUE(re.error().As<sdk::ActionError>() != nullptr);
  EXPECT_EQ(fw_->CallCount("login_account"), 1u);
  for (const auto& c : fw_->Calls()) EXPECT_TRUE(c.had_deadline) << c.action;
}

TEST_F(ManagerTest, ActivateAndPauseService) {
  auto m = newManager();
  // Covers a wrong scheme, a missing host, credentials in the address, text that is no address and
  // empty input. All of them get the same message.
  for (const char* bad : {"http://h:1/ws", "ftp://h/", "ws://", "ws://user:pw@h:1/", "not a url", ""}) {
    auto st = m->ActivateService(bad, "token");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "WebSocket 地址无效") << bad;
  }
  // 4097 characters is one more than the limit. Blank input counts as no token.
  for (const std::string& bad : {std::string(), std::string("   "), std::string(4097, 't')}) {
    auto st = m->ActivateService("ws://h:1/", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "框架令牌无效");
  }
  EXPECT_TRUE(fw_->Endpoints().empty());
  // Both values are trimmed before they are checked: with its spaces the token has 4098
  // characters, without them exactly the permitted 4096. The scheme is turned to lower case, while
  // the host keeps its spelling.
  ASSERT_TRUE(m->ActivateService("  WSS://Example.org:3001/ws?x=1  ", " " + std::string(4096, 't') + " "));
  ASSERT_EQ(fw_->Endpoints().size(), 1u);
  EXPECT_EQ(fw_->Endpoints()[0].first, "wss://Example.org:3001/ws?x=1");
  EXPECT_EQ(fw_->Endpoints()[0].second, std::string(4096, 't'));

  EXPECT_TRUE(m->PauseService());  // without a data store
  EXPECT_EQ(fw_->Cleared(), 1);
}

TEST_F(ManagerTest, ServiceStatusGoesToTheCurrentServiceOnly) {
  auto m = newManager();
  m->MarkServiceStatus("异常", "x");  // no store yet: nothing happens
  auto store = datastore::Store::Open(tmp_.path() / "suite.json");
  ASSERT_TRUE(store) << store.error().message();
  m->AttachSuiteStore(*store);
  // The revision is compared to show that nothing was written, not merely that no row changed
  // visibly.
  const uint64_t revision = (*store)->Revision();
  m->MarkServiceStatus("异常", "x");  // no current service: nothing is written
  EXPECT_EQ((*store)->Revision(), revision);

  auto other = (*store)->UpsertItem("services", "", {{"host", "10.0.0.1"}, {"port", 3001}, {"current", false}});
  auto current = (*store)->UpsertItem("services", "", {{"host", "10.0.0.2"}, {"port", 3001}, {"current", true}});
  ASSERT_TRUE(other && current);

  auto [conn, cancel] = base::WithCancel(base::Background());
  // Connecting marks the current service as working and clears its last error.
  ASSERT_TRUE(m->Connected(conn));
  cancel();
  auto row = (*store)->Item("services", current->id);
  EXPECT_EQ(row->Values().value("status", ""), "正常");
  // The default "?" differs from the expected empty string, so a missing last_error would fail the
  // check.
  EXPECT_EQ(row->Values().value("last_error", "?"), "");

  m->MarkServiceStatus("异常", "SDK 连接中断: EOF");
  row = (*store)->Item("services", current->id);
  EXPECT_EQ(row->Values().value("status", ""), "异常");
  EXPECT_EQ(row->Values().value("last_error", ""), "SDK 连接中断: EOF");

  ASSERT_TRUE(m->PauseService());
  row = (*store)->Item("services", current->id);
  EXPECT_EQ(row->Values().value("status", ""), "已暂停");
  // The service that isn't current must come through all these changes without ever getting a
  // status.
  EXPECT_FALSE((*store)->Item("services", other->id)->Values().contains("status"));
}

// ---- background work ----

// The task pool serves without a data store (console off): a join request
// that QQ refuses for a moment is approved on the retry.
TEST_F(ManagerTest, TemporaryJoinRefusalIsRetriedWithoutADataStore) {
  config::Config cfg;
  cfg.AutoApprove.Enabled = true;
  auto m = newManager(std::move(cfg));
  // The script keeps its own share of the counter, because the framework outlives the test body
  // and may call the script from another thread.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  fw_->Script("approve_group_apply", [refusals](const base::ContextPtr&, const json&) -> base::Result<json> {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and is refused,
    // the second sees 0 and succeeds.
    if (refusals->fetch_sub(1) > 0) {
      return base::Fail(sdk::ActionError::Make("approve_group_apply", "apply failed: code 120161001"));
    }
    return json(nullptr);
  });
  sdk::Event request = notice("group_notice", "20002", "group_request", "apply", "77");
  request.RequestType = "1";
  m->HandleEvent(request);
  // The log line shows that the refusal has been handled and a retry is planned; the clock must
  // not be advanced before that. The call count is still 1, so nothing retries without the clock.
  ASSERT_TRUE(Eventually([&] { return !linesWith("入群审核被 QQ 暂时拒绝，将延迟重试").empty(); }));
  EXPECT_EQ(fw_->CallCount("approve_group_apply"), 1u);
  clock_->Advance(1500ms);
  // A retry due while the step that armed it is still leaving the pool is
  // offered again 250 ms later on the same clock.
  bool retried = false;
  // Each round waits up to 2 s of real time for the second call and then moves the fake clock by
  // 250 ms. The assignment inside the condition ends the loop on success before another advance,
  // and 40 rounds bound it at 10 s of fake time.
  for (int i = 0; i < 40 && !(retried = fw_->WaitCalls("approve_group_apply", 2, 2s)); ++i) clock_->Advance(250ms);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(Eventually([&] { return !linesWith("已自动同意入群申请").empty(); }));
}

}  // namespace
}  // namespace plugin
