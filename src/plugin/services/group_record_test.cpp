// The group record, privileges, names and mention markers, templates, the
// settings overlay, the reply path and the send path with self-recall, over a
// scripted framework, a real data store and a fake clock.
#include "plugin/services/group_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/mail/links.h"
#include "plugin/manager.h"
#include "plugin/services/lists.h"
#include "plugin/services/member_names.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"
#include "plugin/testing_framework.h"
#include "sdk/client.h"
#include "sdk/testing_events.h"
#include "suite/defaults_merge.h"
#include "suite/group_defaults.h"

namespace plugin::services {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const base::SystemTime kStart = base::FromUnixSeconds(1'800'000'000);
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";

std::string marker(std::string_view qq) {
  return std::string(services::kMentionOpen) + std::string(qq) + std::string(services::kMentionClose);
}

// The default sender 30003 is a plain member; 40004, a super admin in the fixture's config, is
// passed where a switch command must go through.
sdk::Event groupMessage(std::string text, std::string sender = "30003", std::string role = "member") {
  return sdk::testing::GroupMessage(kBot, kGroup).id("m-1").from(std::move(sender), std::move(role)).text(text);
}

// Joins a real store in a temporary directory, a manager on a fake clock and a scripted framework
// that records its calls, so tests check stored rows and outgoing calls without a network. Delayed
// work such as a recall falls due when a test advances the clock.
class GroupRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(store);
    store_ = *store;
    auto log = logs_.logger(base::LogLevel::Debug);
    ManagerOptions opts;
    opts.clock = clock_;
    opts.timers = timers_;
    config::Config cfg;
    cfg.SuperAdmins = {"40004"};
    auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, cfg, opts);
    ASSERT_TRUE(m);
    m_ = *m;
    m_->AttachSuiteStore(store_);
    // These two numbers are the handle for recalling a message: the self-recall tests expect 7
    // back in the recall call.
    fw_->Answer("send_group_msg", json{{"msg_seq", 7}, {"msg_random", 8}});
  }
  void TearDown() override {
    EXPECT_TRUE(testing::CloseAndWait(*m_));
  }

  void seedRowIn(std::string_view collection, json values) {
    ASSERT_TRUE(store_->UpsertItem(collection, "", values));
  }
  // An empty id creates a new row. The values go straight to the store without the reduction to
  // the record's keys, so a test can seed incomplete or outdated records.
  std::string seedRecord(json values) {
    auto row = store_->UpsertItem(services::kGroupAuthorizations, "", values);
    EXPECT_TRUE(row);
    return row ? row->id : "";
  }
  json record() {
    auto row = services::groupAuthorization(*m_, kGroup);
    return row ? row->Values() : json();
  }
  // Counts attempts, refused ones included, and group messages alone; private replies leave as
  // send_friend_msg and are gathered by the tests that need them.
  std::vector<json> sentMessages() {
    std::vector<json> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == "send_group_msg") out.push_back(c.params.value("message", json()));
    }
    return out;
  }
  std::vector<std::string> linesWith(std::string_view needle) { return logs_.linesWith(needle); }
  // Merges keys into the bot's own overrides and leaves the others in place. It needs a seeded
  // record, without which the update fails.
  void setOverride(std::string_view module, json values) {
    ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, module, [&](json& o) {
      for (auto& [k, v] : values.items()) o[k] = v;
    }));
  }

  // Declared first and so destroyed last: the directory has to outlive the store and the manager
  // that use it.
  base::testing::TempDir tmp_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  std::shared_ptr<base::TimerQueue> timers_ = std::make_shared<base::TimerQueue>(clock_);
  std::shared_ptr<testing::ScriptedFramework> fw_ = std::make_shared<testing::ScriptedFramework>();
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<Manager> m_;
  base::testing::LogCapture logs_;
};

// ---- names and mention markers ----

TEST(MemberNames, CleaningTable) {
  const std::string thirty(30 * 3, 'x');
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += "字";
  // The limit counts characters, not bytes: 30 of them are cut to 24 plus an ellipsis, although
  // each takes three bytes in UTF-8.
  std::string cut;
  for (int i = 0; i < 24; ++i) cut += "字";
  cut += "…";
  // A name that merely repeats the member's number counts as no name. Full-width brackets become
  // ASCII ones, and a carriage return with a line feed turns into two spaces, one for each.
  struct Case {
    std::string name, qq, want;
  } cases[] = {
      {"  小明 ", "123456", "小明"},
      {"123456", "123456", ""},
      {"A（B）", "1", "A(B)"},
      {"a\r\nb", "1", "a  b"},
      {chinese, "1", cut},
      // A card from a member list that carries a marker of its own.
      {"a" + marker("999") + "b", "1", "amention:999b"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::cleanMemberName(c.name, c.qq), c.want) << c.name;
}

// A known number gets the name behind it unless the text already holds that name, a bracket
// follows, or the digits are part of a longer word or number. 1234 has a stored name and is still
// left alone, being short, and the group's own number is not given its name either.
TEST_F(GroupRecordTest, DecorateMemberQQsTable) {
  services::rememberMemberName(*m_, kBot, kGroup, "123456", "小明");
  services::rememberMemberName(*m_, kBot, kGroup, kGroup, "群号本身");
  services::rememberMemberName(*m_, kBot, kGroup, "1234", "短号");
  services::rememberMemberName(*m_, kBot, kGroup, kBot, "群名片");
  // The bot has two names here; the expected 账号 10001（机器人） shows that this one wins over its group
  // card.
  services::rememberBotName(*m_, kBot, "机器人");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"已禁言成员 123456", "已禁言成员 123456（小明）"},
      {"成员：123456 与 123456", "成员：123456（小明） 与 123456（小明）"},
      {"123456 就是小明", "123456 就是小明"},
      {"123456 (老名字)", "123456 (老名字)"},
      {"123456【x】", "123456【x】"},
      {"QQ123456", "QQ123456"},
      {"0123456", "0123456"},
      {"1234", "1234"},
      {"1234567890123", "1234567890123"},
      {"群 20002", "群 20002"},
      {"账号 10001", "账号 10001（机器人）"},
      {"no numbers", "no numbers"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::decorateMemberQQs(*m_, kBot, kGroup, c.in), c.want) << c.in;
  // Another group of the same bot knows no name.
  EXPECT_EQ(services::decorateMemberQQs(*m_, kBot, "29999", "123456"), "123456");
}

