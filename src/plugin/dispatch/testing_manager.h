// A manager with a data store on a temporary file and a scripted framework,
// for the command family's unit tests. Header-only, for *_test.cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/testing_framework.h"

namespace plugin::testing {

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    if (!m_) return;
    EXPECT_TRUE(testing::CloseAndWait(*m_));
  }
  void start(config::Config cfg) {
    if (m_) EXPECT_TRUE(testing::CloseAndWait(*m_));
    auto log = logs_.logger(base::LogLevel::Info);
    ManagerOptions opts;
    opts.clock = clock_;
    timers_ = std::make_shared<base::TimerQueue>(clock_);
    opts.timers = timers_;
    auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, std::move(cfg), std::move(opts));
    ASSERT_TRUE(m);
    m_ = *m;
    datastore::StoreOptions so;
    so.clock = clock_;
    so.before_save = [this]() -> base::Status { return saveFails_ ? base::Status(base::Fail("磁盘已满")) : base::Ok(); };
    // A directory each: the old store still holds its own until it is let go,
    // and a store holds its whole data directory.
    auto store = datastore::Store::Open(tmp_.path() / ("data" + std::to_string(++opened_)) / "suite.json", so);
    ASSERT_TRUE(store);
    store_ = *store;
    m_->AttachSuiteStore(store_);
  }
  // Adds a row; the clock moves one second so rows have distinct times.
  void addRow(std::string_view collection, nlohmann::json values) {
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store_->UpsertItem(collection, "", values));
  }
  void addCommand(std::string canonical, std::string trigger, nlohmann::json extra = nlohmann::json::object()) {
    extra["original_command"] = std::move(canonical);
    extra["custom_command"] = std::move(trigger);
    addRow("command-customization", std::move(extra));
  }
  std::vector<std::string> linesWith(std::string_view needle) { return logs_.linesWith(needle); }

  std::shared_ptr<base::TimerQueue> timers_;  // the manager's, on clock_
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  std::shared_ptr<ScriptedFramework> fw_ = std::make_shared<ScriptedFramework>();
  base::testing::TempDir tmp_;
  std::shared_ptr<Manager> m_;
  std::shared_ptr<datastore::Store> store_;
  int opened_ = 0;
  std::atomic<bool> saveFails_{false};  // every later save fails with "磁盘已满"
  base::testing::LogCapture logs_;
};

}  // namespace plugin::testing
