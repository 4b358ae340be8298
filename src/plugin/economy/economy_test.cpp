/*
 * Checks the economy's plain functions with tables, and its command handlers end to end on a real
 * manager. The fixture joins a scripted framework, a fake clock and a store in a temporary
 * directory. A test switches modules on or seeds rows, runs a handler through run(), then compares
 * the texts sent and the balances kept. The clock moves only when a test advances it, and a shared
 * flag makes saves fail. Many tests are one long story: later replies depend on the coins,
 * settings and time left by earlier steps, so their order matters.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/economy/goods.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/manager.h"
#include "plugin/testing_framework.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::economy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Also used as an ordinary account: robbing it is refused, while the whole-group coin test lists
// it as a member and expects it to be paid.
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";

// Answers the values given, in turn, then repeats the last one.
class FixedRandom final : public base::Random {
 public:
  // Needs at least one value: with an empty list, size() - 1 wraps around and the index in
  // Uint64() points at nothing.
  explicit FixedRandom(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Uint64() override {
    // The atomic step gives each caller its own position, even across threads. Positions past the
    // end are cut to the last one: {0, 4} answers 0, 4, 4 and so on.
    const size_t i = next_.fetch_add(1);
    return values_[std::min(i, values_.size() - 1)];
  }

 private:
  std::vector<uint64_t> values_;
  std::atomic<size_t> next_{0};
};

// ---- plain functions ----

TEST(RandomRange, Forms) {
  // lo and hi are inclusive bounds on the result for any draw; equal bounds pin it. "0|5" must
  // start at 1, because the minimum is raised to 1, and "5|3" collapses to 5, because its upper
  // end lies below the lower one.
  struct Case {
    const char* text;
    int64_t lo;
    int64_t hi;
  } cases[] = {
      {"5", 5, 5},     {"2|6", 2, 6},   {"0|5", 1, 5},   {"5|3", 5, 5},
      {"5|x", 5, 5},   {"5|", 5, 5},    {"", 1, 1},      {"abc", 1, 1},
      {"-3", 1, 1},    {" 4 | 4 ", 4, 4}, {"3|4|9", 3, 4},
      // Beyond 64 bits: read as no number, so the fallback and the minimum.
      {"99999999999999999999", 1, 1},  {"1|99999999999999999999", 1, 1},
      {"1|9223372036854775807", 1, INT64_MAX},
  };
  // The raw draws include one close to the top of 64 bits, so that reducing a huge unsigned draw
  // can't leave the range or turn negative.
  for (uint64_t draw : {uint64_t{0}, uint64_t{1}, uint64_t{7}, UINT64_MAX - 1000}) {
    FixedRandom r({draw});
    for (const auto& c : cases) {
      const int64_t v = randomRange(c.text, 1, r);
      EXPECT_GE(v, c.lo) << c.text;
      EXPECT_LE(v, c.hi) << c.text;
    }
  }
  // 2 to 6 holds five values, so draw 0 must land on 2 and draw 4 on 6. This shows that the upper
  // end is included, which the bounds check above can't prove.
  FixedRandom low({0});
  EXPECT_EQ(randomRange("2|6", 1, low), 2);
  FixedRandom high({4});
  EXPECT_EQ(randomRange("2|6", 1, high), 6);
}

TEST(RetiredPointsWords, Table) {
  // The fixed words match only as a whole, after trimming. The transfer word also matches with an
  // amount or a mention behind it, spaced or not, but not with other text: 积分转让给我 stays ordinary
  // chat.
  struct Case {
    const char* text;
    bool mention;
    bool retired;
  } cases[] = {
      {"我的积分", false, true},      {" 查询积分 ", false, true},  {"积分抽奖", false, true},
      {"积分签到", false, true},      {"积分转让", false, true},    {"积分转让 10", false, true},
      {"积分转让10", false, true},    {"积分转让+10", false, true}, {"积分转让 @x", true, true},
      {"积分转让给我", false, false}, {"我的积分呢", false, false}, {"签到", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> mentions;
    // Only the @x row passes a mentioned account, beside the text rather than inside it.
    if (c.mention) mentions.push_back("123456");
    EXPECT_EQ(isRetiredLegacyPointsCommand(c.text, mentions), c.retired) << c.text;
  }
}

TEST(GroupRoleLabels, Table) {
  // Digits, English words and Chinese labels end in three labels, whatever their case or outer
  // spaces. Unknown or empty roles fall to the lowest one, so an unexpected value grants no rank.
  const std::pair<const char*, const char*> cases[] = {
      {"2", "群主"},        {"OWNER", "群主"},        {" 群主 ", "群主"},  {"1", "副群主"},
      {"admin", "副群主"},  {"管理员", "副群主"},     {"Administrator", "副群主"},
      {"member", "普通成员"}, {"", "普通成员"},       {"3", "普通成员"},
  };
  for (const auto& [role, label] : cases) EXPECT_EQ(internal::groupRoleLabel(role), label) << role;
}

TEST(RockPaperScissors, ChoicesAndOutcomes) {
  // Leading plus and hash signs, in half or full width, and spaces are dropped before the choice
  // is matched. An unknown choice gives an empty string, not an error.
  EXPECT_EQ(internal::normalizeRPSChoice("＃石头"), "石头");
  EXPECT_EQ(internal::normalizeRPSChoice("+布"), "布");
  EXPECT_EQ(internal::normalizeRPSChoice(" ＋# 剪刀 "), "剪刀");
  EXPECT_EQ(internal::normalizeRPSChoice("拳头"), "");
  EXPECT_EQ(internal::normalizeRPSChoice(""), "");
  // The member's choice comes first and the bot's second; swapping the arguments would turn every
  // win into a loss.
  EXPECT_EQ(internal::rpsOutcome("石头", "剪刀"), "你赢了");
  EXPECT_EQ(internal::rpsOutcome("剪刀", "布"), "你赢了");
  EXPECT_EQ(internal::rpsOutcome("布", "石头"), "你赢了");
  EXPECT_EQ(internal::rpsOutcome("石头", "布"), "你输了");
  EXPECT_EQ(internal::rpsOutcome("布", "布"), "平局");
}

TEST(GoodsText, SplitAndCardLines) {
  // The ID ends at the first space and the rest stays whole, so a name may hold spaces itself. The
  // full-width plus before the ID is dropped.
  IDValue a = splitCoinStoreIDValue("＋3 新名字 很长");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.id, "3");
  EXPECT_EQ(a.value, "新名字 很长");
  EXPECT_FALSE(splitCoinStoreIDValue("3").ok);
  // A line break can end the ID too. "\r\n" and a lone "\r" both split cards, blank lines vanish
  // and each card is trimmed, which leaves A1, B2 and C3.
  IDValue codes = splitCoinStoreIDValue("7\r\nA1\r\n\r\n B2 \rC3");
  ASSERT_TRUE(codes.ok);
  EXPECT_EQ(coinStoreCardLines(codes.value), (std::vector<std::string>{"A1", "B2", "C3"}));
  // The price is stored as a double here, yet has to be written as 20, without a fraction.
  EXPECT_EQ(coinStoreOrderDelivery(json{{"display_id", 3}, {"name", "会员"}, {"price", 20.0}, {"delivery_code", "K"}}),
            "商品兑换卡密\n商品：[3] 会员\n消耗：20 金币\n卡密：K");
}

// ---- handlers on a manager with a store ----

class EconomyTest : public ::testing::Test {
 protected:
  // Builds the manager first, then opens the store and attaches it, and last writes the group's
  // authorization record. Handlers need all three: without a store, for one, rows() answers an
  // empty list. The ASSERT lines stop the setup at the first failure, so a test body doesn't run
  // on a half-built fixture.
  void SetUp() override {
    auto log = logs_.logger(base::LogLevel::Info);
    ManagerOptions opts;
    opts.clock = clock_;
    // Timers, manager and store share one fake clock, so a single Advance moves them together.
    opts.timers = std::make_shared<base::TimerQueue>(clock_);
    opts.version = "1.01";
    auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, config::Config{}, std::move(opts));
    ASSERT_TRUE(m);
    m_ = *m;
    datastore::StoreOptions so;
    so.clock = clock_;
    // The hook holds its own copy of the shared pointer instead of the fixture, so the flag stays
    // alive as long as the store keeps the hook. Tests flip the flag through fail_ and the next
    // save sees it.
    auto fail = fail_;
    so.before_save = [fail]() -> base::Status {
      if (*fail) return base::Fail("磁盘已满");
      return base::Ok();
    };
    auto store = datastore::Store::Open(tmp_.path() / "suite.json", so);
    ASSERT_TRUE(store);
    store_ = *store;
    m_->AttachSuiteStore(store_);
    // The one authorization row of the group. 30009 is a deputy only through this record: its
    // events say "member", and the status test still expects 副群主. Module settings live below
    // account_group_settings, under the bot's account, where setModule() adds them.
    json record{{"group_id", kGroup},
                {"owner_qq", "30000"},
                {"deputy_owner_qq", json::array({"30009"})},
                {"initialized", true},
                {"enabled", true},
                {"member_role_mapping_version", 2},
                {"account_group_settings", {{kBot, {{"enabled", true}}}}}};
    ASSERT_TRUE(store_->UpsertItem("group-authorizations", "", record));
    // Default answer for group messages, so that replies succeed unless a test scripts something
    // else.
    fw_->Answer("send_group_msg", json{{"msg_seq", 1}, {"msg_random", 2}});
  }
  void TearDown() override {
    // m_ is still null when SetUp stopped before creating the manager, so there may be nothing to
    // close.
    if (m_) EXPECT_TRUE(testing::CloseAndWait(*m_));
  }

  // The role is what the event claims about the sender. Tests make a private event from the result
  // by clearing GroupID.
  static sdk::Event groupEvent(const std::string& user, const std::string& role = "member") {
    return sdk::testing::GroupMessage(kBot, kGroup).from(user, role).nickname("n" + user);
  }
  // Builds the parsed command directly, so arguments reach the handler exactly as the test writes
  // them, spaces and full-width signs included.
  static ConfiguredCommand command(const std::string& name, const std::string& args = "") {
    return ConfiguredCommand{name, name, args, "", true};
  }
  // Sets a module's settings for the group (record overrides).
  void setModule(const std::string& module, const json& values) {
    // SetUp stores exactly one authorization row, so the first is the right one; at() throws if it
    // is absent.
    auto record = store_->Items("group-authorizations").at(0);
    json v = record.Values();
    // Writes key by key, creating missing levels on the way. Settings from an earlier call stay
    // unless they are named again.
    for (const auto& [k, val] : values.items()) v["account_group_settings"][kBot]["modules"][module][k] = val;
    // Passing the row's own ID replaces it. An empty ID, as in SetUp, would add a second
    // authorization row for the same group.
    ASSERT_TRUE(store_->UpsertItem("group-authorizations", record.id, v));
  }

  // Runs a link and answers the texts it sent into groups or private chats.
  template <class Link>
  std::vector<std::string> run(Link link, const sdk::Event& ev, const ConfiguredCommand& cmd) {
    // The call list grows through the whole test, so this mark separates the link's own calls from
    // those before it.
    const size_t before = fw_->Calls().size();
    // A link answers true when it has dealt with the command, and refusals count as that: a wrong
    // format still gives true and a reply.
    EXPECT_TRUE(link(*m_, base::Background(), ev, cmd)) << cmd.Canonical;
    std::vector<std::string> out;
    auto calls = fw_->Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& c = calls[i];
      // Other framework calls, such as setting a title, are left out, so the number of texts
      // equals the number of messages.
      if (c.action != "send_group_msg" && c.action != "send_friend_msg" && c.action != "send_private_msg") continue;
      std::string text;
      // Text segments of one message are joined. A message without text still adds an empty entry,
      // so it isn't lost from the count.
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") text += seg["data"].value("text", "");
      }
      out.push_back(text);
    }
    return out;
  }
  // The count check doesn't end the test, so an empty list has to give an empty string here
  // instead of reading a missing element.
  std::string one(const std::vector<std::string>& texts) {
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? std::string() : texts.back();
  }
  // Reads through the economy's own lookup, so it also sees the older rows that the handlers
  // accept.
  int64_t coins(const std::string& qq) { return coinLedgerFor(*m_, kBot, kGroup, qq).balance; }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  std::shared_ptr<testing::ScriptedFramework> fw_ = std::make_shared<testing::ScriptedFramework>();
  std::shared_ptr<std::atomic<bool>> fail_ = std::make_shared<std::atomic<bool>>(false);
  // Declared before m_ and store_: members are destroyed in reverse order, so the directory
  // outlives the fixture's hold on the store that saves into it.
  base::testing::TempDir tmp_;
  std::shared_ptr<Manager> m_;
  std::shared_ptr<datastore::Store> store_;
  base::testing::LogCapture logs_;
};

TEST_F(EconomyTest, SignInOncePerLocalDayWithMantouLimit) {
  // sign_points is text because it may be a range; "5" alone always awards 5. A sign_limit of 1
  // lets one member a day receive mantou.
  setModule("points", {{"sign_in", true}, {"sign_points", "5"}});
  setModule("mantou", {{"sign_enabled", true}, {"sign_value", 2}, {"sign_limit", 1}});
  std::string first = one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到")));
  EXPECT_NE(first.find("获得金币：5"), std::string::npos) << first;
  EXPECT_NE(first.find("今日第 1 位签到"), std::string::npos) << first;
  EXPECT_NE(first.find("本次获得 2 馒头"), std::string::npos) << first;
  // The repeated sign-in is answered but pays nothing, so the balance checked next is still 5.
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到"))), "今天已经签到过了");
  EXPECT_EQ(coins("30001"), 5);

  // The second member of the day: rank 2, the mantou limit of 1 is reached.
  clock_->Advance(1s);
  std::string second = one(run(handleCheckinRuntimeCommand, groupEvent("30002"), command("签到")));
  EXPECT_NE(second.find("今日第 2 位签到"), std::string::npos) << second;
  EXPECT_NE(second.find("签到馒头奖励：今日已发放或达到发放上限"), std::string::npos) << second;

  // A day later the same member may sign again, and the mantou limit starts afresh: coins go from
  // 5 to 10, mantou from 2 to 4.
  clock_->Advance(24h);
  std::string next = one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到")));
  EXPECT_NE(next.find("累计签到：2 天"), std::string::npos) << next;
  EXPECT_EQ(coins("30001"), 10);
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("我的签到"))),
            "签到状态：今日已签到\n当前金币：10\n当前馒头：4");
}

TEST_F(EconomyTest, SignInRefusalsAndFailedSave) {
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到"))), "本群签到功能尚未开启");
  // The argument check comes before the switch check: sign-in is still off here, yet the stray "x"
  // gets the format reply.
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到", "x"))), "格式：签到");
  sdk::Event priv = groupEvent("30001");
  priv.GroupID.clear();
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, priv, command("签到"))), "签到指令只能在群聊中使用");

  setModule("points", {{"sign_in", true}});
  *fail_ = true;
  // The hook refuses the save, so the award, the check-in row and the signed state must all be
  // dropped together. The sign-in after the flag is cleared proves the last one: had the state
  // stayed, it would answer that today is already signed.
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到"))),
            "签到执行失败，请检查签到配置");
  *fail_ = false;
  EXPECT_EQ(coins("30001"), 0);
  EXPECT_TRUE(store_->Items("checkin-records").empty());
  std::string ok = one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到")));
  // Without sign_points in the settings the award is 1.
  EXPECT_NE(ok.find("获得金币：1"), std::string::npos) << ok;
}

TEST_F(EconomyTest, LegacyCoinRowCountsAndClearingSignInData) {
  // An older row form: no self_id, and the amount under "coins". It has to count as this bot's
  // balance.
  ASSERT_TRUE(store_->UpsertItem("coin-ledger", "", json{{"group_id", kGroup}, {"qq", "30001"}, {"coins", 8}}));
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("我的签到"))),
            "签到状态：今日未签到\n当前金币：8\n当前馒头：0");
  setModule("points", {{"sign_in", true}, {"sign_points", "2"}});
  std::string signed_in = one(run(handleCheckinRuntimeCommand, groupEvent("30001"), command("签到")));
  EXPECT_NE(signed_in.find("当前金币：10"), std::string::npos) << signed_in;
  // The sign-in adds 2 to the old 8 in the same row. A second row would mean that the old balance
  // was copied or left behind.
  ASSERT_EQ(store_->Items("coin-ledger").size(), 1u);

  // Both key forms of this group go, and only this bot's check-in rows.
  ASSERT_TRUE(store_->UpdateRuntimeSettings(std::string("points-sign/") + kGroup + "/30002", json{{"date", "x"}}));
  ASSERT_TRUE(store_->UpdateRuntimeSettings("points-sign/99999/30002", json{{"date", "x"}}));
  ASSERT_TRUE(store_->UpsertItem("checkin-records", "", json{{"self_id", "77777"}, {"group_id", kGroup}, {"qq", "1"}}));
  // The two states are the seeded one for 30002 and the one left by 30001's sign-in; the one
  // record is from that sign-in too. The row of bot 77777 and the state of group 99999 must
  // survive.
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30000", "owner"), command("清空签到数据"))),
            "已清空 2 条签到状态和 1 条打卡记录");
  EXPECT_EQ(store_->Items("checkin-records").size(), 1u);
  EXPECT_FALSE(store_->Settings("points-sign/99999/30002").empty());
}

TEST_F(EconomyTest, CheckinListsAndRanking) {
  const std::string today = base::FormatLocalDate(clock_->Now());
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("1"), command("查看今日打卡"))), today + " 打卡：暂无数据");
  // 10001 gets two rows with the same date and is still ranked with 2 天, so rows are counted, not
  // distinct dates. The tie between 555 and 9999 has a fixed order, although 9999 is seeded first.
  for (const char* qq : {"9999", "10001", "10001", "555"}) {
    ASSERT_TRUE(store_->UpsertItem("checkin-records", "", json{{"self_id", kBot}, {"group_id", kGroup}, {"qq", qq},
                                                               {"date", today}, {"award", 3},
                                                               {"signed_at", std::string(qq) + "x"}}));
  }
  EXPECT_EQ(one(run(handleCheckinRuntimeCommand, groupEvent("1"), command("查看打卡统计"))),
            "累计打卡排行：\n1. 10001：2 天\n2. 555：1 天\n3. 9999：1 天");
}

TEST_F(EconomyTest, MantouRewardsForJoinsAndInvites) {
  setModule("mantou", {{"join_enabled", true}, {"join_value", 2}, {"invite_enabled", true}, {"invite_count", 3},
                       {"invite_value", 10}, {"invite_prompt", "邀请奖励{amount}，余额{balance}，已邀请{invite_count}"}});
  // Stores the invitation as joined before reporting the event, because the inviter's reward
  // depends on the joined rows found at that moment.
  auto join = [&](const std::string& who) {
    ASSERT_TRUE(store_->UpsertItem(
        "invites", "", json{{"group_id", kGroup}, {"inviter", "40000"}, {"invitee", who}, {"status", "joined"}}));
    sdk::Event ev;
    ev.SelfID = kBot;
    ev.GroupID = kGroup;
    ev.UserID = who;
    ev.OperatorID = "40000";
    awardMantouJoin(*m_, base::Background(), ev);
  };
  join("50001");
  join("50002");
  // Two joins are below the invite_count of 3, so the inviter has nothing yet; the third pays 10
  // at once.
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "40000").balance, 0);
  const size_t sends = fw_->CallCount("send_group_msg");
  join("50003");
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "40000").balance, 10);
  // The third join pays both the newcomer and the inviter, but adds only one group message.
  EXPECT_EQ(fw_->CallCount("send_group_msg"), sends + 1);
  // A member who joins again gets no second join reward and no second invite reward.
  join("50003");
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "50003").balance, 2);
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "40000").balance, 10);
  // The inviter joining as their own operator gets nothing for inviting.
  sdk::Event self;
  self.SelfID = kBot;
  self.GroupID = kGroup;
  self.UserID = "40000";
  self.OperatorID = "40000";
  awardMantouJoin(*m_, base::Background(), self);
  // 10 from the three invitations plus 2 for the member's own join.
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "40000").balance, 12);
}

TEST_F(EconomyTest, MantouSettingsAndExchange) {
  // The rows run in order on one state: exchange is refused until 开启金币换馒头 has run. Zero is refused
  // as a reward but accepted as a limit, where it means unlimited, and a full-width plus is read
  // as a sign.
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"设置入群价值", "0", "格式：设置入群价值+数字；奖励必须大于 0，上限填 0 表示不限"},
      {"设置入群价值", "-5", "格式：设置入群价值+数字；奖励必须大于 0，上限填 0 表示不限"},
      {"设置入群价值", "1000000001", "格式：设置入群价值+数字；奖励必须大于 0，上限填 0 表示不限"},
      {"设置入群价值", "＋10", "设置入群价值设置成功"},
      {"设置入群发放上限", "0", "设置入群发放上限设置成功"},
      {"设置入群提示", " ", "格式：设置入群提示+提示内容"},
      {"设置入群提示", "欢迎【换行】{balance}", "设置入群提示设置成功"},
      {"兑换馒头", "", "本群尚未开启金币兑换馒头"},
      {"开启金币换馒头", "", "开启金币换馒头设置成功"},
      {"兑换馒头", "x", "格式：兑换馒头"},
      {"兑换馒头", "", "金币不足，每次兑换需要 100 金币"},
  };
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 50).applied);
  for (const auto& c : cases) {
    EXPECT_EQ(one(run(handleBatch11MantouCommand, groupEvent("30001"), command(c.name, c.args))), c.reply)
        << c.name << " " << c.args;
  }
  EXPECT_EQ(coins("30001"), 50);
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 60).applied);
  // 50 and 60 make 110 coins; one exchange takes 100, the price when none is set, and leaves 10.
  EXPECT_EQ(one(run(handleBatch11MantouCommand, groupEvent("30001"), command("兑换馒头"))),
            "兑换成功：消耗 100 金币，获得 1 馒头\n当前馒头：1");
  EXPECT_EQ(coins("30001"), 10);
  // A failing save is a failure, not 金币不足, and changes nothing.
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 100).applied);
  *fail_ = true;
  const std::string failed = one(run(handleBatch11MantouCommand, groupEvent("30001"), command("兑换馒头")));
  EXPECT_TRUE(failed.starts_with("操作失败：") && failed.find("磁盘已满") != std::string::npos) << failed;
  *fail_ = false;
  // The 100 coins were added before the flag was set, so 110 is the balance from before the failed
  // exchange. Neither side of the trade may be kept alone.
  EXPECT_EQ(coins("30001"), 110);
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "30001").balance, 1);
}

TEST_F(EconomyTest, GamesCoolDownAndRob) {
  setModule("entertainment", {{"enabled", true}, {"cooldown_seconds", 60}});
  // A draw of 0 makes the bot show 石头 and later makes a robbery succeed for 1 point.
  setEconomyRandom(*m_, std::make_shared<FixedRandom>(std::vector<uint64_t>{0}));
  // The wrong choice must not start the cool-down, as the valid game right after it is played at
  // the same instant.
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("猜拳", "拳头"))),
            "格式：猜拳+石头/剪刀/布");
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("猜拳", "布"))), "你出布，我出石头，你赢了");
  clock_->Advance(10s);
  // Both games share one cool-down per member: 60 seconds less the 10 that passed leaves 50.0.
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("打劫", "30002"))),
            "娱乐冷却中，请 50.0 秒后再试");
  // Refusals consume no cool-down; another member is not affected.
  for (const char* target : {"30002", kBot, "30002 30003"}) {
    EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30002"), command("打劫", target))),
              "格式：打劫+QQ，或打劫 @成员；不能打劫自己或机器人");
  }
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30002"), command("打劫", "30001"))),
            "打劫失败：目标没有足够积分");
  clock_->Advance(60s);
  ASSERT_TRUE(store_->ChangePointsFor(kBot, kGroup, "30001", 2).applied);
  // One of the target's 2 points changes hands, so both end with 1.
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30002"), command("打劫", "30001"))),
            "打劫成功，从 30001 获得 1 积分；你的积分：1，对方积分：1");
  // A draw of 1 turns the robbery into a failure, and the robber pays 1 point to the target.
  setEconomyRandom(*m_, std::make_shared<FixedRandom>(std::vector<uint64_t>{1}));
  clock_->Advance(60s);
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30002"), command("打劫", "30001"))),
            "打劫失败，向 30001 赔付 1 积分；你的积分：0，对方积分：2");
  clock_->Advance(60s);
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30002"), command("打劫", "30001"))),
            "打劫失败，而且你没有积分可以赔付");
  // Robberies move points between members and create none: the 2 given at the start are still 2
  // after a win, a loss and an unpaid loss.
  EXPECT_EQ(pointsLedgerFor(*m_, kBot, kGroup, "30001").balance + pointsLedgerFor(*m_, kBot, kGroup, "30002").balance,
            2);

  // One second past the upper limit; the next line shows that 86400 itself is accepted.
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("设置娱乐冷却", "86401"))),
            "格式：设置娱乐冷却+秒数，范围 0-86400，0 表示关闭");
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("设置娱乐冷却", "86400"))),
            "娱乐冷却已设置为 86400 秒");
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("关闭娱乐"))), "娱乐互动状态已更新");
  EXPECT_EQ(one(run(handleEntertainmentCommand, groupEvent("30001"), command("猜拳", "布"))), "本群尚未开启娱乐互动");
}

TEST_F(EconomyTest, TitleRefundIsChecked) {
  setModule("points", {{"sign_in", true}, {"title_cost", 30}});
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 40).applied);
  // The price is taken before the framework is asked, so a refusal has to give the 30 coins back
  // and leave 40.
  fw_->Refuse("set_group_special_title", "无权限");
  std::string refused = one(run(handleTitleExchangeCommand, groupEvent("30001"), command("兑换头衔", "大佬")));
  EXPECT_TRUE(refused.starts_with("兑换失败，金币已退回：")) << refused;
  EXPECT_EQ(coins("30001"), 40);

  // 19 characters are refused and 18 accepted below. Each takes three bytes in UTF-8, so the limit
  // counts characters, not bytes.
  EXPECT_EQ(one(run(handleTitleExchangeCommand, groupEvent("30001"),
                    command("兑换头衔", "一二三四五六七八九十一二三四五六七八九"))),
            "格式：兑换头衔+内容，头衔最长 18 个字符");
  fw_->Answer("set_group_special_title", json(nullptr));
  EXPECT_EQ(one(run(handleTitleExchangeCommand, groupEvent("30001"),
                    command("兑换头衔", "一二三四五六七八九十一二三四五六七八"))),
            "头衔兑换成功，扣除 30 金币");
  // 40 less 30 leaves 10, which no longer covers a second title.
  EXPECT_EQ(one(run(handleTitleExchangeCommand, groupEvent("30001"), command("兑换头衔", "x"))), "金币不足");
  EXPECT_EQ(coins("30001"), 10);
  for (const char* bad : {"0", "-5", "abc"}) {
    EXPECT_EQ(one(run(handleTitleExchangeCommand, groupEvent("30000"), command("设置头衔金币", bad))),
              "格式：设置头衔金币+正整数");
  }

  // The framework refuses and the refund's save fails: logged and answered.
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 100).applied);
  // The flag is set inside the framework call, after the price has been saved and before the
  // refund. Set any earlier, it would stop the deduction and the refund would never be tried.
  fw_->Script("set_group_special_title", [this](const base::ContextPtr&, const json&) -> base::Result<json> {
    *fail_ = true;
    return base::Fail("无权限");
  });
  const std::string lost = one(run(handleTitleExchangeCommand, groupEvent("30001"), command("兑换头衔", "x")));
  EXPECT_TRUE(lost.starts_with("兑换失败，金币退回失败：") && lost.find("磁盘已满") != std::string::npos) << lost;
  *fail_ = false;
  EXPECT_TRUE(logs_.contains("level=ERROR"));
}

// Old ledgers: a legacy row beside another bot's row and a second legacy
// row. The writers take over the oldest legacy row, which 我的馒头 shows.
TEST_F(EconomyTest, MantouWritersTakeOverTheOldestLegacyRow) {
  auto seed = [&](const std::string& qq, const json& extra) {
    // One second between rows gives each its own time; without it the oldest legacy row would not
    // be well defined.
    clock_->Advance(std::chrono::seconds(1));
    json v{{"group_id", kGroup}, {"qq", qq}};
    v.update(extra);
    ASSERT_TRUE(store_->UpsertItem("mantou-ledger", "", v));
  };
  for (const char* qq : {"30001", "30002"}) {
    seed(qq, {{"mantou", 7}});
    seed(qq, {{"self_id", "99999"}, {"mantou", 500}});
    seed(qq, {{"mantou", 40}});
  }
  // The three rows hold 7, 500 and 40. The answer is 7: neither the other bot's row nor the later
  // legacy row is shown or added.
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30001"), command("我的馒头"))), "QQ：30001\n馒头余额：7");
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30000", "owner"), command("加馒头", "30001 3"))),
            "QQ：30001\n变动：+3\n当前馒头：10");
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30001"), command("我的馒头"))), "QQ：30001\n馒头余额：10");

  setModule("mantou", {{"join_enabled", true}, {"join_value", 2}, {"coin_exchange_enabled", true},
                       {"exchange_points", 5}, {"exchange_mantou", 1}});
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 5).applied);
  // Takes exactly the 5 coins the member has, and the mantou go on from the same row: 7, then 10,
  // then 11.
  EXPECT_EQ(one(run(handleBatch11MantouCommand, groupEvent("30001"), command("兑换馒头"))),
            "兑换成功：消耗 5 金币，获得 1 馒头\n当前馒头：11");
  sdk::Event join;
  join.SelfID = kBot;
  join.GroupID = kGroup;
  join.UserID = "30002";
  awardMantouJoin(*m_, base::Background(), join);
  // 30002 wasn't touched by a command, so the join reward itself takes over the legacy row: 7 + 2
  // = 9.
  EXPECT_EQ(mantouLedgerFor(*m_, kBot, kGroup, "30002").balance, 9);
  for (const auto& l : logs_.lines()) {
    EXPECT_TRUE(l.find("level=WARN") == std::string::npos || l.find("馒头") == std::string::npos) << l;
  }
}

TEST_F(EconomyTest, BalanceCommandUsageAndBounds) {
  // Balances carry over from row to row. 加馒头 uses the size of the number, so -5 adds 5; taking 6
  // of those 5 is refused, taking 5 leaves 0. 9007199254740992 is 2^53, just past the largest
  // accepted amount, and -9223372036854775808 has no positive counterpart in 64 bits.
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"加馒头", "30001", "格式：加馒头 QQ 数量"},
      {"加馒头", "30001 -5", "QQ：30001\n变动：+5\n当前馒头：5"},
      {"扣馒头", "30001 6", "操作失败：馒头不足、数量超限或数据保存失败"},
      {"扣馒头", "30001 5", "QQ：30001\n变动：-5\n当前馒头：0"},
      {"加馒头", "30001 9007199254740992", "格式：加馒头 QQ 数量"},
      {"操作金币", "30001 -9223372036854775808", "格式：操作金币 QQ ±数量"},
      {"操作金币", "30001 10", "QQ：30001\n变动：+10\n当前金币：10"},
      {"操作金币", "30001 -20", "操作失败：金币不足或数据保存失败"},
      {"操作积分", "30001 -1", "操作失败：积分不足或数据保存失败"},
      {"查看馒头", "", "格式：查看馒头+QQ，或查看馒头并 @一名成员"},
      {"查看馒头", "30001", "QQ：30001\n馒头余额：0"},
      {"奖励全体金币", "0", "请填写大于 0 的数量"},
      {"奖励全体金币", "abc", "请填写大于 0 的数量"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30000", "owner"), command(c.name, c.args))), c.reply)
        << c.name << " " << c.args;
  }
  // The refused -20 must leave the 10 coins whole rather than stop at zero.
  EXPECT_EQ(coins("30001"), 10);
}

TEST_F(EconomyTest, WholeGroupCoinsOneSave) {
  json members = json::array();
  for (const char* qq : {"30001", "30002", kBot}) members.push_back({{"user_id", std::stoll(qq)}, {"role", "member"}});
  fw_->Answer("get_group_member_list", members);
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 5).applied);
  const uint64_t rev = store_->Revision();
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30000", "owner"), command("奖励全体金币", "3"))),
            "全体金币操作完成：成功 3 人");
  // All three payments go into one save, so the revision rises by one, not by one per member.
  EXPECT_EQ(store_->Revision(), rev + 1);
  // After the gift 30001 holds 8 and the other two hold 3 each. Only 30001 can pay 4; members who
  // can't are skipped without being pushed below zero.
  EXPECT_EQ(one(run(handleLegacyPointsCommand, groupEvent("30000", "owner"), command("扣除全体金币", "4"))),
            "全体金币操作完成：成功 1 人");
  EXPECT_EQ(coins("30001"), 4);
  EXPECT_EQ(coins("30002"), 3);
}

TEST_F(EconomyTest, InvitationStatistics) {
  // Rows with the status "left" still count in these statistics, and the one without an inviter
  // keeps its own line in the ranking. Ties are listed as 200 before 300, against the order of
  // seeding.
  for (const char* inviter : {"300", "300", "200", "200", "100", ""}) {
    ASSERT_TRUE(
        store_->UpsertItem("invites", "", json{{"group_id", kGroup}, {"inviter", inviter}, {"status", "left"}}));
  }
  EXPECT_EQ(one(run(handleInviteStatsCommand, groupEvent("300"), command("邀请排行"))),
            "邀请排行：\n1. 200：2\n2. 300：2\n3. ：1\n4. 100：1");
  EXPECT_EQ(one(run(handleInviteStatsCommand, groupEvent("300"), command("我的邀请"))), "QQ：300\n邀请人数：2");
  EXPECT_EQ(one(run(handleInviteStatsCommand, groupEvent("300"), command("查看邀请", "abc"))),
            "格式：查看邀请+QQ，或查看邀请并 @一名成员");
  EXPECT_EQ(one(run(handleInviteStatsCommand, groupEvent("300"), command("清空邀请", "abc"))),
            "格式：清空邀请，或清空邀请+QQ / @一名成员");
  // No row has this inviter, so nothing is deleted; zero is a normal answer.
  EXPECT_EQ(one(run(handleInviteStatsCommand, groupEvent("300"), command("清空邀请", "20000"))), "已清空 0 条邀请记录");
  sdk::Event priv = groupEvent("300");
  priv.GroupID.clear();
  EXPECT_EQ(one(run(handleInviteStatsCommand, priv, command("邀请排行"))), "邀请统计只能在目标群内使用");
}

TEST_F(EconomyTest, PersonalStatusAndChangelog) {
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30009", 7).applied);
  // The same member is on the global white and black lists at once, and the status shows both
  // marks independently.
  ASSERT_TRUE(store_->UpsertItem("global-lists", "", json{{"qq", "30009"}, {"list_type", "white"}, {"self_id", kBot}}));
  ASSERT_TRUE(store_->UpsertItem("global-lists", "", json{{"qq", "30009"}, {"list_type", "black"}, {"self_id", kBot}}));
  ASSERT_TRUE(
      store_->UpsertItem("invites", "", json{{"group_id", kGroup}, {"inviter", "30009"}, {"status", "joined"}}));
  ASSERT_TRUE(
      store_->UpsertItem("invites", "", json{{"group_id", kGroup}, {"inviter", "30009"}, {"status", "pending"}}));
  sdk::Event ev = groupEvent("30009");
  // The group card wins over the nickname and is trimmed before it is shown.
  ev.Sender.Card = " 卡片 ";
  // Of the two invitations only the joined one counts as 有效邀请; the pending one doesn't.
  EXPECT_EQ(one(run(handlePersonalStatusCommand, ev, command("我的状态"))),
            "我的状态\n====== 基本信息 ======\n用户：@卡片\nQQ：30009\n身份：副群主\n====== 运行状态 ======\n"
            "框架连接：未连接\n====== 群内状态 ======\n机器人权限：普通成员\n本群群管：已启用\n全局白名单：√\n"
            "全局黑名单：√\n本群白名单：×\n本群黑名单：×\n触发警告数：0\n====== 个人数据 ======\n馒头余额：0\n"
            "金币余额：7\n签到次数：0\n有效邀请：1");
  sdk::Event priv = groupEvent("30009");
  priv.GroupID.clear();
  EXPECT_EQ(one(run(handlePersonalStatusCommand, priv, command("我的状态"))), "我的状态只能在目标群内查看");
  // Unlike the status, the changelog also answers in a private chat; its version is the one SetUp
  // gave the manager.
  EXPECT_EQ(one(run(handlePersonalStatusCommand, priv, command("更新日志"))),
            "Quorlin群管更新日志\n版本：1.01\n1. 保留本地分群开关和群管理配置\n2. "
            "完成框架账号、群管、撤回、禁言、定时任务及菜单自定义运行链");
  EXPECT_EQ(one(run(handlePersonalStatusCommand, priv, command("更新日志", "x"))), "更新日志不需要填写参数");
}

TEST_F(EconomyTest, GoodsPurchaseDeliversPrivately) {
  auto good = store_->UpsertItem("points-store", "",
                                 json{{"self_id", kBot}, {"groups", {kGroup}}, {"name", "会员"}, {"price", 20},
                                      {"cards", {"A", "B"}}});
  ASSERT_TRUE(good);
  EXPECT_EQ(one(run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("商店列表"))), "本群商店尚未开启");
  setModule("points-store", {{"enabled", true}});
  ASSERT_TRUE(store_->ChangeCoinsFor(kBot, kGroup, "30001", 50).applied);
  EXPECT_EQ(one(run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("兑换商品", "abc"))),
            "请填写正确的商品数字 ID");
  EXPECT_EQ(one(run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("兑换商品", "99"))),
            "未找到商品 ID：99");
  // The private message with the card comes first and the group reply second, since the reply has
  // to tell whether the delivery worked.
  auto texts = run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("兑换商品", "＋1"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "商品兑换卡密\n商品：[1] 会员\n消耗：20 金币\n卡密：A");
  EXPECT_EQ(texts[1], "兑换成功：会员\n已扣除 20 金币，剩余 30 金币\n卡密已私发，请注意查收");
  fw_->Refuse("send_friend_msg", "不是好友");
  texts = run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("兑换商品", "1"));
  // A refused send is still recorded as a call, so there are two texts again. The purchase stands:
  // the coins stay spent and the member is told how to get the card once more.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "兑换成功：会员\n已扣除 20 金币，剩余 10 金币\n卡密私发失败，请私聊机器人发送“重发兑换”");
  EXPECT_EQ(coins("30001"), 10);
  // Both cards are gone and 10 coins wouldn't cover the price either; the stock is the reason
  // given.
  EXPECT_EQ(one(run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("兑换商品", "1"))),
            "兑换失败：商品卡密库存不足");
  // A sold-out item stays in the list with a stock of 0.
  EXPECT_EQ(one(run(handleBatch13PointsStoreCommand, groupEvent("30001"), command("商店列表"))),
            "商店列表：\n[1] 会员\n价格：20 金币｜库存：0");
}

}  // namespace
}  // namespace plugin::economy