TEST(MentionMarkers, SegmentsAndPlainText) {
  // The marker splits the text into text, at and text again, and the flag tells whether a real
  // mention came out.
  auto [segs, mention] = services::renderedTemplateSegments("hi " + marker("123456") + " there");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_TRUE(mention);
  EXPECT_EQ(segs[1].Type, "at");
  EXPECT_EQ(segs[1].Data.json(), (json{{"uin", "123456"}}));
  EXPECT_EQ(segs[2].Data.json()["text"], " there");

  // A marker around something that is not a number turns into the plain text @abc, so the
  // framework gets no at segment with a useless target.
  auto [bad, bad_mention] = services::renderedTemplateSegments(marker("abc"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(bad_mention);
  EXPECT_EQ(bad[0].Data.json()["text"], "@abc");

  // Without a closing sign the rest stays as it was typed: the x before the marker becomes one
  // text segment, and everything from the opening sign on another, hence substr(1).
  const std::string open = "x" + std::string(services::kMentionOpen) + "123456";
  auto [unclosed, _] = services::renderedTemplateSegments(open);
  ASSERT_EQ(unclosed.size(), 2u);
  EXPECT_EQ(unclosed[1].Data.json()["text"], open.substr(1));
  EXPECT_TRUE(services::renderedTemplateSegments("").first.empty());

  EXPECT_EQ(services::renderedTemplatePlainText("to " + marker("123456") + "!"), "to @123456!");

  // The mention values follow from the ids: 30003 gives a marker, a blank id clears a stale
  // target_at, and the non-number x gives an empty operator_at.
  services::TemplateValues v{{"user_id", "30003"}, {"target_id", ""}, {"target_at", "stale"}, {"operator_id", "x"}};
  services::addNativeMentionTemplateValues(v);
  EXPECT_EQ(v["user_at"], marker("30003"));
  EXPECT_EQ(v["target_at"], "");
  EXPECT_EQ(v["operator_at"], "");
}

// ---- templates ----

TEST_F(GroupRecordTest, TemplateRendering) {
  sdk::Event ev = groupMessage("x");
  ev.Sender.Nickname = "发言人";
  // The warning prompt names the warned member through {target_at}.
  services::TemplateValues warned{{"target_id", "50005"}};
  // target_at is not among the extra values; it is derived from target_id. 【换行】 becomes a line
  // break.
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "成员：{target_at}【换行】警告", &warned, ev),
            "成员：" + marker("50005") + "\n警告");
  // Display names, single-pass substitution, unknown tokens, blank texts.
  services::TemplateValues literal{{"目标QQ", "{user_id}"}};
  // 目标QQ is the display name of target_id. Its value {user_id} appears in the output as it is,
  // which proves that substituted text is not scanned again; the unknown token also stays.
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{target_id}|{user_id}|{no_such}", &literal, ev),
            "{user_id}|30003|{no_such}");
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "  【换行】 ", nullptr, ev), "");
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{nickname}", nullptr, ev), "发言人");
  // None of the templates so far asks for group data, so no list may have been fetched for them.
  EXPECT_EQ(fw_->CallCount("get_group_list") + fw_->CallCount("get_group_member_list"), 0u);

  // A join without operator drops the operator's line.
  sdk::Event join;
  join.PostType = "group_notice";
  join.SelfID = kBot;
  join.NoticeType = "group_increase";
  join.UserID = "60006";
  // The line with the operator goes, together with the break before it, because the join names no
  // operator.
  EXPECT_EQ(services::omitUnavailableJoinOperatorLines("欢迎 {target_id}【换行】审核人：{operator_name}", join),
            "欢迎 {target_id}");
  join.OperatorID = "70007";
  EXPECT_EQ(services::omitUnavailableJoinOperatorLines("a\n{operator_name}", join), "a\n{operator_name}");

  // The group name comes from the framework only without a named record.
  fw_->Answer("get_group_list", json::array({{{"group_id", 20002}, {"group_name", "测试群"}, {"member_count", 12}}}));
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{group_name}/{member_count}", nullptr, ev), "测试群/12");
  seedRecord({{"group_id", kGroup}, {"group_name", "记录群"}});
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{group_name}", nullptr, ev), "记录群");
  // The one call stems from the render before the record was seeded; with a named record the list
  // is not asked again.
  EXPECT_EQ(fw_->CallCount("get_group_list"), 1u);
}

// Names and group names from the framework's lists and extra values are
// written by members: a marker in them must not become a mention. The
// operator's own marker in the text and the mention values stay.
TEST_F(GroupRecordTest, SubstitutedValuesLoseTheirMarkers) {
  // Markers are planted in text that members can write: the group name, a nickname and a card.
  fw_->Answer("get_group_list",
              json::array({{{"group_id", 20002}, {"group_name", "群" + marker("77777")}, {"member_count", 3}}}));
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 60006}, {"nickname", "新人" + marker("55555")}},
                                                    {{"user_id", 70007}, {"card", "管理" + marker("66666")}}}));
  sdk::Event join;
  join.PostType = "notice";
  join.SelfID = kBot;
  join.GroupID = kGroup;
  join.NoticeType = "group_increase";
  join.UserID = "60006";
  join.OperatorID = "70007";
  // Half a marker would pair with the close of the next marker in the text.
  services::TemplateValues extra{{"消息原文", std::string("看") + std::string(services::kMentionOpen) + "88888"}};
  const std::string out = services::renderEventTemplate(
      *m_, nullptr, "{目标昵称}|{当前群名}|{操作人昵称}|{original_message}|" + marker("12345") + "{target_at}", &extra,
      join);
  // Stripping takes the signs that delimit a marker and leaves the readable rest, such as
  // mention:55555.
  EXPECT_EQ(out,
            "新人mention:55555|群mention:77777|管理mention:66666|看mention:88888|" + marker("12345") + marker("60006"));
  std::vector<std::string> mentioned;
  // Parsing the result shows what would be sent: two mentions, the typed 12345 and the joined
  // member 60006.
  for (const sdk::Segment& seg : services::renderedTemplateSegments(out).first) {
    if (seg.Type == "at") mentioned.push_back(seg.Data.json()["uin"].get<std::string>());
  }
  EXPECT_EQ(mentioned, (std::vector<std::string>{"12345", "60006"}));

  // The light variant substitutes the same way.
  sdk::Event ev = groupMessage("x");
  ev.Sender.Nickname = "昵称" + marker("55555");
  EXPECT_EQ(services::expand("{nickname}{user_at}", ev, kStart), "昵称mention:55555" + marker("30003"));
}

