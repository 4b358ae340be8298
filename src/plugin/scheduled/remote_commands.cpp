/*
 * Lets a member of one group mute, unmute, kick or speak in another group of the same bot. The
 * handler reads the target group from the first argument word and checks that the group is
 * managed, then branches by command. The three member actions first rank the actor against the
 * member in the target group. Actions go to the target group, while answers and refusals go back
 * to where the command was given.
 */
#include "plugin/scheduled/remote_commands.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"

namespace plugin::scheduled {
namespace {

constexpr std::string_view kInvalidMember = "目标成员 QQ 无效，可直接填写 QQ 或使用 @成员";

// Runs of blanks between words become one space, and a start past the end gives an empty string.
// Text that must keep its spacing cannot go through here.
std::string joinWords(const std::vector<std::string_view>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

// The actor is ranked in the target group, where the action takes effect;
// a refusal is answered where the command was given.
bool allowRemoteTarget(Manager& m, const base::ContextPtr& ctx, const std::string& group, const std::string& member,
                       const sdk::Event& ev) {
  // Only the copy is moved to the target group; the refusal is answered with the untouched ev and
  // so lands in the source group.
  sdk::Event there = ev;
  there.GroupID = group;
  there.Sender.Role.clear();  // the role the event carries is the one in the source group
  auto [allowed, refusal] = services::targetBelowActor(m, ctx, group, member, "", there);
  if (!allowed) services::reply(m, ctx, refusal, ev);
  return allowed;
}

}  // namespace

// Shows the configured trigger word, so a renamed command is explained by its own name; the
// canonical word stands in when the trigger is blank.
std::string remoteCommandUsage(const services::ConfiguredCommand& cmd) {
  std::string trigger(base::TrimSpace(cmd.Trigger));
  if (trigger.empty()) trigger = cmd.Canonical;
  std::string out = "格式：" + trigger;
  if (cmd.Canonical == "远程禁") return out + "+群号 QQ 分钟";
  if (cmd.Canonical == "远程解" || cmd.Canonical == "远程踢") return out + "+群号 QQ";
  if (cmd.Canonical == "远程说") return out + "+群号 内容";
  return out;
}

// Returns false for other command words. For the four it knows, a refusal is answered and still
// returns true.
bool handleRemoteCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "远程禁" && c != "远程解" && c != "远程踢" && c != "远程说") return false;
  if (base::TrimSpace(ev.GroupID).empty()) {
    services::reply(m, ctx, "远程操作只能在群聊中使用", ev);
    return true;
  }
  const std::vector<std::string> mentions = ev.Mentions();
  const std::vector<std::string_view> words = base::Fields(cmd.Arguments);
  // A mention already names the member, so the group number alone is enough; without one the
  // member must be the second word. 远程说 needs two words regardless, group and text.
  const size_t least = (c != "远程说" && !mentions.empty()) ? 1 : 2;
  if (words.size() < least) {
    services::reply(m, ctx, remoteCommandUsage(cmd), ev);
    return true;
  }
  auto group_id = sdk::NumericID(words[0]);
  if (!group_id) {
    services::reply(m, ctx, "目标群号无效", ev);
    return true;
  }
  // Rebuilt from the parsed number, so the checks and the actions below all use one spelling of
  // the group.
  const std::string group = std::to_string(*group_id);
  if (!m.config().GroupEnabled(group) || !services::suiteGroupEnabled(m, ev.SelfID, group)) {
    services::reply(m, ctx, "目标群未开启群管", ev);
    return true;
  }
  const std::string member_part = joinWords(words, 1);

  if (c == "远程说") {
    // The text keeps its own spacing and line breaks.
    const std::string_view args = cmd.Arguments;
    // The words are views into cmd.Arguments, so the pointer difference is the offset just past
    // the group number. For "200 a  b" it is 3, and trimming the rest gives "a  b" with both inner
    // spaces kept.
    const size_t after_group = static_cast<size_t>(words[0].data() + words[0].size() - args.data());
    const std::string text(base::TrimSpace(args.substr(after_group)));
    if (text.empty()) {
      services::reply(m, ctx, remoteCommandUsage(cmd), ev);
      return true;
    }
    if (services::groupSilent(m, ev.SelfID, group)) {
      services::reply(m, ctx, "目标群已开启静默，消息未发送", ev);
      return true;
    }
    services::actionReply(m, ctx, services::sendGroupText(m, ctx, ev.SelfID, group, text), "远程操作已执行", ev);
    return true;
  }

  if (c == "远程踢" || c == "远程解") {
    // These two commands take no duration, so everything after the group number is read as the
    // member.
    auto member = services::exactTargetArgument(member_part, mentions);
    if (!member) {
      services::reply(m, ctx, kInvalidMember, ev);
      return true;
    }
    if (!allowRemoteTarget(m, ctx, group, *member, ev)) return true;
    // Lifting a mute goes through the same tracked call as 远程禁, with 0 seconds.
    base::Status st = c == "远程踢" ? m.sdk().KickGroupMember(ctx, ev.SelfID, group, *member, false)
                                    : services::setTrackedGroupMute(m, ctx, ev.SelfID, group, *member, ev.Sender.UserID,
                                                                    "远程解禁", 0);
    services::actionReply(m, ctx, st, "远程操作已执行", ev);
    return true;
  }

  if (c != "远程禁") return false;
  const std::string member = services::firstTarget(member_part, mentions);
  if (member.empty()) {
    services::reply(m, ctx, kInvalidMember, ev);
    return true;
  }
  // The rank is checked before the duration is read, so an actor who may not touch the member gets
  // the refusal even when the duration is malformed.
  if (!allowRemoteTarget(m, ctx, group, member, ev)) return true;
  std::string duration_text;
  // With a mention, all words after the group are the duration: "200 10" gives "10". Without one
  // the second word is the member, so "200 42 10" also gives "10", and "200 42" leaves it empty
  // and takes the default.
  if (!mentions.empty()) {
    duration_text = joinWords(words, 1);
  } else if (words.size() >= 3) {
    duration_text = joinWords(words, 2);
  }
  const base::Nanos fallback = std::chrono::seconds(kRemoteMuteDefaultSeconds);
  base::Result<base::Nanos> duration = duration_text.empty() ? base::Result<base::Nanos>(fallback)
                                                             : services::parseMuteDuration(duration_text, fallback);
  if (!duration) {
    services::actionReply(m, ctx, base::Fail(duration.error()), "远程操作已执行", ev);
    return true;
  }
  // The cast drops any fraction of a second.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
  services::actionReply(
      m, ctx, services::setTrackedGroupMute(m, ctx, ev.SelfID, group, member, ev.Sender.UserID, "远程禁言", seconds),
      "远程操作已执行", ev);
  return true;
}

}  // namespace plugin::scheduled
