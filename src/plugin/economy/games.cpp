// Games: 打劫 moves one point between two members by an even draw, 猜拳 plays
// against the bot for fun; both share one cool-down per member.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/random.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/economy/common.h"
#include "plugin/economy/internal.h"
#include "plugin/economy/links.h"
#include "plugin/economy/state.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "plugin/services/sender.h"
#include "sdk/event.h"

namespace plugin::economy {

namespace {

// Answers the games' chat commands: handleEntertainmentCommand picks rob, rockPaperScissors or
// configure by the canonical word. Both games pass their gates in the same order, first the group
// and its switch, then the argument, then the cool-down, so a malformed command costs no stamp.
// The stamps sit in the commandLast map behind commandMu, while the switch and the cool-down's
// length come from the group's module settings that configure writes.
constexpr std::string_view kModule = "entertainment";
// Starts each game stamp's key in commandLast; the sweep goes by it and leaves entries without it
// alone.
constexpr std::string_view kStampPrefix = "entertainment/";
// Seconds. It is both the longest cool-down 设置娱乐冷却 accepts and the age at which a stamp is swept;
// a shorter sweep age would drop stamps that still hold a member back.
constexpr int64_t kMaxCooldown = 86400;
// Indexed by a draw from 0 to 2. The texts must equal those in normalizeRPSChoice and rpsOutcome,
// which compare them as strings.
constexpr const char* kHands[] = {"石头", "剪刀", "布"};
constexpr const char* kRobUsage = "格式：打劫+QQ，或打劫 @成员；不能打劫自己或机器人";
// Compared word for word with the store's error message in rob; any other wording gets the general
// failure reply.
constexpr const char* kInsufficient = "转出方积分余额不足";

bool entertainmentAvailable(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "娱乐互动只能在群聊中使用", ev);
    return false;
  }
  nlohmann::json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule);
  // A group without the key counts as open; only a stored value that reads as false closes the
  // games.
  if (auto it = settings.find("enabled"); it != settings.end() && !asBool(*it)) {
    services::reply(m, ctx, "本群尚未开启娱乐互动", ev);
    return false;
  }
  return true;
}

// Drops game stamps older than the longest cool-down, at most once an hour.
// Called with commandMu held.
void sweepStampsLocked(Manager& m, services::CommandsState& st, base::SystemTime now) {
  State& own = m.economyState();
  // A sweep at 10:00 makes calls up to 10:59 return here, so the walk over the whole map stays
  // rare.
  if (now - own.stampsSweptAt < std::chrono::hours(1)) return;
  own.stampsSweptAt = now;
  for (auto it = st.commandLast.begin(); it != st.commandLast.end();) {
    if (it->first.starts_with(kStampPrefix) && now - it->second >= std::chrono::seconds(kMaxCooldown)) {
      // erase returns the next entry, so the iterator is advanced by hand only in the other
      // branch.
      it = st.commandLast.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// True (after answering) while the member is cooling down; otherwise stamps
// the member's use and answers false. A sender without a number has no stamp
// and never cools down.
bool entertainmentCoolingDown(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (!services::senderNumbered(ev)) return false;
  nlohmann::json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kModule);
  const int64_t cooldown = internal::wholeOf(settings, "cooldown_seconds");
  // Zero, which 设置娱乐冷却 accepts as off, leaves no stamp behind.
  if (cooldown <= 0) return false;
  const auto window = std::chrono::seconds(cooldown);
  // The key holds bot, group and member, so a use in one group does not block the member in
  // another.
  const std::string key = std::string(kStampPrefix) + ev.SelfID + "/" + ev.GroupID + "/" + ev.Sender.UserID;
  const base::SystemTime now = m.now();
  double remaining = 0;
  {
    services::CommandsState& st = m.commandsState();
    // The look-up and the stamp share one lock, so two commands of a member at the same moment
    // cannot both pass. The reply is sent after the block, with the lock released.
    std::lock_guard lock(st.commandMu);
    auto it = st.commandLast.find(key);
    // A stamp later than now means the clock was set back. It counts as expired, since otherwise a
    // stamp 10 seconds ahead with a 60 second window would ask for 70 seconds.
    if (it == st.commandLast.end() || now - it->second >= window || now < it->second) {
      st.commandLast[key] = now;
      sweepStampsLocked(m, st, now);
      return false;
    }
    // With a cool-down of 60 seconds and a last use 12.5 seconds ago, 47.5 remain. A refused try
    // does not renew the stamp.
    remaining = std::chrono::duration<double>(window - (now - it->second)).count();
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "娱乐冷却中，请 %.1f 秒后再试", remaining);
  services::reply(m, ctx, buf, ev);
  return true;
}

namespace internal {

std::string normalizeRPSChoice(std::string_view text) {
  text = base::TrimSpace(text);
  // Repeats until a pass strips nothing, so signs may come in any order: "#+石头" loses "#" in the
  // first pass and "+" in the second.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sign : {"+", "＋", "#", "＃"}) {
      if (text.starts_with(sign)) {
        text.remove_prefix(sign.size());
        again = true;
      }
    }
  }
  // Trims again for a blank between the signs and the hand, as in "+ 石头".
  text = base::TrimSpace(text);
  if (text == "石头" || text == "剪刀" || text == "布") return std::string(text);
  return {};
}

std::string rpsOutcome(std::string_view member, std::string_view bot) {
  if (member == bot) return "平局";
  // Lists the three winning pairs; every other unequal pair is a loss, so both arguments must
  // already be valid hands.
  if ((member == "石头" && bot == "剪刀") || (member == "剪刀" && bot == "布") || (member == "布" && bot == "石头")) {
    return "你赢了";
  }
  return "你输了";
}

}  // namespace internal

