// The picture lanes: one group's order kept, other groups never waiting for
// it; also run under ThreadSanitizer.
#include "plugin/dispatch/event_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_record.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::dispatch {
namespace {

using base::testing::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

using base::testing::Gate;

// What ran, in order, from any thread.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  bool Has(const std::string& s) {
    std::lock_guard lk(mu_);
    return std::find(items_.begin(), items_.end(), s) != items_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

class LanesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    lanes_.close();
    for (auto& t : workers_) t.join();
  }
  void startWorkers(int n) {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { lanes_.serve(); });
  }
  EventLanes::Offer offer(const std::string& key, bool open, EventLanes::Job job,
                          EventLanes::Kind kind = EventLanes::Kind::Ordinary) {
    return lanes_.offer(key, open, kind, job);
  }
  EventLanes::Offer critical(const std::string& key, EventLanes::Job job) {
    return offer(key, false, std::move(job), EventLanes::Kind::Critical);
  }
  EventLanes::Job note(std::string what) {
    return [this, what] { journal_.Add(what); };
  }
  EventLanes::Job blocked(std::string what) {
    return [this, what] {
      journal_.Add(what + " began");
      gate_.Wait();
      journal_.Add(what);
    };
  }

  base::TimerQueue timers_{std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000))};
  EventLanes lanes_{nullptr, &timers_, nullptr, 3, 2};
  std::vector<std::thread> workers_;
  Gate gate_;
  Journal journal_;
};

TEST_F(LanesTest, ALaneKeepsItsOrderWhileOtherLanesGoOn) {
  startWorkers(2);
  ASSERT_EQ(offer("a", true, blocked("a1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a1 began"); }));
  // A lane takes its group's later events, whether they open lanes or not.
  ASSERT_EQ(offer("a", false, note("a2")), EventLanes::Offer::Queued);
  ASSERT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("b1"); }));
  EXPECT_FALSE(journal_.Has("a2"));
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a2"); }));
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"a1 began", "b1", "a1", "a2"}));
  // A drained lane ends: the group's events are the caller's again.
  ASSERT_TRUE(Eventually([&] { return lanes_.lanes() == 0; }));
  EXPECT_FALSE(lanes_.any());
  EventLanes::Job job = note("a3");
  EXPECT_EQ(lanes_.offer("a", false, EventLanes::Kind::Ordinary, job), EventLanes::Offer::Inline);
  EXPECT_TRUE(job) << "an inline job stays with the caller";
}

TEST_F(LanesTest, LanesTakeTurnsForTheWorkers) {
  startWorkers(1);
  ASSERT_EQ(offer("x", true, blocked("x1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("x1 began"); }));
  for (const char* j : {"a1", "a2", "a3"}) ASSERT_EQ(offer("a", true, note(j)), EventLanes::Offer::Queued);
  ASSERT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Queued);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Items().size() == 6; }));
  // A busy group does not keep the worker from the others.
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"x1 began", "x1", "a1", "b1", "a2", "a3"}));
}

TEST_F(LanesTest, AFullLaneRefusesItsOwnGroupOnlyAndAThrowingJobEndsNoWorker) {
  startWorkers(1);
  ASSERT_EQ(offer("a", true, blocked("a1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a1 began"); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(offer("a", false, [] { throw std::runtime_error("boom"); }), EventLanes::Offer::Queued) << i;
  }
  EventLanes::Job refused = note("a5");
  EXPECT_EQ(lanes_.offer("a", false, EventLanes::Kind::Ordinary, refused), EventLanes::Offer::Full);
  EXPECT_TRUE(refused);
  EXPECT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Queued);
  EXPECT_EQ(offer("c", false, note("c1")), EventLanes::Offer::Inline);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Has("b1"); }));
  // a's lane ends only once its one worker has been through the three
  // throwing jobs (b1 ran before them: the lanes take turns).
  ASSERT_TRUE(Eventually([&] { return lanes_.lanes() == 0; }));
  EXPECT_EQ(offer("a", true, note("a6")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a6"); }));
}

TEST_F(LanesTest, CriticalJobsWaitOnlyForTheRunningJob) {
  startWorkers(1);
  ASSERT_EQ(offer("x", true, blocked("x1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("x1 began"); }));
  ASSERT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Queued);
  for (const char* j : {"a1", "a2", "a3"}) ASSERT_EQ(offer("a", true, note(j)), EventLanes::Offer::Queued);
  EXPECT_EQ(offer("a", false, note("a4")), EventLanes::Offer::Full);
  // Beyond the ordinary room; ahead of the lane's own waiting jobs and of
  // the lanes that waited for the worker before it.
  ASSERT_EQ(critical("a", note("n1")), EventLanes::Offer::Queued);
  ASSERT_EQ(critical("a", note("n2")), EventLanes::Offer::Queued);
  // The running lane's too: right after its running job.
  ASSERT_EQ(critical("x", note("nx")), EventLanes::Offer::Queued);
  // Without a lane a critical job is the caller's, as any other.
  EXPECT_EQ(critical("c", note("c1")), EventLanes::Offer::Inline);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Items().size() == 9; }));
  EXPECT_EQ(journal_.Items(),
            (std::vector<std::string>{"x1 began", "x1", "n1", "nx", "n2", "b1", "a1", "a2", "a3"}));
}

