// A manager with a data store, a scripted framework and a fake clock, plus
// the group record and events the joins family's unit tests share.
// Header-only, for *_test.cpp files.
#pragma once

#include <deque>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/testing_support.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/joins/state.h"
#include "plugin/services/group_record.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::testing {

inline constexpr const char* kBot = "10001";
inline constexpr const char* kGroup = "20002";

// Answers the given values in turn (then zeros).
class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(std::deque<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Uint64() override {
    std::lock_guard lk(mu_);
    if (values_.empty()) return 0;
    uint64_t v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::deque<uint64_t> values_;
};

class JoinsFixture : public CommandFixture {
 protected:
  // The group's record, managed by the bot, with the bot's module overrides.
  std::string addRecord(nlohmann::json modules = nlohmann::json::object(), nlohmann::json extra = {}) {
    nlohmann::json values = {{"group_id", kGroup},
                             {"owner_qq", "31000"},
                             {"deputy_owner_qq", nlohmann::json::array()},
                             {"initialized", true},
                             {"member_role_mapping_version", 2},
                             {"enabled", true},
                             {"account_group_settings", {{kBot, {{"enabled", true}, {"modules", modules}}}}}};
    if (extra.is_object()) values.update(extra);
    auto item = store_->UpsertItem(services::kGroupAuthorizations, "", values);
    EXPECT_TRUE(item);
    return item ? item->id : "";
  }
  void setModules(nlohmann::json modules) {
    auto record = services::groupAuthorization(*m_, kGroup);
    ASSERT_TRUE(record);
    ASSERT_TRUE(services::updateGroupRecord(*m_, record->id, [&](nlohmann::json& v) -> base::Result<bool> {
      v["account_group_settings"][kBot]["modules"] = modules;
      return true;
    }));
  }
  static sdk::Event notice(std::string notice_type, std::string sub, std::string user, std::string op = "") {
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.SelfID = kBot;
    ev.GroupID = kGroup;
    ev.NoticeType = std::move(notice_type);
    ev.SubType = std::move(sub);
    ev.UserID = std::move(user);
    ev.OperatorID = std::move(op);
    return ev;
  }
  static sdk::Event message(std::string user, std::string text, std::string role = "member") {
    auto ev = sdk::testing::GroupMessage(kBot, kGroup).id("m-" + text).from(user, std::move(role)).user(user);
    if (!text.empty()) ev.text(text);
    return ev;
  }
  // The calls of one action, in order.
  std::vector<struct ScriptedFramework::Call> calls(const std::string& action) {
    std::vector<struct ScriptedFramework::Call> out;
    for (auto& c : fw_->Calls()) {
      if (c.action == action) out.push_back(std::move(c));
    }
    return out;
  }
  // The text segments of a send's message, joined.
  static std::string texts(const struct ScriptedFramework::Call& c) {
    std::string out;
    auto it = c.params.find("message");
    if (it == c.params.end()) return out;
    if (it->is_string()) return it->get<std::string>();
    for (const auto& seg : *it) {
      if (seg.value("type", "") == "text") out += seg["data"].value("text", "");
    }
    return out;
  }
  std::vector<std::string> groupTexts() {
    std::vector<std::string> out;
    for (const auto& c : calls("send_group_msg")) out.push_back(texts(c));
    return out;
  }
  // Waits (bounded) until n log lines hold needle.
  bool waitLines(std::string_view needle, size_t n = 1) {
    return base::testing::Eventually([&] { return linesWith(needle).size() >= n; });
  }
  void fixRandom(std::deque<uint64_t> values) {
    m_->joinsState().random = std::make_shared<FixedRandom>(std::move(values));
  }
};

}  // namespace plugin::testing
