/*
 * Drives the QR, card and speech steps and their commands directly, without the dispatcher or the
 * pipeline. Each test writes module settings, hands over a built event, and then reads the outcome
 * from the calls the scripted framework recorded, the texts sent, the stored settings or the log.
 * The QR detector is a stub that notes the addresses it is given, except in one test that
 * downloads from a silent local port. Calls, texts and settings pile up within a test, so later
 * expectations depend on the steps before them.
 */
#include "plugin/moderation/policies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "base/scope.h"

#include "plugin/dispatch/testing_manager.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/state.h"
#include "plugin/services/address_guard.h"
#include "plugin/services/group_record.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";
constexpr const char* kMember = "33000";

class PolicyTest : public plugin::testing::CommandFixture {
 protected:
  // The group record makes 31000 the owner and 32000 a deputy. 32100 is an admin in the
  // framework's member list only, so a step that spares this member must have asked that list. The
  // base SetUp comes first because the rows and answers below go into what it prepares.
  void SetUp() override {
    CommandFixture::SetUp();
    addRow("group-authorizations", {{"group_id", kGroup},
                                    {"owner_qq", "31000"},
                                    {"deputy_owner_qq", json::array({"32000"})},
                                    {"initialized", true},
                                    {"member_role_mapping_version", 2},
                                    {"enabled", true},
                                    {"account_group_settings", {{kBot, {{"enabled", true}}}}}});
    fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
    fw_->Answer("get_group_member_list", json::array({{{"user_id", 33000}, {"role", "member"}},
                                                      {{"user_id", 32100}, {"role", "admin"}}}));
    // Reads qr_found_ at the time of the scan, so a test may change the answer between two calls.
    // One entry is stored per scan, not per address: scanned_.size() counts scans.
    m_->moderationState().qrDetector = [this](const base::ContextPtr&, const std::vector<std::string>& urls) {
      scanned_.push_back(urls);
      return base::Result<bool>(qr_found_);
    };
  }

  // The two numbers given to recallable are what a recall needs; tests that want a message that
  // cannot be recalled set MsgSeq back to 0.
  sdk::Event groupEvent(std::string user = kMember, std::string role = "member") {
    return sdk::testing::GroupMessage(kBot, kGroup).from(std::move(user), std::move(role)).recallable(7, 8);
  }
  sdk::Event imageEvent(std::vector<std::string> urls, std::string role = "member") {
    sdk::Event ev = groupEvent(kMember, std::move(role));
    for (const auto& u : urls) ev.Message.emplace_back("image", json{{"url", u}});
    return ev;
  }
  // Merges key by key, so what an earlier call in the same test set stays in force until it is
  // overwritten. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void setModule(std::string_view module, json values) {
    ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, module, [&](json& o) {
      for (auto& [k, v] : values.items()) o[k] = v;
    }));
  }
  json module(std::string_view name) { return services::groupModuleSettingsFor(*m_, kBot, kGroup, name); }
  // One string per group message, its text segments joined. Other segments are dropped, but a
  // message without text still yields an empty string, so the size is the number of messages sent.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      std::string t;
      for (const auto& seg : c.params["message"]) {
        if (seg["type"] == "text") t += seg["data"]["text"].get<std::string>();
      }
      out.push_back(t);
    }
    return out;
  }
  std::vector<json> calls(const std::string& action) {
    std::vector<json> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == action) out.push_back(c.params);
    }
    return out;
  }
  static ConfiguredCommand cmd(std::string canonical, std::string args = "") {
    return {canonical, canonical, std::move(args), "", true};
  }

  // A scan finds a code unless the test says otherwise; a test that wants scans without punishment
  // must set this to false first.
  bool qr_found_ = true;
  std::vector<std::vector<std::string>> scanned_;
};

// ---- QR ----