TEST_F(LanesTest, ALaneFullOfCriticalJobsRefusesItsGroupAtOnceAndOnlyItsGroup) {
  startWorkers(1);
  ASSERT_EQ(offer("a", true, blocked("a1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a1 began"); }));
  // n1 holds the lane open once it runs, so later jobs find it there.
  Gate n1_gate;
  ASSERT_EQ(critical("a", [&] {
              journal_.Add("n1 began");
              n1_gate.Wait();
            }),
            EventLanes::Offer::Queued);
  ASSERT_EQ(critical("a", note("n2")), EventLanes::Offer::Queued);
  // The offering thread serves other groups too: while a1 is held at the
  // gate, the third critical job must come back refused, not wait for room.
  std::atomic<bool> returned{false};
  EventLanes::Offer third = EventLanes::Offer::Queued;
  EventLanes::Job n3 = note("n3");
  std::thread offering([&] {
    third = lanes_.offer("a", false, EventLanes::Kind::Critical, n3);
    returned = true;
  });
  const bool came_back = Eventually([&] { return returned.load(); }, 10s);
  // Another group's lane takes its jobs as before.
  EXPECT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Queued);
  EXPECT_EQ(critical("b", note("nb")), EventLanes::Offer::Queued);
  const bool a1_still_running = !journal_.Has("a1");
  gate_.Open();  // lets an offer that waits go, so the test ends either way
  offering.join();
  ASSERT_TRUE(came_back) << "the offer waited for the lane's running job";
  EXPECT_TRUE(a1_still_running);
  EXPECT_EQ(third, EventLanes::Offer::Full);
  EXPECT_TRUE(n3) << "a refused job stays with the caller";
  // Room again once one of the group's critical jobs has been taken.
  ASSERT_TRUE(Eventually([&] { return journal_.Has("n1 began"); }));
  EXPECT_EQ(critical("a", note("n4")), EventLanes::Offer::Queued);
  n1_gate.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Items().size() == 7; }));
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"a1 began", "a1", "nb", "n1 began", "n2", "n4", "b1"}));
}

TEST_F(LanesTest, CloseDropsTheWaitingJobsAndEndsTheWorkers) {
  startWorkers(2);
  ASSERT_EQ(offer("a", true, blocked("a1")), EventLanes::Offer::Queued);
  ASSERT_TRUE(Eventually([&] { return journal_.Has("a1 began"); }));
  ASSERT_EQ(offer("a", false, note("a2")), EventLanes::Offer::Queued);
  ASSERT_EQ(offer("a", false, note("a3")), EventLanes::Offer::Queued);
  ASSERT_EQ(critical("a", note("n1")), EventLanes::Offer::Queued);
  ASSERT_EQ(critical("a", note("n2")), EventLanes::Offer::Queued);
  EXPECT_EQ(critical("a", note("n3")), EventLanes::Offer::Full);
  EXPECT_EQ(lanes_.close(), 4u);
  // The running lane refuses; a group without one is handled by the caller.
  EXPECT_EQ(offer("a", false, note("a4")), EventLanes::Offer::Closed);
  EXPECT_EQ(offer("b", true, note("b1")), EventLanes::Offer::Inline);
  gate_.Open();
  for (auto& t : workers_) t.join();
  workers_.clear();
  EXPECT_EQ(journal_.Items(), (std::vector<std::string>{"a1 began", "a1"}));
  EXPECT_EQ(lanes_.lanes(), 0u);
}

