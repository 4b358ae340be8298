// The scheduler's scans and jobs on a fake clock and a real data file.
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/testing_support.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/scheduled/tasks.h"
#include "sdk/client.h"

namespace plugin::scheduled {
namespace {

using base::testing::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";

// A local time on 2027-01-16, the day after the fixture's clock starts.
base::SystemTime localAt(int hour, int minute, int second, int ms = 0) {
  std::tm tm{};
  tm.tm_year = 127;
  tm.tm_mon = 0;
  tm.tm_mday = 16;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return base::FromUnixSeconds(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

class SchedulerTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The loop scans only while connected: the tests below call the scans
    // themselves, at the tick times they choose.
    fw_->connected = false;
    fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
    manageGroup(kGroup);
    // The loop arms its tick on its own thread: counted timers and tick
    // times only hold still once it has.
    ASSERT_TRUE(Eventually([&] { return timers_->Pending() > 0; }));
  }
  void manageGroup(const std::string& group) {
    addRow("group-authorizations", {{"group_id", group},
                                    {"enabled", true},
                                    {"initialized", true},
                                    {"account_group_settings", {{kBot, {{"enabled", true}}}}}});
  }
  std::string addTask(std::string_view collection, json values) {
    json row = {{"self_id", kBot}, {"groups", {kGroup}}, {"enabled", true}};
    row.update(values);
    clock_->Advance(1ms);
    auto item = store_->UpsertItem(collection, "", row);
    EXPECT_TRUE(item);
    return item ? item->id : "";
  }
  json status(std::string_view kind, const std::string& id) {
    return store_->Settings("task-run/" + std::string(kind) + "/" + id);
  }
  // Waits until the job of this slot has written its outcome.
  json finished(std::string_view kind, const std::string& id, std::string_view slot_key, const std::string& slot) {
    json st;
    EXPECT_TRUE(Eventually([&] {
      st = status(kind, id);
      return st.value(std::string(slot_key), "") == slot && st.value("last_status", "") != "running";
    })) << st.dump();
    idle();
    return st;
  }
  // Waits until no job is queued or running (its key released).
  void idle() {
    EXPECT_TRUE(Eventually([&] {
      json status = m_->WebStatus();
      return status["overview"]["stability"].value("task_running", int64_t{-1}) == 0;
    }));
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      std::string text;
      for (const auto& seg : c.params.value("message", json::array())) text += seg["data"].value("text", "");
      out.push_back(text);
    }
    return out;
  }
  std::vector<json> executions() {
    std::vector<json> out;
    for (const auto& item : store_->Items("task-executions")) out.push_back(item.Values());
    return out;
  }
};

TEST_F(SchedulerTest, DailySlotRunsOncePerMinuteAndSurvivesARestart) {
  clock_->Set(localAt(8, 0, 0));
  const std::string id = addTask("scheduled", {{"name", " 08:16 "},
                                               {"task_type", "scheduled"},
                                               {"schedule", "8:16;20时30分,,24:00;8.16"},
                                               {"content", "早上好"}});
  const std::string minute = minuteText(localAt(8, 16, 0));
  EXPECT_EQ(minute, "2027-01-16 08:16");
  // Every tick of the minute: the first runs the slot, the others find it
  // held by the pool or already attempted.
  const base::SystemTime first = localAt(8, 16, 3);
  runScheduled(*m_, first);
  for (int s : {18, 33}) runScheduled(*m_, localAt(8, 16, s));
  json st = finished("scheduled", id, "attempted_slot", minute);
  runScheduled(*m_, localAt(8, 16, 48));
  EXPECT_EQ(st, json({{"attempted_slot", minute}, {"last_status", "success"}, {"last_error", ""},
                      {"date_minute", minute}}));
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"早上好"});
  auto rows = executions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["task_id"], id);
  EXPECT_EQ(rows[0]["task_kind"], "scheduled");
  EXPECT_EQ(rows[0]["task_name"], " 08:16 ");  // stored untrimmed
  EXPECT_EQ(rows[0]["self_id"], kBot);
  EXPECT_EQ(rows[0]["groups"], json({kGroup}));
  EXPECT_EQ(rows[0]["targets"], json({{{"self_id", kBot}, {"group_id", kGroup}}}));
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["attempted"], 1);
  EXPECT_EQ(rows[0]["succeeded"], 1);
  EXPECT_EQ(rows[0]["failed"], 0);
  EXPECT_EQ(rows[0]["attempts"], 1);
  EXPECT_EQ(rows[0]["last_error"], "");
  EXPECT_EQ(rows[0]["executed_at"], instantText(first));  // the tick, not the run

  // A new manager on the reopened file within the minute sends nothing.
  const auto path = store_->Path();
  EXPECT_TRUE(plugin::testing::CloseAndWait(*m_));
  m_.reset();
  store_.reset();
  ManagerOptions opts;
  opts.clock = clock_;
  opts.timers = std::make_shared<base::TimerQueue>(clock_);
  m_ = *Manager::NewManager(std::static_pointer_cast<Framework>(fw_), nullptr, {}, std::move(opts));
  datastore::StoreOptions so;
  so.clock = clock_;
  store_ = *datastore::Store::Open(path, so);
  m_->AttachSuiteStore(store_);
  runScheduled(*m_, localAt(8, 16, 55));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 1u);
  EXPECT_EQ(status("scheduled", id), st);

  // The second clock time of the row runs too; the broken pieces never match.
  runScheduled(*m_, localAt(20, 30, 1));
  finished("scheduled", id, "attempted_slot", minuteText(localAt(20, 30, 0)));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 2u);
}