TEST_F(PolicyTest, QRCommandsSetTheSwitches) {
  // Kick is on beforehand so that the next switch can be seen to turn it off.
  setModule("media-policy", {{"qr_kick", true}});
  auto ev = groupEvent("31000", "owner");
  // This name is none of the switches, so the handler leaves it to others and sends nothing.
  EXPECT_FALSE(handleBatch15QRCodeCommand(*m_, nullptr, ev, cmd("开启二维码")));
  // Turning mute on does three things: it sets qr_mute, clears qr_kick, since the two exclude each
  // other, and sets qr_monitor, without which no action would run.
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, ev, cmd("开启二维码禁言")));
  json s = module("media-policy");
  EXPECT_EQ(s["qr_mute"], true);
  EXPECT_EQ(s["qr_kick"], false);
  EXPECT_EQ(s["qr_monitor"], true);
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, ev, cmd("开启二维码撤回")));
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, ev, cmd("关闭二维码监控")));
  s = module("media-policy");
  EXPECT_EQ(s["qr_monitor"], false);
  EXPECT_EQ(s["qr_recall"], true);  // the action switches keep their values
  EXPECT_EQ(s["qr_mute"], true);
  // An argument after a switch is answered with the usage text.
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, ev, cmd("开启二维码监控", "x")));
  sdk::Event dm = ev;
  // Without a group the reply goes to the sender as a friend message. That is why five commands
  // leave only four group texts below.
  dm.GroupID.clear();
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, dm, cmd("开启二维码监控")));
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"二维码禁言已开启", "二维码撤回已开启", "二维码监控已关闭",
                                                   "格式：开启二维码监控"}));
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);

  // A group without a record fails with the record's error.
  auto other = ev;
  other.GroupID = "20999";
  ASSERT_TRUE(handleBatch15QRCodeCommand(*m_, nullptr, other, cmd("开启二维码踢出")));
  EXPECT_EQ(sentTexts().back(), "操作失败：当前群尚未初始化");
}

// Checks which framework actions follow from each set of switches, in which order, with what reply
// and for how long.
TEST_F(PolicyTest, QRActionsFollowTheSwitches) {
  struct Case {
    const char* name;
    json settings;
    bool with_seq;
    std::vector<std::string> actions;  // framework actions in order
    std::string reply;
    // 0 means no duration is checked. The seconds come from qr_mute_seconds, then mute_seconds,
    // then a default of 600: 0 and 120 give 120, 0 and 0 give 600, and "1e999", too large for a
    // double, counts as absent and also gives 600.
    int64_t mute_seconds;
  } cases[] = {
      {"monitor only", {{"qr_monitor", true}}, true, {}, "检测到你发送了二维码\n操作：提醒", 0},
      {"recall and mute",
       {{"qr_monitor", true}, {"qr_recall", true}, {"qr_mute", true}},
       true,
       {"recall_group_msg", "set_group_mute"},
       "检测到你发送了二维码\n操作：撤回、禁言",
       600},
      {"kick wins over mute",
       {{"qr_monitor", true}, {"qr_mute", true}, {"qr_kick", true}},
       true,
       {"kick_group_member"},
       "检测到你发送了二维码\n操作：踢出",
       0},
      {"fallback seconds",
       {{"qr_monitor", true}, {"qr_mute", true}, {"qr_mute_seconds", 0}, {"mute_seconds", 120}},
       true,
       {"set_group_mute"},
       "检测到你发送了二维码\n操作：禁言",
       120},
      {"both zero", {{"qr_monitor", true}, {"qr_mute", true}, {"qr_mute_seconds", 0}, {"mute_seconds", 0}}, true,
       {"set_group_mute"}, "检测到你发送了二维码\n操作：禁言", 600},
      {"not a number", {{"qr_monitor", true}, {"qr_mute", true}, {"qr_mute_seconds", "1e999"}}, true,
       {"set_group_mute"}, "检测到你发送了二维码\n操作：禁言", 600},
      {"no sequence",
       {{"qr_monitor", true}, {"qr_recall", true}, {"qr_mute", true}},
       false,
       {"set_group_mute"},
       "检测到二维码，但处理失败：消息缺少撤回序号",
       600},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh framework for each case, or the calls of the previous case would be counted again.
    // It must be in place before SetUp, which scripts its answers on it.
    fw_ = std::make_shared<plugin::testing::ScriptedFramework>();
    SetUp();
    auto ev = imageEvent({"http://127.0.0.1/" + std::to_string(i++) + ".png"});
    // Without the numbers the recall fails, but the mute is still carried out, the reply names the
    // failure, and the step still takes the message.
    if (!c.with_seq) ev.MsgSeq = ev.MsgRandom = 0;
    EXPECT_TRUE(qrCodePolicy(*m_, nullptr, c.settings, ev));
    std::vector<std::string> acted;
    for (const auto& call : fw_->Calls()) {
      if (call.action != "send_group_msg" && call.action != "get_group_member_list") acted.push_back(call.action);
    }
    // Compares the order too: with both switches on, the recall comes before the mute.
    EXPECT_EQ(acted, c.actions);
    ASSERT_EQ(sentTexts().size(), 1u);
    EXPECT_EQ(sentTexts()[0], c.reply);
    if (c.mute_seconds > 0) {
      auto mutes = calls("set_group_mute");
      ASSERT_EQ(mutes.size(), 1u);
      EXPECT_EQ(mutes[0]["duration_sec"], c.mute_seconds);
    }
    // A member kicked for a QR code may apply to join again, unlike one kicked for a forbidden
    // card.
    for (const auto& k : calls("kick_group_member")) EXPECT_EQ(k["reject_add_request"], false);
  }
}