// The sign-in and reward values fill every rendered template, not only the
// sign-in reply.
TEST_F(GroupRecordTest, RewardValuesInTemplates) {
  sdk::Event ev = groupMessage("x");
  ev.Sender.Card = "小明";
  const std::string all = "{amount}|{balance}|{invite_count}|{coin_award}|{coin_balance}|{mantou_award}|"
                          "{mantou_balance}|{mantou_status}|{checkin_name}|{checkin_rank}|{checkin_total}|"
                          "{checkin_month}|{checkin_time}";
  // Without any sign-in or reward the counts read 0 and the texts have a wording of their own;
  // checkin_name comes from the sender's card.
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, all, nullptr, ev),
            "0|0|0|0|0|0|0|本次未获得馒头|小明|0|0|0|尚未签到");
  // The display name of a variable is rewritten first.
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{签到时间}", nullptr, ev), "尚未签到");

  // The sign-in day is a local date, so it is derived with localtime_r to match the time zone of
  // the machine that runs the test.
  std::time_t secs = std::chrono::system_clock::to_time_t(kStart);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const std::string stamp = base::FormatRFC3339(kStart);
  datastore::SignInRequest sign{kBot, kGroup, "30003", "k", date, 7, "", "", stamp};
  ASSERT_TRUE(store_->SignIn(sign).status);
  // Another member signed in earlier today.
  datastore::SignInRequest first{kBot, kGroup, "30009", "k9", date, 1, "", "", base::FormatRFC3339(kStart - 60s)};
  ASSERT_TRUE(store_->SignIn(first).status);
  datastore::MantouRewardRequest reward{kBot, kGroup, "sign", "30003", date, 5, 0, date, stamp};
  ASSERT_TRUE(store_->AwardMantou(reward).awarded);
  // Invitations: distinct invitees of this bot (or of no listed bot).
  seedRowIn("invites", {{"group_id", kGroup}, {"inviter", "30003"}, {"invitee", "1"}, {"self_ids", {kBot}}});
  seedRowIn("invites", {{"group_id", kGroup}, {"inviter", "30003"}, {"invitee", " 1"}, {"self_ids", {kBot}}});
  seedRowIn("invites", {{"group_id", kGroup}, {"inviter", "30003"}, {"invitee", "2"}});
  seedRowIn("invites", {{"group_id", kGroup}, {"inviter", "30003"}, {"invitee", "3"}, {"self_ids", {"10009"}}});
  seedRowIn("invites", {{"group_id", "99"}, {"inviter", "30003"}, {"invitee", "4"}});

  // tm_year counts from 1900 and tm_mon from 0. Month and day go without a leading zero, the time
  // with one.
  const std::string when = fmt::format("{}/{}/{} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // amount and balance show the 5 mantou rather than the 7 coins. The rank is 2 because of the
  // earlier sign-in, while total and month count this member's single sign-in.
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, all, nullptr, ev),
            "5|5|2|7|7|5|5|本次获得 5 馒头|小明|2|1|1|" + when);
  // A notice about a member without a sender uses the event's user.
  sdk::Event notice;
  notice.PostType = "group_notice";
  notice.SelfID = kBot;
  notice.GroupID = kGroup;
  notice.UserID = "30003";
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{mantou_balance}/{checkin_name}", nullptr, notice), "5/30003");
  // Extra values still win.
  services::TemplateValues extra{{"checkin_time", "刚刚"}};
  EXPECT_EQ(services::renderEventTemplate(*m_, nullptr, "{checkin_time}", &extra, ev), "刚刚");
  // The light variant fills none of them.
  EXPECT_EQ(services::expand("{amount}", ev, kStart), "{amount}");
}

// ---- settings overlay ----

TEST_F(GroupRecordTest, ModuleSettingsOverlay) {
  // Defaults without global settings, or the global object alone.
  EXPECT_TRUE(services::groupModuleSettingsFor(*m_, kBot, kGroup, "behavior").contains("quote_reply"));
  // Stored global settings stand in for the defaults as a whole: the result is exactly this
  // object, and quote_reply from the defaults is gone.
  ASSERT_TRUE(store_->UpdateSettings("behavior", json{{"silent", false}}));
  EXPECT_EQ(services::groupModuleSettingsFor(*m_, kBot, kGroup, "behavior"), (json{{"silent", false}}));
  // Global self-recall settings are never read.
  ASSERT_TRUE(store_->UpdateSettings("self-recall", json{{"enabled", true}, {"x", 1}}));
  EXPECT_FALSE(services::groupModuleSettingsFor(*m_, kBot, kGroup, "self-recall").contains("x"));

  // There is no record yet, so the update fails before the edit is run.
  EXPECT_EQ(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "behavior", [](json&) {}).error().message(),
            "当前群尚未初始化");

  // The shared configuration differs from the global settings (silent true against false), so the
  // reads below show which layer they came from.
  json shared = suite::DefaultGroupConfiguration();
  shared["modules"]["behavior"] = {{"silent", true}};
  shared["modules"]["self-recall"] = {{"global_enabled", true}, {"enabled", true}};
  seedRecord({{"group_id", kGroup}, {"group_settings", shared}});
  // Without an entry of its own a bot sees group_settings.
  EXPECT_EQ(services::groupModuleSettingsFor(*m_, kBot, kGroup, "behavior")["silent"], true);
  json recall = services::groupModuleSettingsFor(*m_, kBot, kGroup, "self-recall");
  EXPECT_FALSE(recall.contains("global_enabled"));
  EXPECT_EQ(recall["enabled"], true);

  // The first update seeds the bot's entry from group_settings, drops
  // global_enabled and leaves group_settings alone.
  setOverride("self-recall", {{"delay_seconds", 5}});
  // The new entry holds more than the edited key: behavior.silent came along from group_settings,
  // which shows that the whole configuration is copied on the first change.
  json values = record();
  json own = values["account_group_settings"][kBot]["modules"];
  EXPECT_FALSE(own["self-recall"].contains("global_enabled"));
  EXPECT_EQ(own["self-recall"]["delay_seconds"], 5);
  EXPECT_EQ(own["behavior"]["silent"], true);
  EXPECT_TRUE(values["group_settings"]["modules"]["self-recall"].contains("global_enabled"));

  // From now on group_settings no longer applies to this bot; another bot
  // still sees it; a blank bot writes group_settings.
  ASSERT_TRUE(
      services::updateGroupModuleSettingsFor(*m_, "", kGroup, "behavior", [](json& o) { o["silent"] = "开启"; }));
  // The bot keeps the true it copied earlier, while 10009 has no entry and reads the new shared
  // value.
  EXPECT_EQ(services::groupModuleSettingsFor(*m_, kBot, kGroup, "behavior")["silent"], true);
  EXPECT_EQ(services::groupModuleSettingsFor(*m_, "10009", kGroup, "behavior")["silent"], "开启");
  // Other groups: the global settings.
  EXPECT_EQ(services::groupModuleSettingsFor(*m_, kBot, "29999", "behavior"), (json{{"silent", false}}));

  json modules = {{"join-switches", {{"join_welcome", true}, {"welcome_content", "hi"}}}};
  json config = json::object();
  services::syncGroupConfigurationCompatibility(config, modules);
  EXPECT_EQ(config["features"]["join_welcome"], true);
  EXPECT_TRUE(config["features"]["kick_notice"].is_null());
  EXPECT_EQ(config["templates"]["join_welcome"], "hi");
}