TEST_F(SchedulerTest, AStoppedProgramLosesItsSlotAndAFailedRunIsNotRepeated) {
  clock_->Set(localAt(7, 0, 0));
  const std::string id = addTask("scheduled", {{"name", "x"}, {"schedule", "08:16"}, {"content", "早上好"}});
  // Ticks at 07:59 and then 08:20: nothing catches up.
  runScheduled(*m_, localAt(7, 59, 45));
  runScheduled(*m_, localAt(8, 20, 0));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
  EXPECT_EQ(status("scheduled", id), json::object());

  // The framework refuses: one call, "failed", and the minute is over.
  fw_->Refuse("send_group_msg", "group muted");
  const std::string minute = minuteText(localAt(8, 16, 0));
  runScheduled(*m_, localAt(8, 16, 0));
  json st = finished("scheduled", id, "attempted_slot", minute);
  EXPECT_EQ(st["last_status"], "failed");
  EXPECT_EQ(st.contains("date_minute"), false);
  EXPECT_NE(st["last_error"].get<std::string>().find("QQ 10001 群 20002："), std::string::npos);
  runScheduled(*m_, localAt(8, 16, 15));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 1u);
  EXPECT_EQ(linesWith("群发任务失败").size(), 1u);
}

TEST_F(SchedulerTest, IntervalsRunByTheTickOfTheirLastAttempt) {
  clock_->Set(localAt(9, 0, 0));
  std::map<std::string, std::string> ids;
  for (const auto& [n, seconds] : std::vector<std::pair<std::string, json>>{
           {"i14", 14}, {"i15", 15}, {"i60", "60"}, {"iNaN", "NaN"}, {"iText", "abc"}, {"iHuge", 1e300}}) {
    ids[n] =
        addTask("interval", {{"name", n}, {"task_type", "interval"}, {"interval_seconds", seconds}, {"content", n}});
  }
  auto count = [&](const std::string& text) {
    auto all = sentTexts();
    return std::count(all.begin(), all.end(), text);
  };
  auto tick = [&](base::SystemTime t, std::vector<std::string> due) {
    runInterval(*m_, t);
    for (const auto& n : due) finished("interval", ids[n], "last_attempt", instantText(t));
    idle();
  };
  const base::SystemTime t0 = localAt(9, 0, 15);
  tick(t0, {"i15", "i60"});  // new tasks run at the first tick
  EXPECT_EQ(status("interval", ids["i15"])["last"], instantText(t0));
  tick(t0 + 14s, {});
  tick(t0 + 15s, {"i15"});
  tick(t0 + 29s, {});
  tick(t0 + 59s, {"i15"});
  tick(t0 + 60s, {"i60"});  // sixty seconds after its last attempt
  EXPECT_EQ(count("i15"), 3);
  EXPECT_EQ(count("i60"), 2);
  for (const char* never : {"i14", "iNaN", "iText", "iHuge"}) {
    EXPECT_EQ(count(never), 0) << never;
    EXPECT_EQ(status("interval", ids[never]), json::object()) << never;
  }
  // A tick before the last attempt skips as well.
  tick(t0 - 30s, {});
  EXPECT_EQ(count("i15"), 3);
}