// Walks through the ways a sender is spared, first those known locally and last the one that needs
// the framework's member list.
TEST_F(PolicyTest, QRExemptionsAndAddresses) {
  const json on = {{"qr_monitor", true}, {"qr_mute", true}};
  // An ordinary role asks nobody; an empty role asks the member list.
  qr_found_ = false;
  // The stub finds nothing here, so the false result alone would not show that a scan took place;
  // the size of scanned_ and the log lines do.
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, imageEvent({"http://a/1.png"}, "0")));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 0u);
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, imageEvent({"http://a/1.png"}, "")));
  EXPECT_EQ(fw_->CallCount("get_group_member_list"), 1u);
  EXPECT_EQ(scanned_.size(), 2u);
  EXPECT_EQ(linesWith("图片未识别出二维码").size(), 2u);

  // Managers by role, by the record or by the plugin's lists are never scanned.
  qr_found_ = true;
  // Emptied so that the check after the exemptions covers only them: a single scan of an exempt
  // sender would leave an entry.
  scanned_.clear();
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, imageEvent({"http://a/1.png"}, "admin")));
  auto deputy = imageEvent({"http://a/1.png"});
  // The role on the event stays "member", so only the deputy entry in the group record can spare
  // this sender.
  deputy.Sender.UserID = "32000";
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, deputy));
  addRow("managers", {{"qq", "33001"}, {"self_id", kBot}, {"groups", json::array({kGroup})}});
  auto listed = imageEvent({"http://a/1.png"});
  listed.Sender.UserID = "33001";
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, listed));
  // From here on 33000 is exempt for the rest of the test, so any check that needs this member to
  // be ordinary has to come earlier.
  addRow("lists", {{"qq", kMember}, {"list_type", "white"}, {"self_id", kBot}, {"groups", json::array({kGroup})}});
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, imageEvent({"http://a/1.png"})));
  EXPECT_TRUE(scanned_.empty());
  // A framework admin by the member list is spared after the query.
  auto admin = imageEvent({"http://a/1.png"}, "");
  // The empty role is what makes the step ask the member list before the scan; with an ordinary
  // role it would go straight to scanning.
  admin.Sender.UserID = "32100";
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, admin));
  EXPECT_TRUE(scanned_.empty());
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 0u);
}