// ---- privileges ----

TEST_F(GroupRecordTest, PrivilegeRanksAndRefusals) {
  // 40004 comes from the config and 41000 from the bot's stored profile, where several numbers
  // share one string parted by spaces. Both rank 40.
  ASSERT_TRUE(store_->UpdateSettings(
      "plugin-home", json{{"profiles", {{kBot, {{"owner_qq", "50000"}, {"super_admin_qq", "41000 42000"}}}}}}));
  // The owner and deputy of this record keep their ranks 30 and 20 although it is not initialised;
  // isManager, tested further down, does ask for that.
  seedRecord({{"group_id", kGroup},
              {"owner_qq", "31000"},
              {"deputy_owner_qq", json::array({"32000"})},
              {"initialized", false}});
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 33000}, {"role", "admin"}},
                                                    {{"user_id", 34000}, {"role", "member"}},
                                                    {{"user_id", 35000}, {"role", "owner"}}}));
  // From the top: the bot itself 60, plugin owner 50, super admin 40, group owner 30, deputy or
  // admin 20, anyone else 10. 36000 appears in no list and gets 20 from the role passed in; 33000
  // and 35000 get theirs from the member list.
  struct Case {
    std::string qq, role;
    int want;
  } cases[] = {{kBot, "", 60},       {"50000", "", 50}, {"41000", "", 40}, {"40004", "", 40},
               {"31000", "", 30},    {"32000", "", 20}, {"36000", "admin", 20}, {"33000", "", 20},
               {"35000", "", 30},    {"34000", "", 10}, {"99999", "", 10}};
  for (const auto& c : cases) {
    auto level = services::memberPrivilege(*m_, nullptr, kBot, kGroup, c.qq, c.role);
    ASSERT_TRUE(level) << c.qq;
    EXPECT_EQ(*level, c.want) << c.qq;
  }
  EXPECT_FALSE(services::memberPrivilege(*m_, nullptr, kBot, kGroup, " ", ""));
  EXPECT_FALSE(services::pluginOwnerOrAdmin(*m_, kBot, "40004"));
  EXPECT_TRUE(services::isPluginSuperAdmin(*m_, kBot, "40004"));

  sdk::Event by_admin = groupMessage("x", "33000", "admin");
  // The target must rank strictly lower: 20 against 20 is refused, and so is an admin acting on
  // itself. 34000 with rank 10 passes.
  EXPECT_EQ(services::targetBelowActor(*m_, nullptr, kGroup, "32000", "", by_admin).second,
            "目标成员权限不低于你，无法执行此操作");
  EXPECT_EQ(services::targetBelowActor(*m_, nullptr, kGroup, "33000", "", by_admin).second,
            "目标成员权限不低于你，无法执行此操作");
  EXPECT_TRUE(services::targetBelowActor(*m_, nullptr, kGroup, "34000", "", by_admin).first);
  EXPECT_EQ(services::targetBelowActor(*m_, nullptr, kGroup, kBot, "", by_admin).second, "不能对机器人自身执行此操作");
  sdk::Event by_owner = groupMessage("x", "31000", "");
  EXPECT_TRUE(services::targetBelowActor(*m_, nullptr, kGroup, "33000", "", by_owner).first);

  // Listed roles come from the admin cache; once it is dropped, a failed
  // list cannot verify the target.
  services::invalidateAdminCache(*m_, kBot, kGroup);
  fw_->Refuse("get_group_member_list", "down");
  // 77777 is not in the record and the cache is gone, so without the list its rank is unknown and
  // the action is refused instead of treating it as rank 10.
  EXPECT_EQ(services::targetBelowActor(*m_, nullptr, kGroup, "77777", "", by_owner).second,
            "暂时无法复核目标成员权限，请稍后重试");
}