TEST_F(SchedulerTest, MuteMarkersEmptyContentAndUnusableRows) {
  clock_->Set(localAt(10, 0, 0));
  const std::string mute = addTask("scheduled", {{"name", "m"}, {"schedule", "10:05"}, {"content", " [全体禁言] "}});
  const std::string empty = addTask("scheduled", {{"name", "e"}, {"schedule", "10:05"}, {"content", "  "}});
  const std::string foreign =
      addTask("scheduled", {{"name", "f"}, {"schedule", "10:05"}, {"content", "x"}, {"groups", {"30003"}}});
  const std::string legacy =
      addTask("scheduled", {{"name", "l"}, {"schedule", "10:05"}, {"content", "x"}, {"self_id", ""}});
  const std::string minute = minuteText(localAt(10, 5, 0));
  runScheduled(*m_, localAt(10, 5, 0));
  json st = finished("scheduled", mute, "attempted_slot", minute);
  EXPECT_EQ(st["last_status"], "success");
  ASSERT_EQ(fw_->CallCount("set_group_mute_all"), 1u);
  for (const auto& c : fw_->Calls()) {
    if (c.action == "set_group_mute_all") {
      EXPECT_EQ(c.params["mute"], true);
    }
  }
  json e = finished("scheduled", empty, "attempted_slot", minute);
  EXPECT_EQ(e["last_status"], "failed");
  EXPECT_EQ(e["last_error"], "发送内容为空");
  json f = finished("scheduled", foreign, "attempted_slot", minute);
  EXPECT_EQ(f["last_error"], "没有符合条件的目标群");
  // The row without a bot is dropped by the job's first check, without status.
  EXPECT_TRUE(Eventually([&] { return !linesWith("定时任务排队期间已删除、停用或修改，已取消执行").empty(); }));
  idle();
  EXPECT_EQ(status("scheduled", legacy), json::object());
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
  EXPECT_EQ(executions().size(), 3u);
}

TEST_F(SchedulerTest, ARowEditedWhileQueuedIsNotRun) {
  clock_->Set(localAt(11, 0, 0));
  const std::string id = addTask("scheduled", {{"name", "q"}, {"schedule", "11:30"}, {"content", "旧内容"}});
  // Hold every worker so the job waits in the queue.
  auto release = std::make_shared<base::Event>();
  std::atomic<int> held{0};
  for (int i = 0; i < kRuntimeTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("hold/" + std::to_string(i), "hold", [release, &held] {
      ++held;
      release->WaitFor(60s);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return held.load() == kRuntimeTaskWorkers; }));
  runScheduled(*m_, localAt(11, 30, 0));
  json edited = store_->Item("scheduled", id)->Values();
  edited["content"] = "新内容";
  ASSERT_TRUE(store_->UpsertItem("scheduled", id, edited));
  release->Set();
  EXPECT_TRUE(Eventually([&] { return !linesWith("定时任务排队期间已删除、停用或修改，已取消执行").empty(); }));
  EXPECT_EQ(status("scheduled", id), json::object());
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
}