TEST_F(PolicyTest, QRAddressesAndOffSwitch) {
  const json on = {{"qr_monitor", true}};
  qr_found_ = false;
  // Five distinct images: four scanned; repeats once.
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on,
                            imageEvent({"http://a/1", "http://a/1", "http://a/2", "http://a/3", "http://a/4",
                                        "http://a/5"})));
  ASSERT_EQ(scanned_.size(), 1u);
  EXPECT_EQ(scanned_[0], (std::vector<std::string>{"http://a/1", "http://a/2", "http://a/3", "http://a/4"}));
  // A local path only: nothing to download, a warning with the keys.
  sdk::Event local = groupEvent();
  // The capital in "Image" still counts as a picture. The warning lists the names of the data
  // fields but the test looks for no address, as there is none.
  local.Message.emplace_back("Image", json{{"file", "/tmp/x.png"}, {"summary", "[图片]"}});
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, local));
  auto warned = linesWith("二维码监控收到图片但缺少可下载地址");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("data_keys=file,summary"), std::string::npos) << warned[0];
  // Monitoring off, no image, no sender: nothing scanned.
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, json::object(), imageEvent({"http://a/9"})));
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, groupEvent()));
  auto anonymous = imageEvent({"http://a/9"});
  anonymous.Sender.UserID.clear();
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, on, anonymous));
  // Still the one scan from the top of the test; the local path, the off switch, the text message
  // and the missing sender added none.
  EXPECT_EQ(scanned_.size(), 1u);
  // A failed scan never punishes.
  m_->moderationState().qrDetector = [](const base::ContextPtr&, const std::vector<std::string>&) {
    return base::Result<bool>(base::Fail("图片超过 8MB 限制"));
  };
  // Kick is on, so the zero count below shows that the scan error held it back and not a missing
  // switch.
  EXPECT_FALSE(qrCodePolicy(*m_, nullptr, {{"qr_monitor", true}, {"qr_kick", true}}, imageEvent({"http://a/9"})));
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  EXPECT_EQ(linesWith("二维码图片识别失败").size(), 1u);
}

TEST_F(PolicyTest, ImageAddressesThatNeverAnswerAreAllTriedUntilTheEventEndsAndNeverPunish) {
  // A port that takes connections (the kernel's backlog) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  base::ScopeExit close_fd([fd] { ::close(fd); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one at bind, and getsockname reads it back
  // for the addresses below.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The backlog of 16 leaves room for all four connections, which nobody accepts until the
  // downloads are over.
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The address guard has to be told to let loopback addresses through. The variable belongs to
  // the whole process, so it is unset again when the test ends, on a failed assertion too.
  setenv(services::kAllowLoopbackEnv, "1", 1);
  base::ScopeExit unset([] { unsetenv(services::kAllowLoopbackEnv); });
  m_->moderationState().qrDetector = nullptr;                      // the real downloads
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);  // an event that ends first
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(qrCodePolicy(*m_, ctx, {{"qr_monitor", true}, {"qr_kick", true}},
                            imageEvent({base + "/1.png", base + "/2.png", base + "/3.png", base + "/4.png"})));
  const auto took = std::chrono::steady_clock::now() - started;
  // Ended by the event's context, well short of a download's own 12 s.
  EXPECT_LT(took, 10s);
  auto failed = linesWith("二维码图片识别失败");
  ASSERT_EQ(failed.size(), 1u);
  // One error per address, joined by line breaks that the log writes as a backslash and an n. Four
  // errors, and not one, show that the first silent address did not end the scan.
  EXPECT_NE(failed[0].find("context deadline exceeded\\ncontext deadline exceeded\\ncontext deadline exceeded\\n"
                           "context deadline exceeded"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  // Every address was asked, not only the first.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // The listening socket no longer blocks, so accept fails once the backlog is empty and the loop
  // ends instead of hanging. Connections the client has already given up are still in the queue
  // and count.
  int asked = 0;
  for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++asked) ::close(c);
  EXPECT_EQ(asked, 4);
}

// Anything not plainly ordinary fails, the empty role included, which is why an empty role costs a
// member list query. "members" shows that the whole word must match.
TEST(QRRoles, Ordinary) {
  for (const char* r : {"member", " MEMBER ", "0"}) EXPECT_TRUE(qrCodeOrdinaryRole(r)) << r;
  for (const char* r : {"", "admin", "owner", "1", "members"}) EXPECT_FALSE(qrCodeOrdinaryRole(r)) << r;
}