// A manager built without a framework client answers the member-list checks
// with an error instead of reaching for the missing client.
TEST(PrivilegesWithoutFramework, MemberListChecksFail) {
  config::Config cfg;
  cfg.SuperAdmins = {"40004"};
  auto m = Manager::NewManager(std::shared_ptr<Framework>(), std::make_shared<base::Logger>(base::LogLevel::Info),
                               cfg, ManagerOptions{});
  ASSERT_TRUE(m);
  auto level = services::memberPrivilege(**m, nullptr, kBot, kGroup, "30003", "");
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "群成员接口不可用");
  // Levels that need no list still answer; so does a role the event carries.
  EXPECT_EQ(services::memberPrivilege(**m, nullptr, kBot, kGroup, "40004", "").value_or(0), 40);
  EXPECT_EQ(services::memberPrivilege(**m, nullptr, kBot, kGroup, "30003", "admin").value_or(0), 20);
  auto manager = services::isManager(**m, nullptr, groupMessage("x"));
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().message(), "群成员接口不可用");
  auto owner = services::isGroupOwner(**m, nullptr, groupMessage("x"));
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "群成员接口不可用");
  sdk::Event by_admin = groupMessage("x", "33000", "admin");
  EXPECT_EQ(services::targetBelowActor(**m, nullptr, kGroup, "30003", "", by_admin).second,
            "暂时无法复核目标成员权限，请稍后重试");
  (*m)->Close();
}

TEST_F(GroupRecordTest, AdminCacheLivesSixtySeconds) {
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 33000}, {"role", "admin"}}}));
  sdk::Event ev = groupMessage("x", "34000", "");
  // A deputy of a record that is not initialised is no manager here.
  seedRecord({{"group_id", kGroup}, {"deputy_owner_qq", json::array({"34000"})}});
  EXPECT_FALSE(*services::isManager(*m_, nullptr, ev));
  // The list fetched at the start is still cached after 30 seconds, so the call count stays at 1.
  clock_->Advance(30s);
  EXPECT_FALSE(*services::isManager(*m_, nullptr, ev));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 1u);
  // Dropping the cache brings the second call at 30 s; 61 s later that list has run out and the
  // third follows.
  services::invalidateAdminCache(*m_, kBot, kGroup);
  EXPECT_FALSE(*services::isManager(*m_, nullptr, ev));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 2u);
  clock_->Advance(61s);
  EXPECT_TRUE(*services::isManager(*m_, nullptr, groupMessage("x", "33000", "")));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 3u);
  // Admin in the event, capital letter and all, settles the question without a call, although
  // 38000 is not in the list.
  EXPECT_TRUE(*services::isManager(*m_, nullptr, groupMessage("x", "38000", "Admin")));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 3u);
}

// ---- 开启群管 / 关闭群管 ----

TEST_F(GroupRecordTest, ManagementSwitch) {
  // 31000 is listed first as admin and then as owner, so the record has to name it as owner and
  // leave it out of the deputies.
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 31000}, {"role", "admin"}},
                                                    {{"user_id", 31000}, {"role", "owner"}},
                                                    {{"user_id", 32000}, {"role", "admin"}},
                                                    {{"user_id", 33000}, {"role", "member"}}}));
  fw_->Answer("get_group_list", json::array({{{"group_id", 20002}, {"group_name", "测试群"}}}));
  ASSERT_TRUE(suite::EnsureDefaultGlobalCommands(*store_).second);
  EventContext ctx;

  // The group owner who is no super admin gets nothing.
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "31000", "owner")));
  EXPECT_TRUE(sentMessages().empty());
  EXPECT_FALSE(services::groupAuthorization(*m_, kGroup));
  // Arguments give the format reply and change nothing.
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管 123", "40004")));
  ASSERT_EQ(sentMessages().size(), 1u);
  EXPECT_EQ(sentMessages()[0][0]["data"]["text"], "格式：开启群管");
  EXPECT_FALSE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("你好", "40004")));

  // This is the first run that gets past the checks: it fetches the list, stores the record and
  // sends two messages, the answer and the new-group notice. With the format reply before, that
  // makes three.
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  json v = record();
  EXPECT_EQ(v["owner_qq"], "31000");
  EXPECT_EQ(v["deputy_owner_qq"], json::array({"32000"}));
  EXPECT_EQ(v["group_name"], "测试群");
  EXPECT_EQ(v["initialized"], true);
  EXPECT_EQ(v["account_group_settings"][kBot]["enabled"], true);
  auto sent = sentMessages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1][0]["data"]["text"], "群号：20002\n状态：群管开启成功");
  EXPECT_EQ(sent[2][0]["data"]["text"], "新群设置提醒：\n当前为新群，部署全局设置数据完成\n如遇失败，请管理员运行框架！");
  EXPECT_TRUE(services::suiteGroupEnabled(*m_, kBot, kGroup));
  // Another bot in the same group stays off, because the switch is kept per bot.
  EXPECT_FALSE(services::suiteGroupEnabled(*m_, "10009", kGroup));

  // A second 开启群管 does not initialise again.
  const std::string stamp = v["initialized_at"];
  // The clock moves so that a repeated initialisation would leave a different stamp.
  clock_->Advance(10s);
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  EXPECT_EQ(record()["initialized_at"], stamp);
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 1u);
  EXPECT_EQ(sentMessages().size(), 4u);

  // 关闭群管 switches only this bot off.
  ASSERT_TRUE(services::updateGroupRecord(*m_, services::groupAuthorization(*m_, kGroup)->id, [](json& values) {
    services::setRuntimeAccountGroupEnabled(values, "10009", true);
    return base::Result<bool>(true);
  }));
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("关闭群管", "40004")));
  EXPECT_EQ(sentMessages().back()[0]["data"]["text"], "群号：20002\n状态：群管关闭成功");
  EXPECT_FALSE(services::suiteGroupEnabled(*m_, kBot, kGroup));
  EXPECT_TRUE(services::suiteGroupEnabled(*m_, "10009", kGroup));
  EXPECT_EQ(record()["enabled"], true);
}