TEST_F(SchedulerTest, TheLoopTicksEveryFifteenSecondsWhileConnected) {
  // A manager started at 12:14:50 ticks at 12:15:05 (or :06, when its loop
  // arms the tick after the row below moved the clock), then every 15 s.
  clock_->Set(localAt(12, 14, 50));
  start({});
  ASSERT_TRUE(Eventually([&] { return timers_->Pending() > 0; }));
  manageGroup(kGroup);
  const std::string id = addTask("scheduled", {{"name", "loop"}, {"schedule", "12:15"}, {"content", "午安"}});
  // Moves the clock by one interval, which fires exactly one tick, and waits
  // until the loop has taken it: the loop asks whether the framework is
  // connected once per tick, before anything else.
  auto tick = [&] {
    const int asked = fw_->connectedChecks.load();
    clock_->Advance(15s);
    ASSERT_TRUE(Eventually([&] { return fw_->connectedChecks.load() > asked; }));
  };
  // Disconnected: the four ticks of 12:15 reach the loop and do nothing. The
  // loop takes the tick after them (12:16:05) only once it is done with
  // them, and the jobs a scan offered have run once the workers are idle.
  for (int i = 0; i < 5; ++i) tick();
  idle();
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
  // Connected again: the 12:16 task runs at the next tick of its minute.
  json row = store_->Item("scheduled", id)->Values();
  row["schedule"] = "12:16";
  ASSERT_TRUE(store_->UpsertItem("scheduled", id, row));
  fw_->connected = true;
  tick();
  EXPECT_TRUE(fw_->WaitCalls("send_group_msg", 1));
  finished("scheduled", id, "attempted_slot", minuteText(localAt(12, 16, 0)));
  // The other ticks of 12:16 send nothing more; the tick of 12:17 closes
  // them as above.
  for (int i = 0; i < 3; ++i) tick();
  idle();
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 1u);
}

// ---- execution: the retry rule ----

class ExecutionTest : public SchedulerTest {
 protected:
  // Runs the task on another thread and moves the fake clock in 10 ms steps
  // until it ends, each step only once the task waits on the clock, so a
  // slow machine cannot move time on while the task is still working;
  // returns the fake times of the framework's calls.
  std::pair<TaskExecutionResult, std::vector<base::SystemTime>> runStepping(const json& task,
                                                                           const std::string& action) {
    std::mutex mu;
    std::vector<base::SystemTime> at;
    size_t timers_at_call = 0;  // the manager's pending timers as the last call came
    auto answer = answer_;
    fw_->Script(action, [&, answer](const base::ContextPtr& ctx, const json& p) -> base::Result<json> {
      {
        std::lock_guard lk(mu);
        at.push_back(clock_->Now());
        timers_at_call = timers_->Pending();
      }
      return answer(ctx, p);
    });
    std::atomic<bool> done{false};
    TaskExecutionResult result;
    std::thread runner([&] {
      result = runScheduledTask(*m_, task);
      done = true;
    });
    // The task waits on the clock once it has called and set one timer more
    // than it found: only then does time move, so a slow machine cannot move
    // it on while the task still works.
    auto waiting = [&] {
      std::lock_guard lk(mu);
      return !at.empty() && timers_->Pending() > timers_at_call;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      const auto step_limit = std::chrono::steady_clock::now() + 2s;
      while (!done && !waiting() && std::chrono::steady_clock::now() < step_limit) {
        std::this_thread::sleep_for(100us);
      }
      if (!done) clock_->Advance(10ms);
    }
    if (!done) ADD_FAILURE() << "the task did not end";
    while (!done) {
      clock_->Advance(1min);
      std::this_thread::sleep_for(10ms);
    }
    runner.join();
    std::lock_guard lk(mu);
    return {result, at};
  }
  json task(std::string content) {
    return {{"self_id", kBot}, {"groups", {kGroup}}, {"content", std::move(content)}};
  }
  std::function<base::Result<json>(const base::ContextPtr&, const json&)> answer_;
};