// ---- group cards ----

TEST(CardFold, ContainsAndDelete) {
  // " Ad " and "AD" are the same word once trimmed and folded, so deleting "aD" takes out both.
  // "sp" is only part of "spam" and does not match.
  const std::vector<std::string> list = {" Ad ", "spam", "AD"};
  EXPECT_TRUE(containsFold(list, "ad"));
  EXPECT_TRUE(containsFold(list, " SPAM"));
  EXPECT_FALSE(containsFold(list, "sp"));
  EXPECT_EQ(deleteFold(list, "aD"), (std::vector<std::string>{"spam"}));
  EXPECT_EQ(deleteFold(list, "x"), list);
  EXPECT_TRUE(deleteFold({}, "x").empty());
}

TEST_F(PolicyTest, CardWordCommands) {
  // The words start out as one text with a comma, not as an array. The first command that changes
  // them reads both words and writes an array back.
  setModule("card-management", {{"forbidden_words", "代刷, 广告"}});
  auto ev = groupEvent("31000", "owner");
  EXPECT_FALSE(handleCardWordCommand(*m_, nullptr, ev, cmd("加违禁词", "x")));
  // Leading plus signs, full-width ones too, and the blank after them are cut off before the word
  // is stored.
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("加名片词", "＋＋ 微商")));
  EXPECT_EQ(module("card-management")["forbidden_words"], json::array({"代刷", "广告", "微商"}));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("加名片词", "微商")));  // kept once
  // Deleting a word that is not listed gets the same answer as a real deletion.
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("删名片词", "不存在")));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("删名片词", "代刷")));
  EXPECT_EQ(module("card-management")["forbidden_words"], json::array({"广告", "微商"}));
  // Nothing is left once the plus sign is cut off, so this is answered with the usage text and the
  // list stays as it was.
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("加名片词", "+")));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("查看名片词")));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("查看名片词", "x")));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("切换名片词踢出")));
  EXPECT_EQ(module("card-management")["violation_action"], "kick");
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("清空名片词")));
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, ev, cmd("查看名片词")));
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"名片违禁词已更新", "名片违禁词已更新", "名片违禁词已更新",
                                                   "名片违禁词已更新", "格式：加名片词+词语",
                                                   "本群名片违禁词：\n广告\n微商", "格式：查看名片词",
                                                   "名片违禁词处理方式已切换为踢出", "名片违禁词已更新",
                                                   "本群名片违禁词：暂无数据"}));
  // Clearing stores an empty array; the key itself stays.
  EXPECT_EQ(module("card-management")["forbidden_words"], json::array());
}

TEST_F(PolicyTest, CardChangesAreRememberedAndAnnounced) {
  auto ev = groupEvent();
  ev.Sender.Card = " 小明 ";
  trackCardChange(*m_, nullptr, ev);  // first sighting: recorded only
  // Switched on only after the first sighting: the card was remembered while notices were off, and
  // that memory supplies the old name in the announcement.
  setModule("card-management", {{"rename_notice", true}});
  ev.Sender.Card = "小明";
  trackCardChange(*m_, nullptr, ev);  // blanks only: no change
  ev.Sender.Card = "小红";
  trackCardChange(*m_, nullptr, ev);
  // An empty card neither announces a change nor replaces the remembered 小红.
  ev.Sender.Card = "";
  trackCardChange(*m_, nullptr, ev);  // no card: never recorded
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"检测到群名片变更\nQQ：33000\n原名片：小明\n新名片：小红"}));

  // 清空名片缓存 forgets this group's cards only.
  auto elsewhere = ev;
  elsewhere.GroupID = "20003";
  elsewhere.Sender.Card = "甲";
  trackCardChange(*m_, nullptr, elsewhere);
  // Two groups have a remembered card by now, yet the reply counts 1, which shows that 20003 was
  // left alone.
  ASSERT_TRUE(handleCardWordCommand(*m_, nullptr, groupEvent("31000", "owner"), cmd("清空名片缓存")));
  EXPECT_EQ(sentTexts().back(), "已清空本群 1 条名片缓存");
  ev.Sender.Card = "小刚";
  trackCardChange(*m_, nullptr, ev);  // first sighting again
  // The rename notice and the reply to the clearing. 小刚 differs from 小红, so a third text would
  // mean that the old card had survived.
  EXPECT_EQ(sentTexts().size(), 2u);
}