// ---- through the manager's intake ----

constexpr const char* kBot = "10001";
constexpr const char* kSlowGroup = "20002";
constexpr const char* kOtherGroup = "20003";

class IntakeLanesTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    for (const char* group : {kSlowGroup, kOtherGroup}) {
      addRow("group-authorizations", {{"group_id", group},
                                      {"owner_qq", "31000"},
                                      {"initialized", true},
                                      {"member_role_mapping_version", 2},
                                      {"enabled", true},
                                      {"account_group_settings", {{kBot, {{"enabled", true}}}}}});
      ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, group, "media-policy",
                                                         [](json& o) { o["qr_monitor"] = true; }));
    }
    fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
    m_->moderationState().qrDetector = [this](const base::ContextPtr&, const std::vector<std::string>& urls) {
      journal_.Add("scan " + urls.at(0));
      if (urls.at(0).find("slow") != std::string::npos) gate_.Wait();
      journal_.Add("verdict " + urls.at(0));
      return base::Result<bool>(false);
    };
    // Where each message and notice entered the group pipeline.
    m_->SetEventProbe([this](std::string_view link, const sdk::Event& ev) {
      if (link == "handleSuiteMessage") journal_.Add("pipeline " + ev.MessageID);
      if (link == "handleSuiteNotice") journal_.Add("notice " + ev.UserID);
    });
  }
  void TearDown() override {
    gate_.Open();
    CommandFixture::TearDown();
  }
  static sdk::Event message(const char* group, std::string id, const char* picture = nullptr) {
    auto b = sdk::testing::GroupMessage(kBot, group).from("33000", "member").id(std::move(id));
    if (picture == nullptr) return b.text("你好");
    return b.segment("image", json{{"url", picture}});
  }
  static sdk::Event leaves(const char* group, std::string user) {
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.NoticeType = "group_decrease";
    ev.SubType = "leave";
    ev.SelfID = kBot;
    ev.GroupID = group;
    ev.UserID = std::move(user);
    return ev;
  }

  Gate gate_;
  Journal journal_;
};

TEST_F(IntakeLanesTest, AGroupWaitingForItsPicturesHoldsOnlyItself) {
  // The shard's call returns while the picture is still being fetched.
  m_->HandleEvent(message(kSlowGroup, "a1", "http://pictures.example/slow.png"));
  ASSERT_TRUE(Eventually([&] { return journal_.Has("scan http://pictures.example/slow.png"); }));
  // The group's next event waits for the verdict...
  m_->HandleEvent(message(kSlowGroup, "a2"));
  // ...another group's events do not, nor do its own pictures.
  m_->HandleEvent(message(kOtherGroup, "b1"));
  EXPECT_TRUE(journal_.Has("pipeline b1")) << "handled at once, on the caller's thread";
  m_->HandleEvent(message(kOtherGroup, "b2", "http://pictures.example/fast.png"));
  ASSERT_TRUE(Eventually([&] { return journal_.Has("verdict http://pictures.example/fast.png"); }));
  EXPECT_FALSE(journal_.Has("pipeline a2"));

  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return journal_.Has("pipeline a2"); }));
  std::vector<std::string> slow_group;
  for (const std::string& s : journal_.Items()) {
    if (s.find("a1") != std::string::npos || s.find("a2") != std::string::npos || s.find("slow") != std::string::npos) {
      slow_group.push_back(s);
    }
  }
  EXPECT_EQ(slow_group, (std::vector<std::string>{"pipeline a1", "scan http://pictures.example/slow.png",
                                                  "verdict http://pictures.example/slow.png", "pipeline a2"}));
  // Once the lane has drained, the group's events are handled on the
  // caller's thread again. A probe that still joined the lane is let through
  // first, with a growing pause: probes sent faster than a loaded machine
  // handles them would keep the lane open themselves.
  int n = 0;
  auto pause = 1ms;
  ASSERT_TRUE(Eventually([&] {
    const std::string id = "c" + std::to_string(++n);
    m_->HandleEvent(message(kSlowGroup, id));
    if (journal_.Has("pipeline " + id)) return true;
    Eventually([&] { return journal_.Has("pipeline " + id); });
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
    return false;
  }));
}

