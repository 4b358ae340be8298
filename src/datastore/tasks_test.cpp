// Task rows: deletion in a scope, bulk deletion and the run history.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "datastore/values.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

class TasksTest : public StoreFixture {
 protected:
  // The empty id makes the store draw one, which tests read from the returned row.
  Item add(const char* collection, json values) {
    auto row = store_->UpsertItem(collection, "", values);
    EXPECT_TRUE(row);
    return *row;
  }

  bool exists(const char* collection, const std::string& id) { return store_->Item(collection, id).has_value(); }
};

// The refusals run first, while all the rows still exist, so each fails for its own reason; the
// three permitted deletions follow.
TEST_F(TasksTest, DeleteForScope) {
  Item open = add("scheduled", json::object());                          // no bot, no groups
  // The padding is deliberate: the scope check must still match this row to bot "10001" and group
  // "300".
  Item two = add("interval", json{{"self_id", " 10001 "}, {"groups", {"200", " 300 "}}});
  Item other_bot = add("scheduled", json{{"self_id", "10002"}, {"groups", {"300"}}});
  // Groups given as one text instead of a list; "300" is not among them.
  Item other_group = add("scheduled", json{{"self_id", "10001"}, {"groups", "400,500"}});
  // Without a bot, any bot may delete the row, but the group still counts: "301" is refused below
  // and "300" accepted.
  Item no_bot = add("interval", json{{"groups", {"300"}}});
  Item elsewhere = add("menu-management", json::object());

  const struct {
    std::string id, bot, group;
  } refused[] = {
      {other_bot.id, "10001", "300"},
      {other_group.id, "10001", "300"},
      {no_bot.id, "10001", "301"},
      {elsewhere.id, "10001", "300"},
      {"missing", "10001", "300"},
      {open.id, "10001", " "},  // blank group, even for a task without groups
      {open.id, "", "300"},
      {" ", "10001", "300"},
  };
  // Taken after the rows were added, so an equal value later shows that no refusal committed
  // anything.
  const uint64_t rev = store_->Revision();
  for (const auto& c : refused) {
    auto st = store_->DeleteTaskItemForScope(c.id, c.bot, c.group);
    ASSERT_FALSE(st) << c.id << " " << c.bot << " " << c.group;
    EXPECT_EQ(st.error().message(), "当前账号和群没有该任务");
  }
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_TRUE(exists("scheduled", other_bot.id));
  EXPECT_TRUE(exists("scheduled", other_group.id));

  // The leading space checks that the id is trimmed. The row names no bot and no groups, so an
  // arbitrary pair is in scope.
  ASSERT_TRUE(store_->DeleteTaskItemForScope(" " + open.id, "999", "888"));
  ASSERT_TRUE(store_->DeleteTaskItemForScope(two.id, "10001", "300"));
  ASSERT_TRUE(store_->DeleteTaskItemForScope(no_bot.id, "10009", "300"));
  EXPECT_FALSE(exists("scheduled", open.id));
  EXPECT_FALSE(exists("interval", two.id));
  EXPECT_FALSE(exists("interval", no_bot.id));
  // Logs come newest first: entry 0 is the deletion of no_bot, entry 1 that of two.
  auto log = store_->Logs(2)[1];
  EXPECT_EQ(log.action, "删除定时任务");
  EXPECT_EQ(log.module, "interval");
  EXPECT_EQ(*log.detail, (json{{"id", two.id}, {"self_id", "10001"}, {"group_id", "300"}}));
  // Left over are other_bot and other_group, which were only ever refused.
  EXPECT_EQ(store_->Items("scheduled").size(), 2u);
}

