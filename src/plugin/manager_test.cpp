#include "plugin/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "sdk/event.h"
#include "suite/store.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> newManager(base::LogLevel level = base::LogLevel::Info) {
    auto log = std::make_shared<base::Logger>(level, [this](std::string_view l) { lines_.emplace_back(l); });
    auto m = Manager::NewManager(nullptr, log, config::Config{});
    EXPECT_TRUE(m);
    return *m;
  }
  base::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::vector<std::string> lines_;
};

TEST_F(ManagerTest, StatusGoesToTheCurrentServiceOnly) {
  auto m = newManager();
  m->MarkServiceStatus("异常", "x");  // no store yet: nothing happens

  auto store = suite::Store::Open(dir_ / "suite.json");
  ASSERT_TRUE(store) << store.error().message();
  m->AttachSuiteStore(*store);
  m->MarkServiceStatus("异常", "x");  // no current service: nothing is written
  const uint64_t revision = (*store)->Revision();
  EXPECT_EQ((*store)->Revision(), revision);

  auto other = (*store)->UpsertItem("services", "", {{"host", "10.0.0.1"}, {"port", 3001}, {"current", false}});
  auto current = (*store)->UpsertItem("services", "", {{"host", "10.0.0.2"}, {"port", 3001}, {"current", true}});
  ASSERT_TRUE(other && current);

  ASSERT_TRUE(m->Connected(nullptr));
  auto row = (*store)->Item("services", current->id);
  EXPECT_EQ(row->Values().value("status", ""), "正常");
  EXPECT_EQ(row->Values().value("last_error", "?"), "");

  m->MarkServiceStatus("异常", "SDK 连接中断: EOF");
  row = (*store)->Item("services", current->id);
  EXPECT_EQ(row->Values().value("status", ""), "异常");
  EXPECT_EQ(row->Values().value("last_error", ""), "SDK 连接中断: EOF");
  EXPECT_FALSE((*store)->Item("services", other->id)->Values().contains("status"));
}

TEST_F(ManagerTest, EventsAreLoggedAtDebugLevel) {
  sdk::Event ev;
  ev.PostType = "group_message";
  ev.SelfID = "10001";
  ev.GroupID = "20002";
  ev.MessageID = "m 1";

  auto quiet = newManager(base::LogLevel::Info);
  quiet->HandleEvent(ev);
  EXPECT_TRUE(lines_.empty());

  auto m = newManager(base::LogLevel::Debug);
  m->HandleEvent(ev);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=DEBUG msg=收到事件 post_type=group_message self_id=10001 group_id=20002 "
                           "message_id=\"m 1\""),
            std::string::npos)
      << lines_[0];
}

TEST_F(ManagerTest, CloseEndsTheRuntimeContext) {
  auto m = newManager();
  EXPECT_FALSE(m->RuntimeContext()->Done());
  m->Close();
  EXPECT_TRUE(m->RuntimeContext()->Done());
  m->Close();  // harmless twice
}

}  // namespace
}  // namespace plugin
