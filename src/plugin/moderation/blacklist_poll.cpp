/*
 * Turns polled data into the events a live notice would have produced and passes them to the
 * blacklistAdmission hook in the moderation state. One path reads a bot's group notifications and
 * replays pending applications, leaving the list check to the hook; the other checks a fetched
 * member list against the black lists first. Neither path throttles here, so the same applicant or
 * member is handed over again on each poll.
 */
#include "plugin/moderation/blacklist_poll.h"

#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_actions.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/poll_index.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_notifications.h"
#include "plugin/services/lists.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::moderation {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(5);

}  // namespace

bool blacklistScopeActive(Manager& m, std::string_view bot, std::string_view group) {
  auto lists = botBlackLists(m, bot, group);
  return lists && lists->scope(group);
}

void pollBlacklistApplications(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer, const std::string& bot,
                               const std::set<std::string>& groups) {
  // The pacer comes before the timeout is created, so time spent waiting for a turn does not use
  // up the 5 s allowed for the fetch.
  if (!pacer.next(m, ctx)) return;
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
  // Cancels the fetch context on every way out, including the early returns below.
  base::ScopeExit end_ctx(cancel);
  auto notifications = m.sdk().GroupNotifications(fetch_ctx, bot);
  if (!notifications) {
    m.logger().Debug("黑名单申请补偿检测读取群通知失败", {{"self_id", bot}, {"error", notifications.error().message()}});
    return;
  }
  for (const sdk::GroupNotification& n : *notifications) {
    // Checks the caller's context, not the fetch one, so the 5 s limit does not cut the replay
    // short.
    if (ctx->Done()) return;
    if (!groups.count(std::string(base::TrimSpace(n.GroupID))) || !services::pendingGroupApplyNotification(n)) continue;
    // The applicant in the one form every row and list holds; none when no number.
    const std::string applicant = sdk::CanonicalID(n.SubjectID);
    if (applicant.empty() || n.RequestID.empty() || n.RequestType.empty()) continue;
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.NoticeType = "group_request";
    ev.SubType = "apply";
    ev.SelfID = bot;
    ev.GroupID = n.GroupID;
    ev.UserID = applicant;
    ev.RequestID = n.RequestID;
    ev.RequestType = n.RequestType;
    // Wrapped even when empty, which keeps the action key of an application the same from poll to
    // poll.
    ev.RequestExtra = sdk::SharedJson::FromValue(nlohmann::json(n.RequestExtra));
    ev.Comment = n.Comment;
    ev.Sender.UserID = applicant;
    ev.Sender.Nickname = n.SubjectName;
    ev.Sender.Role = "member";
    // The hook may be unset, in which case the event is dropped.
    if (const auto& admit = m.moderationState().blacklistAdmission) admit(m, ctx, "group_request apply", ev);
  }
}

void enforceBlacklistedMembers(Manager& m, const base::ContextPtr& ctx, const std::string& bot,
                               const std::string& group, const std::vector<sdk::Member>& members) {
  const std::string_view self = base::TrimSpace(bot);
  // The rows are read again only once the lists change; only a number they
  // name is looked up in full (a white entry still wins there).
  const auto lists = botBlackLists(m, bot, group);
  if (!lists || !lists->scope(group)) return;
  for (const sdk::Member& mem : members) {
    if (ctx->Done()) return;
    const std::string_view uin = base::TrimSpace(mem.UIN);
    // The bot's own row is skipped even if a list names it, so it never tries to remove itself.
    if (uin.empty() || uin == self) continue;
    auto number = sdk::NumericID(uin);
    // A cheap filter by number: most members stop here, and a row whose id does not parse as a
    // number is skipped too.
    if (!number || !lists->candidate(group, *number)) continue;
    // Built from the trimmed id, so " 30001 " is looked up and reported as "30001".
    const std::string qq(uin);
    if (!services::blacklistMembership(m, bot, group, qq).listed) continue;
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.NoticeType = "group_increase";
    ev.SubType = "increase";
    ev.SelfID = bot;
    ev.GroupID = group;
    ev.UserID = qq;
    ev.Sender.UserID = qq;
    ev.Sender.Nickname = mem.Nickname;
    ev.Sender.Card = mem.Card;
    ev.Sender.Role = mem.Role;
    if (const auto& admit = m.moderationState().blacklistAdmission) admit(m, ctx, "group_increase increase", ev);
  }
}

}  // namespace plugin::moderation