TEST_F(GroupRecordTest, InitialisationRefusals) {
  ASSERT_TRUE(suite::EnsureDefaultGlobalCommands(*store_).second);
  EventContext ctx;
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 32000}, {"role", "admin"}}}));
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  EXPECT_EQ(sentMessages().back()[0]["data"]["text"], "初始化失败：框架群成员列表未返回群主信息");
  fw_->Refuse("get_group_member_list", "x");
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  EXPECT_EQ(sentMessages().back()[0]["data"]["text"], "初始化失败：暂时无法从框架获取群成员列表");
  EXPECT_EQ(linesWith("初始化群管名单失败").size(), 1u);
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("关闭群管", "40004")));
  EXPECT_EQ(sentMessages().back()[0]["data"]["text"], "当前群尚未初始化群管功能");
  // After three refusals there is still no row: nothing is stored before the list and the owner
  // are known.
  EXPECT_FALSE(services::groupAuthorization(*m_, kGroup));
  // An old mapping version is initialised again, keeping its settings, with
  // no 新群提醒.
  json shared = {{"modules", {{"behavior", {{"x", 1}}}}}};
  // initialized is true but version 1 is below the current 2, so the command takes the way of a
  // first initialisation.
  seedRecord(
      {{"group_id", kGroup}, {"initialized", true}, {"member_role_mapping_version", 1}, {"group_settings", shared}});
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 31000}, {"role", "owner"}}}));
  const size_t before = sentMessages().size();
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  // One message more: the answer, without the new-group notice. The old x survives because stored
  // group settings replace the defaults.
  EXPECT_EQ(sentMessages().size(), before + 1);
  EXPECT_EQ(record()["group_settings"]["modules"]["behavior"]["x"], 1.0);
  EXPECT_EQ(record()["member_role_mapping_version"], 2);
}

// The switch resolves through the configured commands: their trigger, switch
// and permission hold, and talk that merely starts with the word goes on.
TEST_F(GroupRecordTest, ManagementSwitchFollowsConfiguredCommands) {
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 31000}, {"role", "owner"}}}));
  ASSERT_TRUE(suite::EnsureDefaultGlobalCommands(*store_).second);
  // Finds the row by its original command, which stays fixed when the trigger is renamed, and
  // writes it back under the same id. An ASSERT in a lambda leaves just the lambda, not the test.
  auto edit = [&](std::string_view canonical, json change) {
    for (const auto& row : store_->Items("command-customization")) {
      if (row.Values().value("original_command", "") != canonical) continue;
      json values = row.Values();
      for (auto& [k, v] : change.items()) values[k] = v;
      ASSERT_TRUE(store_->UpsertItem("command-customization", row.id, values));
      return;
    }
    FAIL() << "no row for " << canonical;
  };
  EventContext ctx;

  // Neither the bare word with something glued to it nor another text.
  for (const char* text : {"开启群管啊", "关闭群管吧", "开启群管功能", "你好"}) {
    EXPECT_FALSE(services::handleGroupManagementToggle(*m_, ctx, groupMessage(text, "40004"))) << text;
  }
  EXPECT_TRUE(sentMessages().empty());

  // Switched off: taken without a word and without touching the record.
  edit("开启群管", {{"enabled", false}});
  // Returning true with no message and no record means the command was taken and dropped, not
  // passed on as talk.
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  EXPECT_TRUE(sentMessages().empty());
  EXPECT_FALSE(services::groupAuthorization(*m_, kGroup));

  // Renamed: the old word is plain talk, the new one works.
  edit("开启群管", {{"enabled", true}, {"custom_command", "打开管理"}});
  EXPECT_FALSE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("开启群管", "40004")));
  EXPECT_FALSE(services::groupAuthorization(*m_, kGroup));
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("打开管理 1", "40004")));
  EXPECT_EQ(sentMessages().back()[0]["data"]["text"], "格式：打开管理");
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("打开管理", "40004")));
  EXPECT_TRUE(services::suiteGroupEnabled(*m_, kBot, kGroup));

  // A permission the sender lacks: taken silently, the switch stays.
  edit("关闭群管", {{"permission", "插件主人"}});
  // 40004 is super admin but not plugin owner, so the tightened permission shuts it out.
  const size_t before = sentMessages().size();
  EXPECT_TRUE(services::handleGroupManagementToggle(*m_, ctx, groupMessage("关闭群管", "40004")));
  EXPECT_EQ(sentMessages().size(), before);
  EXPECT_TRUE(services::suiteGroupEnabled(*m_, kBot, kGroup));
}

// ---- reply path ----

TEST_F(GroupRecordTest, SilentGroupsAndQuoteFallback) {
  seedRecord({{"group_id", kGroup}, {"initialized", true}});
  sdk::Event ev = groupMessage("x");
  setOverride("behavior", {{"silent", "开启"}});
  services::reply(*m_, nullptr, "hello", ev);
  // A send into a silent group reports success and makes no framework call, so callers do not take
  // the silence for a failure.
  EXPECT_TRUE(services::sendGroupText(*m_, nullptr, kBot, kGroup, "hello"));
  EXPECT_TRUE(services::replyWithAvatar(*m_, nullptr, "hello", ev));
  EXPECT_EQ(fw_->Calls().size(), 0u);
  // Spelling matters: these strings look like on but leave the group talking.
  for (const char* off : {"ON", "yes", " true", "TRUE"}) {
    setOverride("behavior", {{"silent", off}});
    EXPECT_FALSE(services::groupSilent(*m_, kBot, kGroup)) << off;
  }

  setOverride("behavior", {{"silent", false}, {"quote_reply", true}});
  fw_->Script("send_group_msg", [](const base::ContextPtr&, const json& p) -> base::Result<json> {
    if (p["message"][0]["type"] == "reply") return base::Fail(sdk::ActionError::Make("send_group_msg", "no quote"));
    return json{{"msg_seq", 1}, {"msg_random", 2}};
  });
  services::reply(*m_, nullptr, "hi " + marker("30003"), ev);
  auto sent = sentMessages();
  // Both attempts are recorded: the quoted one, then the plain one, where the mention stands at
  // index 1 behind the text.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], (json{{"type", "reply"}, {"data", {{"message_id", "m-1"}}}}));
  EXPECT_EQ(sent[1][1], (json{{"type", "at"}, {"data", {{"uin", "30003"}}}}));
  EXPECT_EQ(linesWith("Velmora框架拒绝原生引用，已回退普通回复").size(), 1u);

  // A transport failure is not retried; a notice is never quoted.
  fw_->Script("send_group_msg", [](const base::ContextPtr&, const json&) -> base::Result<json> {
    return base::Fail("超时", base::ErrorKind::DeadlineExceeded);
  });
  services::reply(*m_, nullptr, "hi", ev);
  // Two calls from before plus this one. A timeout does not tell whether the message arrived, so a
  // second try could post it twice.
  EXPECT_EQ(sentMessages().size(), 3u);
  EXPECT_EQ(linesWith("发送群管回复失败").size(), 1u);
  ev.PostType = "group_notice";
  EXPECT_FALSE(services::quoteReplyEnabled(*m_, ev));

  // Failed actions, private replies.
  sdk::Event dm = groupMessage("x");
  // Without a group number the reply goes to the friend. A marker becomes the plain text @123456
  // there, and the number after it gets no name.
  dm.GroupID.clear();
  dm.PostType = "friend_message";
  services::actionReply(*m_, nullptr, base::Status(base::Fail("无效 QQ/群号: abc")), "ok", dm);
  services::reply(*m_, nullptr, "at " + marker("123456") + " 123456", dm);
  std::vector<json> texts;
  for (const auto& c : fw_->Calls()) {
    if (c.action == "send_friend_msg") texts.push_back(c.params["message"][0]["data"]["text"]);
  }
  EXPECT_EQ(texts, (std::vector<json>{"操作失败：无效 QQ/群号: abc", "at @123456 123456"}));
}