// Covers an empty matcher, one that matches nothing and one that hits both task lists.
TEST_F(TasksTest, DeleteTaskItemsAcrossBothCollections) {
  EXPECT_EQ(store_->DeleteTaskItems(nullptr).error().message(), "match 不能为空");
  add("scheduled", json{{"g", "1"}});
  add("scheduled", json{{"g", "2"}});
  add("interval", json{{"g", "1"}});
  // Would match by its value too, but lies outside the two task collections and so must survive.
  add("other", json{{"g", "1"}});
  const uint64_t rev = store_->Revision();
  EXPECT_EQ(*store_->DeleteTaskItems([](const Item&) { return false; }), 0);
  // A call that removes nothing must not commit.
  EXPECT_EQ(store_->Revision(), rev);

  // Hits one "scheduled" and one "interval" row, hence the count of 2.
  auto n = store_->DeleteTaskItems([](const Item& r) { return storeString(storeField(r.Values(), "g")) == "1"; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store_->Items("scheduled").size(), 1u);
  EXPECT_TRUE(store_->Items("interval").empty());
  EXPECT_EQ(store_->Items("other").size(), 1u);
  auto log = store_->Logs(1)[0];
  EXPECT_EQ(log.action, "清理定时任务");
  EXPECT_EQ(log.module, "scheduled");
  EXPECT_EQ(*log.detail, (json{{"count", 2}}));
  // Both lists and the log entry go into a single commit, so the revision rises by one, not by
  // two.
  EXPECT_EQ(store_->Revision(), rev + 1);
}

// Starts one row below the limit: the first recording fills it to 500 without loss, the second
// must push out the oldest.
TEST(TasksHistoryTest, KeepsTheNewest500) {
  TempDir dir;
  const fs::path path = dir.path() / "suite.json";
  json rows = json::array();
  for (int i = 0; i < 499; ++i) {
    rows.push_back({{"id", std::to_string(i)},
                    {"module", "task-executions"},
                    {"values", {{"task_id", std::to_string(i)}}},
                    {"created_at", "2026-01-01T00:00:00Z"}});
  }
  // Written before the store is opened, since the rows are to be loaded from the file.
  writeText(path, json{{"items", {{"task-executions", rows}}}}.dump());
  auto store = mustOpen(path);
  ASSERT_TRUE(store->RecordTaskExecution(json{{"task_id", "499"}, {"attempted", 1}}));
  EXPECT_EQ(store->Items("task-executions").size(), 500u);
  ASSERT_TRUE(store->RecordTaskExecution(json{{"task_id", "500"}, {"attempted", 1}}));
  auto got = store->Items("task-executions");
  ASSERT_EQ(got.size(), 500u);
  // Items answers newest first, the reverse of the stored order checked at the end.
  EXPECT_EQ(got.front().Values()["task_id"], "500");
  EXPECT_EQ(got.front().module, "task-executions");
  // A new row takes a single reading of the clock for both times.
  EXPECT_EQ(got.front().created_at, got.front().updated_at);
  EXPECT_EQ(store->Counts().logs, 0);  // no audit entries
  // Stored order is the order of recording; the oldest went.
  auto file = fileJSON(path)["items"]["task-executions"];
  // Row "0" was dropped, so each index now holds the task id one higher: 0 holds "1" and 499 holds
  // "500".
  EXPECT_EQ(file[0]["values"]["task_id"], "1");
  EXPECT_EQ(file[498]["values"]["task_id"], "499");
  EXPECT_EQ(file[499]["values"]["task_id"], "500");
}

// With saves failing, every kind of write in tasks.cpp must report the error and leave rows, log
// and revision untouched.
TEST_F(TasksTest, FailuresChangeNothing) {
  Item a = add("scheduled", json{{"self_id", "1"}, {"groups", {"2"}}});
  add("interval", json::object());
  ASSERT_TRUE(store_->RecordTaskExecution(json{{"task_id", "x"}}));
  const uint64_t rev = store_->Revision();
  // Counted after the setup, whose own writes may have logged; only a change from here on matters.
  const auto logs = store_->Logs(500).size();
  *fail_ = true;
  EXPECT_FALSE(store_->RecordTaskExecution(json{{"task_id", "y"}}));
  // Matches every task row, so the call gets as far as the commit and fails there.
  EXPECT_FALSE(store_->DeleteTaskItems([](const Item&) { return true; }));
  EXPECT_FALSE(store_->DeleteTaskItemForScope(a.id, "1", "2"));
  *fail_ = false;
  EXPECT_EQ(store_->Items("task-executions").size(), 1u);
  EXPECT_EQ(store_->Items("scheduled").size(), 1u);
  EXPECT_EQ(store_->Items("interval").size(), 1u);
  EXPECT_EQ(store_->Logs(500).size(), logs);
  EXPECT_EQ(store_->Revision(), rev);
}

TEST(TasksRandomTest, FailedIDDrawChangesNothing) {
  TempDir dir;
  // Shared with the lambda, which is moved into the store, so the test can still switch it after
  // opening.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  StoreOptions o;
  o.random_id = [broken]() -> base::Result<std::string> {
    if (*broken) return base::Fail("随机数不可用");
    return base::NewRandomID();
  };
  auto store = mustOpen(dir.path() / "suite.json", std::move(o));
  *broken = true;
  auto st = store->RecordTaskExecution(json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "随机数不可用");
  // An empty id needs a draw as well, so the generic operation fails the same way.
  EXPECT_FALSE(store->UpsertItem("x", "", json::object()));
  EXPECT_EQ(store->Counts().items, 0);
  // A freshly created store stands at revision 1, so neither failed call committed.
  EXPECT_EQ(store->Revision(), 1u);
}

}  // namespace
}  // namespace datastore