namespace {

void rob(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (!entertainmentAvailable(m, ctx, ev)) return;
  auto target = services::exactTargetArgument(cmd.Arguments, ev.Mentions());
  if (!target || *target == ev.Sender.UserID || *target == base::TrimSpace(ev.SelfID)) {
    services::reply(m, ctx, kRobUsage, ev);
    return;
  }
  // The stamp is set before the transfer, so a robbery that fails for lack of points still uses up
  // the cool-down.
  if (entertainmentCoolingDown(m, ctx, ev)) return;
  // Points move from and to the sender's own balance.
  if (!services::senderNumbered(ev)) return;
  const bool succeeds = economyRandom(m)->Intn(2) == 0;
  const std::string& me = ev.Sender.UserID;
  // The first account pays and the second receives. The member's own balance is therefore
  // receiver_balance after a success and sender_balance after a failure, as the replies below read
  // them.
  datastore::PointsTransfer moved = succeeds ? m.suiteStore()->TransferPointsFor(ev.SelfID, ev.GroupID, *target, me, 1)
                                             : m.suiteStore()->TransferPointsFor(ev.SelfID, ev.GroupID, me, *target, 1);
  if (!moved.status) {
    const std::string& why = moved.status.error().message();
    // The payer is short of points: the target when the draw succeeded, the member otherwise.
    if (why == kInsufficient) {
      services::reply(m, ctx, succeeds ? "打劫失败：目标没有足够积分" : "打劫失败，而且你没有积分可以赔付", ev);
    } else {
      services::reply(m, ctx, "打劫结算失败：" + why, ev);
    }
    return;
  }
  if (succeeds) {
    services::reply(m, ctx,
                    fmt::format("打劫成功，从 {} 获得 1 积分；你的积分：{}，对方积分：{}", *target,
                                moved.receiver_balance, moved.sender_balance),
                    ev);
  } else {
    services::reply(m, ctx,
                    fmt::format("打劫失败，向 {} 赔付 1 积分；你的积分：{}，对方积分：{}", *target,
                                moved.sender_balance, moved.receiver_balance),
                    ev);
  }
}

void rockPaperScissors(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (!entertainmentAvailable(m, ctx, ev)) return;
  const std::string choice = internal::normalizeRPSChoice(cmd.Arguments);
  if (choice.empty()) {
    services::reply(m, ctx, "格式：猜拳+石头/剪刀/布", ev);
    return;
  }
  if (entertainmentCoolingDown(m, ctx, ev)) return;
  const std::string bot = kHands[economyRandom(m)->Intn(3)];
  services::reply(m, ctx, fmt::format("你出{}，我出{}，{}", choice, bot, internal::rpsOutcome(choice, bot)), ev);
}

// Does not ask whether the games are enabled, or 开启娱乐 could not turn them on again.
void configure(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "请在需要配置的群内使用该指令", ev);
    return;
  }
  if (cmd.Canonical == "设置娱乐冷却") {
    auto secs = base::ParseWholeText(base::TrimSpace(cmd.Arguments), internal::kAmountText);
    if (!secs || *secs < 0 || *secs > kMaxCooldown) {
      services::reply(m, ctx, "格式：设置娱乐冷却+秒数，范围 0-86400，0 表示关闭", ev);
      return;
    }
    // Sets one key and leaves the group's other overrides as they are.
    base::Status err = services::updateGroupModuleSettingsFor(
        m, ev.SelfID, ev.GroupID, kModule, [&](nlohmann::json& overrides) { overrides["cooldown_seconds"] = *secs; });
    services::commandActionReply(m, ctx, cmd.Canonical, err, fmt::format("娱乐冷却已设置为 {} 秒", *secs), ev);
    return;
  }
  // The dispatcher sends only 开启娱乐 and 关闭娱乐 this far, so any other word means off.
  const bool on = cmd.Canonical == "开启娱乐";
  base::Status err = services::updateGroupModuleSettingsFor(
      m, ev.SelfID, ev.GroupID, kModule, [&](nlohmann::json& overrides) { overrides["enabled"] = on; });
  services::commandActionReply(m, ctx, cmd.Canonical, err, "娱乐互动状态已更新", ev);
}

}  // namespace

bool handleEntertainmentCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  const std::string& name = cmd.Canonical;
  // Without a store even the games' own words are left untaken.
  if (!m.suiteStore()) return false;
  if (name == "打劫") {
    rob(m, ctx, ev, cmd);
  } else if (name == "猜拳") {
    rockPaperScissors(m, ctx, ev, cmd);
  } else if (name == "开启娱乐" || name == "关闭娱乐" || name == "设置娱乐冷却") {
    configure(m, ctx, ev, cmd);
  } else {
    return false;
  }
  return true;
}

}  // namespace plugin::economy
