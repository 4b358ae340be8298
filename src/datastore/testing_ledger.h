// Fixture for the ledger tests: a store on a fake clock whose saves and id
// draws can be made to fail, and readers of the data file as saved.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore::testing {

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions o = failingSaves(fail_saves_);
    o.clock = clock_;
    o.log = log_;
    auto fail_ids = fail_ids_;
    o.random_id = [fail_ids]() -> base::Result<std::string> {
      if (*fail_ids) return base::Fail("随机数不可用");
      return base::NewRandomID();
    };
    store_ = mustOpen(path(), std::move(o));
    ASSERT_TRUE(store_);
  }

  fs::path path() const { return dir_.path() / "suite.json"; }

  // Adds a row through the generic operation (numbers come back as doubles,
  // as they do from the file).
  Item seed(const std::string& collection, const json& values) {
    auto row = store_->UpsertItem(collection, "", values);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : Item{};
  }

  // A collection's rows as the data file holds them, in stored order.
  json saved(const std::string& collection) const {
    json doc = fileJSON(path());
    const json& items = doc["items"];
    if (!items.contains(collection) || items[collection].is_null()) return json::array();
    return items[collection];
  }

  // The values of a collection's rows in stored order.
  json savedValues(const std::string& collection) const {
    json out = json::array();
    for (const auto& row : saved(collection)) out.push_back(row["values"]);
    return out;
  }

  std::string lastAction() const {
    auto logs = store_->Logs(1);
    return logs.empty() ? std::string() : logs[0].action;
  }

  static std::string message(const base::Status& st) { return st ? std::string("ok") : st.error().message(); }
  template <class T>
  static std::string message(const base::Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
  }

  TempDir dir_;
  std::shared_ptr<std::atomic<bool>> fail_saves_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> fail_ids_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  std::shared_ptr<std::string> log_lines_ = std::make_shared<std::string>();
  base::LoggerPtr log_ = std::make_shared<base::Logger>(
      base::LogLevel::Debug, [lines = log_lines_](std::string_view line) { lines->append(line); });
  std::shared_ptr<Store> store_;
};

}  // namespace datastore::testing