// ---- send path and self-recall ----

TEST_F(GroupRecordTest, SelfRecallAfterTheGroupsDelay) {
  // A due recall runs as a task that holds the manager until it ends.
  const long idle = m_.use_count();
  seedRecord({{"group_id", kGroup}, {"initialized", true}});
  // The fraction is cut off: 2.9 means 2 seconds, so nothing happens at 1900 ms and the recall
  // comes at 2000 ms.
  setOverride("self-recall", {{"enabled", true}, {"delay_seconds", 2.9}});
  // Text that is no number and a negative number both fall back to 30 seconds.
  EXPECT_EQ(services::selfRecallDelaySeconds(json{{"delay_seconds", "abc"}}), 30);
  EXPECT_EQ(services::selfRecallDelaySeconds(json{{"delay_seconds", -4}}), 30);

  ASSERT_TRUE(services::sendGroupText(*m_, nullptr, kBot, kGroup, "hello"));
  clock_->Advance(1900ms);
  // The 200 ms are real time, spent waiting for a call that must not come; the fake clock stands
  // still meanwhile.
  EXPECT_FALSE(fw_->WaitCalls("recall_group_msg", 1, 200ms));
  clock_->Advance(100ms);
  ASSERT_TRUE(fw_->WaitCalls("recall_group_msg", 1));
  auto calls = fw_->Calls();
  EXPECT_EQ(calls.back().params["msg_seq"], 7);

  // Switched off while pending: the message stays.
  ASSERT_TRUE(services::sendGroupText(*m_, nullptr, kBot, kGroup, "again"));
  setOverride("self-recall", {{"enabled", false}});
  clock_->Advance(3s);
  EXPECT_FALSE(fw_->WaitCalls("recall_group_msg", 2, 300ms));
  // Its task reads the switch when it runs: it must have run before the
  // switch goes back on, and then lets the manager go.
  ASSERT_TRUE(testing::TasksIdle(*m_));
  ASSERT_TRUE(base::testing::Eventually([&] { return m_.use_count() == idle; }));

  // Delivered without a recall handle: counted as sent, skipped with a line.
  setOverride("self-recall", {{"enabled", true}});
  // An empty answer lacks msg_seq and msg_random, so there is nothing to recall by.
  fw_->Answer("send_group_msg", json::object());
  EXPECT_TRUE(services::sendGroupText(*m_, nullptr, kBot, kGroup, "no handle"));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 3u);
  EXPECT_EQ(linesWith("机器人消息未返回撤回句柄，跳过自动撤回").size(), 1u);
  clock_->Advance(60s);
  EXPECT_FALSE(fw_->WaitCalls("recall_group_msg", 2, 300ms));
}

// Threads of this process, from /proc/self/status.
int processThreads() {
  // The number is cut out behind the eight characters of the label, and stoi passes over the
  // blanks before it. With no such line the function gives -1, which the caller's ASSERT_GT turns
  // into a failure.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(GroupRecordTest, ABurstOfSelfRecallsOnASlowFrameworkStaysOnTheWorkers) {
  seedRecord({{"group_id", kGroup}, {"initialized", true}});
  setOverride("self-recall", {{"enabled", true}, {"delay_seconds", 5}});
  // Every recall hangs until the test lets go, as on a framework that takes
  // seconds to answer.
  auto release = std::make_shared<base::Event>();
  // The event is captured by value as a shared pointer, so it lives as long as the script, even if
  // the test body ends early.
  fw_->Script("recall_group_msg", [release](const base::ContextPtr& ctx, const json&) -> base::Result<json> {
    release->Wait(*ctx);
    return json(nullptr);
  });
  const int before = processThreads();
  ASSERT_GT(before, 0);
  // Sent from a few threads, as a busy bot does; each send costs a settings
  // read, so one thread would take long under the sanitizers.
  constexpr int kSends = 10'000;
  constexpr int kSenders = 8;
  std::atomic<int> failed{0};
  {
    // The inner block matters: a jthread joins when it is destroyed, so all 10000 sends, 1250 from
    // each of 8 threads, are done before the clock moves.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kSends / kSenders; ++i) {
          if (!services::sendGroupText(*m_, nullptr, kBot, kGroup, "hi")) ++failed;
        }
      });
    }
  }
  ASSERT_EQ(failed.load(), 0);
  ASSERT_EQ(fw_->CallCount("send_group_msg"), static_cast<size_t>(kSends));
  // The clock stood still during the sends, so all recalls fall due in this one step.
  clock_->Advance(5s);
  // Once as many recalls hang as there are workers, the rest of the ten thousand have to wait in
  // line.
  ASSERT_TRUE(fw_->WaitCalls("recall_group_msg", static_cast<size_t>(kBackgroundTaskWorkers)));
  const int during = processThreads();
  // The workers were running before; the shared timer thread may start now.
  EXPECT_LE(during, before + 4) << "threads before " << before << ", during " << during;
  // Far more recalls than the pool's slots: they wait for a worker, none is
  // dropped.
  EXPECT_TRUE(linesWith("后台任务队列已满").empty());
  release->Set();
  // A loaded machine takes long over ten thousand recalls: wait as long as
  // they keep coming.
  for (size_t seen = 0; !fw_->WaitCalls("recall_group_msg", kSends);) {
    const size_t now = fw_->CallCount("recall_group_msg");
    ASSERT_GT(now, seen) << "no recall for 30 s";
    seen = now;
  }
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), static_cast<size_t>(kSends));
}

