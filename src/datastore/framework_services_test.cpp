// Framework service rows: the current service and its status.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Rows are added with an empty id, so the store assigns one; the tests take it from the returned
// Item.
class ServicesTest : public StoreFixture {
 protected:
  Item add(json values) {
    auto row = store_->UpsertItem("services", "", values);
    EXPECT_TRUE(row);
    return *row;
  }

  // The library's value() throws if "current" is present but not a boolean, so this may be called
  // only when each row has a boolean there or none at all.
  std::vector<std::string> currentIDs() {
    std::vector<std::string> out;
    for (const auto& r : store_->Items("services")) {
      if (r.Values().value("current", false) == true) out.push_back(r.id);
    }
    return out;
  }
};

// The rows with "true" and 1 come first, so a looser check would pick one of them instead of
// finding no current service.
TEST_F(ServicesTest, CurrentServiceIsTheFirstBooleanTrue) {
  EXPECT_FALSE(store_->CurrentService());
  add(json{{"name", "text"}, {"current", "true"}});
  add(json{{"name", "number"}, {"current", 1}});
  EXPECT_FALSE(store_->CurrentService());
  Item a = add(json{{"name", "a"}, {"current", true}});
  Item b = add(json{{"name", "b"}, {"current", true}});
  auto cur = store_->CurrentService();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->id, a.id);

  // The switch rewrites "current" in every row, turning the text and the number into false. Only
  // after that can currentIDs read them all.
  ASSERT_TRUE(store_->SetCurrentService(b.id));
  EXPECT_EQ(currentIDs(), std::vector<std::string>{b.id});
  EXPECT_EQ(store_->CurrentService()->id, b.id);
}

// Choosing the current service again is not a no-op: the old status and error give way to a fresh
// connecting state.
TEST_F(ServicesTest, SetCurrentServiceMarksConnecting) {
  Item a = add(json{{"name", "a"}, {"current", true}, {"status", "异常"}, {"last_error", "boom"}});
  Item b = add(json{{"name", "b"}, {"current", false}});
  // Moving the clock makes the new updated_at differ from the old one by a known 30 seconds.
  clock_->Advance(std::chrono::seconds(30));
  const uint64_t rev = store_->Revision();
  ASSERT_TRUE(store_->SetCurrentService(a.id));  // already current: marked again
  auto row = store_->Item("services", a.id);
  EXPECT_EQ(row->Values()["status"], "连接中");
  EXPECT_EQ(row->Values()["last_error"], "");
  EXPECT_EQ(row->Values()["current"], true);
  EXPECT_EQ(row->updated_at - a.updated_at, std::chrono::seconds(30));
  EXPECT_EQ(store_->Item("services", b.id)->updated_at, b.updated_at);
  EXPECT_EQ(store_->Item("services", b.id)->Values()["current"], false);
  auto log = store_->Logs(1)[0];
  EXPECT_EQ(log.action, "切换框架服务");
  EXPECT_EQ(log.module, "services");
  EXPECT_EQ(*log.detail, (json{{"id", a.id}}));
  // Both rows and the log entry are saved in one commit, so the revision rises by one.
  EXPECT_EQ(store_->Revision(), rev + 1);
  // The row handed out before keeps its values.
  EXPECT_EQ(a.Values()["status"], "异常");
}

// The id with a leading blank shows that ids are not trimmed. Both calls fail before any commit,
// so the revision stays the same.
TEST_F(ServicesTest, UnknownIDChangesNothing) {
  Item a = add(json{{"current", true}});
  const uint64_t rev = store_->Revision();
  for (const std::string& id : {std::string("nope"), " " + a.id}) {
    auto st = store_->SetCurrentService(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "服务不存在");
    st = store_->UpdateServiceStatus(id, "正常", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "服务不存在");
  }
  EXPECT_EQ(currentIDs(), std::vector<std::string>{a.id});
  EXPECT_EQ(store_->Revision(), rev);
}

// A status update touches only status, last_error and updated_at of its row; the current mark
// stays where it was, even when another service is updated.
TEST_F(ServicesTest, UpdateServiceStatus) {
  Item a = add(json{{"current", true}, {"last_error", "old"}});
  Item b = add(json{{"current", false}});
  const size_t logs = store_->Logs(500).size();
  clock_->Advance(std::chrono::seconds(3));
  ASSERT_TRUE(store_->UpdateServiceStatus(b.id, "异常", "dial: refused"));
  ASSERT_TRUE(store_->UpdateServiceStatus(a.id, "正常", ""));
  auto row = store_->Item("services", a.id);
  EXPECT_EQ(row->Values()["status"], "正常");
  EXPECT_EQ(row->Values()["last_error"], "");
  EXPECT_EQ(row->updated_at - a.updated_at, std::chrono::seconds(3));
  EXPECT_EQ(store_->Item("services", b.id)->Values()["last_error"], "dial: refused");
  EXPECT_EQ(currentIDs(), std::vector<std::string>{a.id});
  EXPECT_EQ(store_->Logs(500).size(), logs);  // no audit entry
}

// With saves failing, both calls must leave no trace in memory: the values, times and log size are
// those from before. Otherwise readers would see a state that was never stored.
TEST_F(ServicesTest, FailedSavesPutTheRowsBack) {
  Item a = add(json{{"current", true}, {"status", "正常"}});
  Item b = add(json{{"current", false}});
  const auto before = store_->Items("services");
  const auto logs = store_->Logs(500).size();
  *fail_ = true;
  EXPECT_FALSE(store_->SetCurrentService(b.id));
  EXPECT_FALSE(store_->UpdateServiceStatus(a.id, "异常", "x"));
  *fail_ = false;
  auto after = store_->Items("services");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Values(), before[i].Values());
    EXPECT_EQ(after[i].updated_at, before[i].updated_at);
  }
  EXPECT_EQ(store_->Logs(500).size(), logs);
}

}  // namespace
}  // namespace datastore
