/*
 * Checks the 30-day limit on mutes given for warnings, both where a command sets the length and
 * where a warning applies it. The fixture adds an initialized row for group 20002 with owner
 * 31000, who also sends each event. One test runs the command and reads the stored value back. The
 * other writes the settings straight to the store, past the command's check, and looks at the
 * recorded mute calls and the log.
 */
#include "plugin/services/warnings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/group_admin.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::services {
namespace {

using nlohmann::json;

class WarningsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    addRow("group-authorizations", {{"group_id", "20002"}, {"owner_qq", "31000"}, {"initialized", true}});
  }
  sdk::Event event() { return sdk::testing::GroupMessage("10001", "20002").from("31000", "owner"); }
  // Calls pile up over a test, so the loop keeps the text of the last group message, which is the
  // newest reply.
  std::string run(const std::string& canonical, const std::string& args) {
    EXPECT_TRUE(handleWarningCommand(*m_, base::Background(), event(), {canonical, canonical, args, "", true}));
    std::string out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == "send_group_msg") out = c.params["message"][0]["data"].value("text", "");
    }
    return out;
  }
  // Walks down the nested settings one key at a time; a missing step gives JSON null, which the
  // tests read as "nothing stored".
  json storedMinutes() {
    for (const auto& row : store_->Items("group-authorizations")) {
      const json* found = &row.Values();
      for (const char* key : {"account_group_settings", "10001", "modules", "advertising", "warning_mute_minutes"}) {
        if (!found->is_object() || !found->contains(key)) return nullptr;
        found = &found->at(key);
      }
      return *found;
    }
    return nullptr;
  }
};

TEST_F(WarningsTest, MuteMinutesBeyondThirtyDaysAreRefusedAndNotStored) {
  struct Case {
    const char* arg;
    const char* answer;
  };
  // 30 days are 30 * 24 * 60 = 43200 minutes, so 43201 is the first value refused. The 18-digit
  // number fits int64_t but not once multiplied by 60; the 23-digit ones don't fit at all.
  const Case cases[] = {
      {"43201", "单次禁言最长为 30 天"},
      {"999999999999999999", "单次禁言最长为 30 天"},
      {"99999999999999999999999", "单次禁言最长为 30 天"},
      {"0", "请填写大于 0 的禁言分钟数"},
      {"-99999999999999999999999", "请填写大于 0 的禁言分钟数"},
      {"12x", "请填写大于 0 的禁言分钟数"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("设定警告词时间", c.arg), c.answer) << c.arg;
    EXPECT_EQ(storedMinutes(), nullptr) << c.arg;
  }
  EXPECT_EQ(run("设定警告词时间", "43200"), "警告禁言时间已更新");
  EXPECT_EQ(storedMinutes(), 43200);
}

// A length stored before the bound (or by hand in the file) must neither
// overflow nor mute: the failure is logged and the warning still counts.
TEST_F(WarningsTest, AStoredLengthBeyondTheBoundIsLoggedNotMuted) {
  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"warning_threshold", 1},
                                                     {"warning_mute_minutes", 999999999999999999LL}}));
  EXPECT_EQ(addWarning(*m_, base::Background(), "30003", event()), 1);
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 0u);
  auto lines = linesWith("警告达到阈值后禁言失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("单次禁言最长为 30 天"), std::string::npos);

  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"warning_threshold", 1}, {"warning_mute_minutes", 43200}}));
  // Count 2 is still at or above the threshold of 1, so this warning punishes again, now with a
  // valid length: 43200 * 60 = 2592000 seconds.
  EXPECT_EQ(addWarning(*m_, base::Background(), "30003", event()), 2);
  ASSERT_EQ(fw_->CallCount("set_group_mute"), 1u);
  for (const auto& c : fw_->Calls()) {
    if (c.action == "set_group_mute") EXPECT_EQ(c.params.value("duration_sec", int64_t{0}), 2592000);
  }
}

}  // namespace
}  // namespace plugin::services