TEST_F(IntakeLanesTest, AFullLaneDropsAndCountsMessagesOnlyAndItsNoticesGoFirst) {
  m_->HandleEvent(message(kSlowGroup, "a0", "http://pictures.example/slow.png"));
  ASSERT_TRUE(Eventually([&] { return journal_.Has("scan http://pictures.example/slow.png"); }));
  for (size_t i = 1; i <= kEventLaneCapacity; ++i) m_->HandleEvent(message(kSlowGroup, "a" + std::to_string(i)));
  EXPECT_EQ(fw_->droppedEvents.load(), 0);
  m_->HandleEvent(message(kSlowGroup, "over"));
  EXPECT_EQ(fw_->droppedEvents.load(), 1) << "counted with the client's dropped events";
  m_->HandleEvent(leaves(kSlowGroup, "33001"));
  m_->HandleEvent(leaves(kSlowGroup, "33002"));
  EXPECT_EQ(fw_->droppedEvents.load(), 1) << "a notice is never refused";

  gate_.Open();
  const std::string last = "pipeline a" + std::to_string(kEventLaneCapacity);
  ASSERT_TRUE(Eventually([&] { return journal_.Has(last); }));
  const std::vector<std::string> got = journal_.Items();
  // Right behind the picture being checked, ahead of the waiting messages.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{"pipeline a0", "scan http://pictures.example/slow.png",
                                      "verdict http://pictures.example/slow.png", "notice 33001", "notice 33002",
                                      "pipeline a1"}));
  EXPECT_EQ(got.size(), kEventLaneCapacity + 5);
  EXPECT_FALSE(journal_.Has("pipeline over"));
}

TEST_F(IntakeLanesTest, NoticesBeyondTheLaneAreItsGroupsLossWarnedOfOnceASecond) {
  m_->HandleEvent(message(kSlowGroup, "a0", "http://pictures.example/slow.png"));
  ASSERT_TRUE(Eventually([&] { return journal_.Has("scan http://pictures.example/slow.png"); }));
  for (size_t i = 0; i < kEventLaneCriticalCapacity; ++i) m_->HandleEvent(leaves(kSlowGroup, std::to_string(40000 + i)));
  const std::string warning = "群事件图片检查队列的通知已达上限";
  EXPECT_EQ(fw_->droppedEvents.load(), 0);
  EXPECT_TRUE(linesWith(warning).empty());

  // Beyond the bound each call returns at once (this thread stands for a
  // shard worker), the notice dropped and counted.
  for (int i = 0; i < 5; ++i) m_->HandleEvent(leaves(kSlowGroup, "over" + std::to_string(i)));
  EXPECT_EQ(fw_->droppedEvents.load(), 5);
  auto lines = linesWith(warning);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("group_id=20002"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dropped=1"), std::string::npos) << lines[0];
  clock_->Advance(999ms);
  m_->HandleEvent(leaves(kSlowGroup, "over5"));
  EXPECT_EQ(linesWith(warning).size(), 1u);
  // A second after the first line, the count held back goes out without a
  // further drop.
  clock_->Advance(1ms);
  lines = linesWith(warning);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("group_id=20002"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("dropped=5"), std::string::npos) << lines[1];
  m_->HandleEvent(leaves(kSlowGroup, "over6"));
  EXPECT_EQ(linesWith(warning).size(), 2u) << "held back behind that line";
  clock_->Advance(1s);
  lines = linesWith(warning);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("dropped=1"), std::string::npos) << lines[2];
  EXPECT_EQ(fw_->droppedEvents.load(), 7);

  // Another group's notice on the same thread is handled right away.
  m_->HandleEvent(leaves(kOtherGroup, "33009"));
  EXPECT_TRUE(journal_.Has("notice 33009"));

  gate_.Open();
  const std::string last = "notice " + std::to_string(40000 + kEventLaneCriticalCapacity - 1);
  ASSERT_TRUE(Eventually([&] { return journal_.Has(last); }));
  for (int i = 0; i <= 6; ++i) EXPECT_FALSE(journal_.Has("notice over" + std::to_string(i))) << i;
}