TEST_F(ExecutionTest, AnUnsentMessageIsRetriedAfter250ThenAfter500Milliseconds) {
  int calls = 0;
  answer_ = [&](const base::ContextPtr&, const json&) -> base::Result<json> {
    if (++calls < 3) return base::Fail(sdk::NotSentError::Mark(base::Error("SDK 未连接", base::ErrorKind::Unavailable)));
    return json{{"msg_seq", 1}, {"msg_random", 2}};
  };
  auto [r, at] = runStepping(task("hi"), "send_group_msg");
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 250ms);
  EXPECT_LT(at[1] - at[0], 300ms);
  EXPECT_GE(at[2] - at[1], 500ms);
  EXPECT_LT(at[2] - at[1], 550ms);
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_TRUE(r.Errors.empty());
}

TEST_F(ExecutionTest, ASendThatMayHaveBeenWrittenIsNeverResent) {
  for (auto err : {base::Error("调用 SDK action send_group_msg: context deadline exceeded",
                               base::ErrorKind::DeadlineExceeded),
                   base::Error("调用 SDK action send_group_msg: connection closed before action result",
                               base::ErrorKind::Unavailable)}) {
    answer_ = [err](const base::ContextPtr&, const json&) -> base::Result<json> { return base::Fail(err); };
    size_t before = fw_->CallCount("send_group_msg");
    auto [r, at] = runStepping(task("hi"), "send_group_msg");
    EXPECT_EQ(fw_->CallCount("send_group_msg"), before + 1);
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_EQ(r.Failed, 1);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0], "QQ 10001 群 20002：" + err.message());
  }
}

TEST_F(ExecutionTest, TheWholeGroupMuteKeepsThreeTries) {
  answer_ = [](const base::ContextPtr&, const json&) -> base::Result<json> {
    return base::Fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded));
  };
  auto [r, at] = runStepping(task("[全体解禁]"), "set_group_mute_all");
  EXPECT_EQ(at.size(), 3u);
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Status(), "failed");
  EXPECT_EQ(linesWith("定时全体禁言失败").size(), 1u);
}

TEST_F(ExecutionTest, ScopeAndTenantRefusals) {
  auto err = [&](json t) {
    auto r = runScheduledTask(*m_, t);
    EXPECT_EQ(r.Failed, 1);
    EXPECT_EQ(r.Attempted, 0);
    return r.Errors.size() == 1 ? r.Errors[0] : std::string("?");
  };
  const std::string tail = "；已安全隔离，请清理后在目标群重新创建";
  EXPECT_EQ(err({{"groups", {"1", "2"}}, {"content", "x"}}), "旧任务未指定机器人账号和唯一目标群" + tail);
  EXPECT_EQ(err({{"self_id", kBot}, {"groups", {kGroup}}, {"scope_status", "quarantined"}, {"content", "x"}}),
            "旧任务未指定可执行的账号和群范围" + tail);
  EXPECT_EQ(err({{"self_id", kBot}, {"groups", {"99999"}}, {"content", "x"}}), "没有符合条件的目标群");
  config::Config cfg;
  cfg.BotUINs = {"555"};
  start(cfg);
  EXPECT_EQ(err(task("x")), "当前租户无权使用任务中指定的机器人账号");
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
}

TEST_F(ExecutionTest, ASilentGroupCountsAsReached) {
  json record = store_->Items("group-authorizations")[0].Values();
  record["account_group_settings"][kBot]["modules"] = {{"behavior", {{"silent", true}}}};
  ASSERT_TRUE(store_->UpsertItem("group-authorizations", store_->Items("group-authorizations")[0].id, record));
  auto r = runScheduledTask(*m_, task("hi"));
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
}

}  // namespace
}  // namespace plugin::scheduled