TEST_F(PolicyTest, CardWordModeration) {
  // The empty word must be skipped, since it is contained in any card; the harmless card further
  // down would be punished otherwise. "VX" has to match the "vx" inside the card, and 0 seconds
  // falls back to 600.
  setModule("card-management", {{"forbidden_words", json::array({"", "VX"})}, {"mute_seconds", 0}});
  auto ev = groupEvent();
  ev.Sender.Card = "加vx领红包";
  ASSERT_TRUE(cardWordModeration(*m_, nullptr, ev));
  auto mutes = calls("set_group_mute");
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0]["duration_sec"], 600);
  EXPECT_TRUE(sentTexts().empty());  // no prompt for card words

  // The action is read without regard to case.
  setModule("card-management", {{"violation_action", "KICK"}});
  ASSERT_TRUE(cardWordModeration(*m_, nullptr, ev));
  auto kicks = calls("kick_group_member");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0]["reject_add_request"], true);

  // Neither action is carried out for cards, and the false result lets the message go on through
  // the pipeline.
  for (const char* action : {"recall", "warn"}) {
    setModule("card-management", {{"violation_action", action}});
    EXPECT_FALSE(cardWordModeration(*m_, nullptr, ev)) << action;
  }
  // Back to an action that works, so that the refusals below come from the sender or the card and
  // not from the setting.
  setModule("card-management", {{"violation_action", "mute"}});
  auto admin = ev;
  admin.Sender.Role = "admin";
  EXPECT_FALSE(cardWordModeration(*m_, nullptr, admin));
  auto clean = ev;
  clean.Sender.Card = "小明";
  EXPECT_FALSE(cardWordModeration(*m_, nullptr, clean));
  // Ordinary on the event but admin by the member list: spared at the check.
  auto hidden = ev;
  hidden.Sender.UserID = "32100";
  hidden.Sender.Role = "";
  EXPECT_FALSE(cardWordModeration(*m_, nullptr, hidden));
  // Still the one mute and the one kick from the top of the test.
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 1u);
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 1u);
}

// ---- speech policy ----

TEST_F(PolicyTest, SpeechCommands) {
  auto ev = groupEvent("31000", "owner");
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启群禁言")));
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启群撤回", "x")));
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启针对撤回", "33001")));
  // Opening the same target twice answers the same but stores 33001 once.
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启针对撤回", "33001")));
  // Two numbers are refused, and so is a mention together with a number further down: a command
  // takes exactly one target, and a refused one changes nothing.
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启针对禁言", "33001 33002")));
  auto mention = ev;
  mention.Message.emplace_back("at", json{{"qq", "33003"}});
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, mention, cmd("开启针对禁言")));
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, mention, cmd("开启针对禁言", "33004")));
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("关闭针对撤回", "33009")));
  // Just below the range, just above it, no number at all, and negative: each gets the usage text,
  // and none is pulled into the range.
  for (const char* arg : {"0", "43201", "abc", "-5"}) {
    ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("设定针对禁言时间", arg)));
  }
  // The upper limit itself is accepted, with a plus sign in front; 43200 minutes are 30 days.
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("设定针对禁言时间", "+43200")));
  json s = module("speech");
  EXPECT_EQ(s["group_mute"], true);
  EXPECT_EQ(s["target_recall_qqs"], json::array({"33001"}));
  EXPECT_EQ(s["target_mute_qqs"], json::array({"33003"}));
  EXPECT_EQ(s["target_mute_minutes"], 43200);
  const std::string usage = "格式：设定针对禁言时间+分钟，范围 1 到 43200";
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{
                             "全群发言禁言已开启", "格式：开启群撤回", "针对撤回已开启：33001",
                             "针对撤回已开启：33001", "格式：开启针对禁言QQ号，或开启针对禁言 @成员",
                             "针对禁言已开启：33003", "格式：开启针对禁言QQ号，或开启针对禁言 @成员",
                             "针对撤回已关闭：33009", usage, usage, usage, usage, "针对禁言时间已设为 43200 分钟"}));
  auto dm = ev;
  dm.GroupID.clear();
  ASSERT_TRUE(handleSpeechPolicyCommand(*m_, nullptr, dm, cmd("开启群禁言")));
  EXPECT_FALSE(handleSpeechPolicyCommand(*m_, nullptr, ev, cmd("开启禁言")));
}