TEST_F(IntakeLanesTest, EachFloodingGroupGetsALineASecondForEachKindOfDrop) {
  for (const char* group : {kSlowGroup, kOtherGroup}) {
    const std::string picture = std::string("http://pictures.example/slow-") + group + ".png";
    m_->HandleEvent(message(group, std::string("p") + group, picture.c_str()));
    ASSERT_TRUE(Eventually([&] { return journal_.Has("scan " + picture); }));
    for (size_t i = 0; i < kEventLaneCapacity; ++i) m_->HandleEvent(message(group, group + std::to_string(i)));
    for (size_t i = 0; i < kEventLaneCriticalCapacity; ++i) {
      m_->HandleEvent(leaves(group, std::to_string(40000 + i)));
    }
  }
  ASSERT_EQ(fw_->droppedEvents.load(), 0);
  const std::string full = "群事件图片检查队列已满";
  const std::string notices = "群事件图片检查队列的通知已达上限";
  auto lines = [&](const std::string& text, const char* group) {
    std::vector<std::string> out;
    for (const std::string& line : linesWith(text)) {
      if (line.find(std::string("group_id=") + group + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  int n = 0;
  auto drop = [&](const char* group, int messages, int leaving) {
    for (int i = 0; i < messages; ++i) m_->HandleEvent(message(group, "over" + std::to_string(++n)));
    for (int i = 0; i < leaving; ++i) m_->HandleEvent(leaves(group, "over" + std::to_string(++n)));
  };

  drop(kSlowGroup, 3, 2);
  drop(kOtherGroup, 1, 0);
  // Each group's first drop of each kind has its line at once: another
  // group's flood holds none of them back.
  ASSERT_EQ(lines(full, kSlowGroup).size(), 1u);
  EXPECT_NE(lines(full, kSlowGroup)[0].find("dropped=1"), std::string::npos);
  ASSERT_EQ(lines(notices, kSlowGroup).size(), 1u);
  ASSERT_EQ(lines(full, kOtherGroup).size(), 1u);
  EXPECT_TRUE(lines(notices, kOtherGroup).empty());
  clock_->Advance(999ms);
  drop(kSlowGroup, 1, 1);
  drop(kOtherGroup, 0, 1);
  EXPECT_EQ(lines(full, kSlowGroup).size(), 1u);
  EXPECT_EQ(lines(notices, kSlowGroup).size(), 1u);
  ASSERT_EQ(lines(notices, kOtherGroup).size(), 1u) << "its first notice dropped";
  // A second on, each held-back count goes out in its own line, with its
  // own group's and kind's count.
  clock_->Advance(1ms);
  ASSERT_EQ(lines(full, kSlowGroup).size(), 2u);
  EXPECT_NE(lines(full, kSlowGroup)[1].find("dropped=3"), std::string::npos) << lines(full, kSlowGroup)[1];
  ASSERT_EQ(lines(notices, kSlowGroup).size(), 2u);
  EXPECT_NE(lines(notices, kSlowGroup)[1].find("dropped=2"), std::string::npos) << lines(notices, kSlowGroup)[1];
  EXPECT_EQ(lines(full, kOtherGroup).size(), 1u) << "nothing held back";
  drop(kSlowGroup, 1, 1);
  drop(kOtherGroup, 1, 1);
  // Its own line a second old, the other group's drop goes out at once.
  ASSERT_EQ(lines(full, kOtherGroup).size(), 2u);
  EXPECT_NE(lines(full, kOtherGroup)[1].find("dropped=1"), std::string::npos) << lines(full, kOtherGroup)[1];
  EXPECT_EQ(lines(notices, kOtherGroup).size(), 1u) << "a second after its own first line only";
  EXPECT_EQ(lines(full, kSlowGroup).size(), 2u);
  EXPECT_EQ(lines(notices, kSlowGroup).size(), 2u);
  clock_->Advance(1s);
  EXPECT_EQ(lines(full, kSlowGroup).size(), 3u);
  EXPECT_EQ(lines(notices, kSlowGroup).size(), 3u);
  EXPECT_EQ(lines(notices, kOtherGroup).size(), 2u);
  // The counts of all the lines add up to the drops.
  int logged = 0;
  for (const std::string& text : {full, notices}) {
    for (const std::string& line : linesWith(text)) {
      const size_t at = line.find("dropped=");
      ASSERT_NE(at, std::string::npos) << line;
      logged += std::stoi(line.substr(at + 8));
    }
  }
  EXPECT_EQ(logged, n);
  EXPECT_EQ(fw_->droppedEvents.load(), n) << "every drop counted";
}

}  // namespace
}  // namespace plugin::dispatch