TEST_F(GroupRecordTest, SelfRecallCommandsAndListedBots) {
  seedRecord({{"group_id", kGroup}, {"initialized", true}});
  sdk::Event ev = groupMessage("x");
  auto lastText = [&] { return sentMessages().back()[0]["data"]["text"].get<std::string>(); };
  // The cases run in order on one record and build on each other: 60006 is added twice yet listed
  // once below. The time must be a whole number from 1 to 86400, with blanks and a plus sign
  // allowed. The recall switch comes last, so the answers before it are not recalled.
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  } cases[] = {
      {"设置撤回时间", "0", "格式：设置撤回时间+秒数，范围 1 到 86400 秒"},
      {"设置撤回时间", "86401", "格式：设置撤回时间+秒数，范围 1 到 86400 秒"},
      {"设置撤回时间", "1.5", "格式：设置撤回时间+秒数，范围 1 到 86400 秒"},
      {"设置撤回时间", " +30 ", "本群消息将在发送 30 秒后自动撤回"},
      {"设置撤回机器", "60006 60007", "格式：设置撤回机器+QQ号，或设置撤回机器 @机器人"},
      {"设置撤回机器", "60006", "已将机器人 60006 加入本群自动撤回名单"},
      {"设置撤回机器", "＋60006", "已将机器人 60006 加入本群自动撤回名单"},
      {"开启撤回自身", "", "本群撤回自身开关已更新"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(services::handleSelfRecallCommand(*m_, nullptr, ev, c.command, c.args));
    EXPECT_EQ(lastText(), c.want) << c.command << c.args;
  }
  json recall = services::groupModuleSettingsFor(*m_, kBot, kGroup, "self-recall");
  EXPECT_EQ(recall["bot_qqs"], json::array({"60006"}));
  EXPECT_EQ(recall["delay_seconds"], 30);
  EXPECT_FALSE(services::handleSelfRecallCommand(*m_, nullptr, ev, "其他", ""));

  sdk::Event other = groupMessage("from another bot", "60006");
  // A seq of its own, 11, tells this recall apart from that of the bot's own message with 7.
  other.MsgSeq = 11;
  other.MsgRandom = 12;
  services::scheduleConfiguredBotRecall(*m_, other);
  clock_->Advance(30s);
  // The answer to 开启撤回自身 goes too, being the bot's own message.
  ASSERT_TRUE(fw_->WaitCalls("recall_group_msg", 2));
  std::vector<json> recalled;
  for (const auto& c : fw_->Calls()) {
    if (c.action == "recall_group_msg") recalled.push_back(c.params["msg_seq"]);
  }
  // The two recalls may arrive in either order, so they are sorted before the comparison.
  std::sort(recalled.begin(), recalled.end());
  EXPECT_EQ(recalled, (std::vector<json>{7, 11}));

  sdk::Event dm = ev;
  dm.GroupID.clear();
  // The time command fails because no record belongs to the empty group number; the switch is
  // refused with a text of its own.
  EXPECT_TRUE(services::handleSelfRecallCommand(*m_, nullptr, dm, "设置撤回时间", "30"));
  EXPECT_TRUE(services::handleSelfRecallCommand(*m_, nullptr, dm, "开启撤回自身", ""));
  std::vector<json> texts;
  for (const auto& c : fw_->Calls()) {
    if (c.action == "send_friend_msg") texts.push_back(c.params["message"][0]["data"]["text"]);
  }
  EXPECT_EQ(texts, (std::vector<json>{"操作失败：当前群尚未初始化", "分群撤回开关只能在群聊中设置"}));
}

// ---- lists ----

TEST_F(GroupRecordTest, BlacklistKicksOnlyUnprotectedMembers) {
  seedRecord({{"group_id", kGroup}, {"initialized", true}, {"owner_qq", "31000"}});
  auto add = [&](const char* collection, json v) { ASSERT_TRUE(store_->UpsertItem(collection, "", v)); };
  // Leading zeros do not matter: this entry matches sender 30003.
  add("lists", {{"qq", "0030003"}, {"list_type", "黑名单"}, {"self_id", kBot}, {"groups", {kGroup}}});
  // Black with a capital and a trailing space still counts as a blacklist entry, but 31000 is the
  // recorded group owner and is spared.
  add("lists", {{"qq", "31000"}, {"list_type", "Black "}, {"self_id", kBot}, {"groups", {kGroup}}});
  add("global-lists", {{"qq", "30004"}, {"list_type", "black"}, {"self_id", "10009"}});
  add("global-lists", {{"qq", "30005"}, {"list_type", "black"}, {"self_id", kBot}});
  // 30005 is on both lists, and the white entry wins.
  add("global-lists", {{"qq", "30005"}, {"list_type", "white"}, {"self_id", kBot}});
  EventContext ctx;
  EXPECT_TRUE(services::blocklisted(*m_, ctx, groupMessage("x", "30003"), false));
  // The kick may go out under either action name, so the two counts are added; one member was
  // kicked.
  EXPECT_EQ(fw_->CallCount("kick_group_member") + fw_->CallCount("set_group_kick"), 1u);
  EXPECT_FALSE(services::blocklisted(*m_, ctx, groupMessage("x", "31000"), false));
  // 30004 is listed for bot 10009, which does not concern this bot.
  EXPECT_FALSE(services::blocklisted(*m_, ctx, groupMessage("x", "30004"), true));
  EXPECT_FALSE(services::blocklisted(*m_, ctx, groupMessage("x", "30005"), true));
  sdk::Event elsewhere = groupMessage("x", "30003");
  elsewhere.GroupID = "29999";
  // The entry names just the group 20002, so the same member is left alone elsewhere.
  EXPECT_FALSE(services::blocklisted(*m_, ctx, elsewhere, false));
  EXPECT_EQ(linesWith("黑名单成员已踢出").size(), 1u);
  EXPECT_EQ(linesWith("黑名单命中受保护成员，已跳过踢出").size(), 1u);
}

}  // namespace
}  // namespace plugin::services