TEST_F(PolicyTest, SpeechPolicyActs) {
  // Group-wide mute with the defaults: one minute, source 发言限制.
  setModule("speech", {{"group_mute", true}});
  auto ev = groupEvent();
  ASSERT_TRUE(speechPolicy(*m_, nullptr, ev));
  auto mutes = calls("set_group_mute");
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0]["duration_sec"], 60);
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 0u);
  EXPECT_TRUE(sentTexts().empty());
  auto ledger = store_->RuntimeMutes(kBot, kGroup, clock_->Now());
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 1u);

  // Minutes times 60, after cutting fractions and raising anything below 1 to 1: 2.9 becomes 2 and
  // gives 120 seconds, -3 becomes 1 and gives 60. A number held as text works as well.
  struct Case {
    json minutes;
    int64_t seconds;
  } cases[] = {{0, 60}, {-3, 60}, {2.9, 120}, {"5", 300}};
  for (const auto& c : cases) {
    setModule("speech", {{"target_mute_minutes", c.minutes}});
    ASSERT_TRUE(speechPolicy(*m_, nullptr, ev));
    EXPECT_EQ(calls("set_group_mute").back()["duration_sec"], c.seconds) << c.minutes;
  }

  // Targeted recall; without a sequence nothing is recalled but the message is taken.
  setModule("speech", {{"group_mute", false}, {"target_recall_qqs", "33000, 33001"}});
  ASSERT_TRUE(speechPolicy(*m_, nullptr, ev));
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 1u);
  auto unsequenced = ev;
  unsequenced.MsgSeq = 0;
  ASSERT_TRUE(speechPolicy(*m_, nullptr, unsequenced));
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 1u);
  // Others speak freely; admins, deputies by the member list, white-listed members too.
  auto other = ev;
  other.Sender.UserID = "33005";
  EXPECT_FALSE(speechPolicy(*m_, nullptr, other));
  // Now everyone in the group is restricted, so the senders below get through only by their
  // exemption.
  setModule("speech", {{"group_recall", true}});
  auto admin = ev;
  admin.Sender.Role = "owner";
  EXPECT_FALSE(speechPolicy(*m_, nullptr, admin));
  auto hidden = ev;
  hidden.Sender.UserID = "32100";
  // The event calls this sender a member and is overruled by the member list: unlike the QR step,
  // this one asks the list for an ordinary role too.
  hidden.Sender.Role = "member";
  EXPECT_FALSE(speechPolicy(*m_, nullptr, hidden));
  addRow("lists", {{"qq", kMember}, {"list_type", "white"}, {"self_id", kBot}, {"groups", json::array({kGroup})}});
  EXPECT_FALSE(speechPolicy(*m_, nullptr, ev));
  // Still the one targeted recall from above.
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 1u);
  EXPECT_TRUE(sentTexts().empty());
}

// Cuts towards zero, so -2.9 gives -2 and not -3. 1e300 does not fit an int64_t, and converting it
// would be undefined in C++, so it has to come back as 0.
TEST(WholeUnits, Cuts) {
  EXPECT_EQ(wholeUnits(2.9), 2);
  EXPECT_EQ(wholeUnits(-2.9), -2);
  EXPECT_EQ(wholeUnits(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(wholeUnits(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(wholeUnits(1e300), 0);
}

}  // namespace
}  // namespace plugin::moderation
