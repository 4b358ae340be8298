#include "plugin/moderation/blacklist_poll.h"

#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/dispatch/links.h"
#include "plugin/framework.h"
#include "plugin/joins/admission.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_actions.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/rules/lists.h"
#include "sdk/event.h"
#include "sdk/lists.h"
#include "suite/store.h"

namespace plugin::moderation {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(5);

bool blackRowFor(const nlohmann::json& v, std::string_view bot) {
  return enabled(v) && rules::listItemAccountMatches(v, bot) && rules::listTypeMatches(v, "black");
}

// The QQ numbers on the bot's black entries that reach the group, read in
// one pass; a hit is confirmed by blacklistMembership (white entries win).
std::unordered_set<std::string> blackCandidates(Manager& m, std::string_view bot, std::string_view group) {
  std::unordered_set<std::string> out;
  const auto& store = m.suiteStore();
  if (!store) return out;
  dispatch::claimLegacyScopedItems(m, bot, group);
  for (std::string_view collection : {"global-lists", "lists"}) {
    const bool global = collection == "global-lists";
    for (const suite::Item& row : store->Items(collection)) {
      const nlohmann::json& v = row.Values();
      if (!blackRowFor(v, bot) || (!global && !rules::localListGroupMatches(v, group))) continue;
      if (auto qq = rules::canonicalListQQ(str(v, "qq"))) out.insert(std::move(*qq));
    }
  }
  return out;
}

}  // namespace

bool blacklistScopeActive(Manager& m, std::string_view bot, std::string_view group) {
  const auto& store = m.suiteStore();
  if (!store) return false;
  dispatch::claimLegacyScopedItems(m, bot, group);
  for (const suite::Item& row : store->Items("global-lists")) {
    if (blackRowFor(row.Values(), bot)) return true;
  }
  for (const suite::Item& row : store->Items("lists")) {
    const nlohmann::json& v = row.Values();
    if (blackRowFor(v, bot) && rules::localListGroupMatches(v, group)) return true;
  }
  return false;
}

void pollBlacklistApplications(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer, const std::string& bot,
                               const std::set<std::string>& groups) {
  if (!pacer.next(m, ctx)) return;
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
  auto notifications = m.sdk().GroupNotifications(fetch_ctx, bot);
  cancel();
  if (!notifications) {
    m.logger().Debug("黑名单申请补偿检测读取群通知失败", {{"self_id", bot}, {"error", notifications.error().message()}});
    return;
  }
  for (const sdk::GroupNotification& n : *notifications) {
    if (ctx->Done()) return;
    if (!groups.count(std::string(base::TrimSpace(n.GroupID))) || !pendingGroupApplyNotification(n)) continue;
    const std::string applicant(base::TrimSpace(n.SubjectID));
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
    ev.RequestExtra = sdk::SharedJson::FromValue(nlohmann::json(n.RequestExtra));
    ev.Comment = n.Comment;
    ev.Sender.UserID = applicant;
    ev.Sender.Nickname = n.SubjectName;
    ev.Sender.Role = "member";
    joins::handleBlacklistAdmission(m, ctx, "group_request apply", ev);
  }
}

void enforceBlacklistedMembers(Manager& m, const base::ContextPtr& ctx, const std::string& bot,
                               const std::string& group, const std::vector<sdk::Member>& members) {
  const std::string_view self = base::TrimSpace(bot);
  const std::unordered_set<std::string> candidates = blackCandidates(m, bot, group);
  if (candidates.empty()) return;
  for (const sdk::Member& mem : members) {
    if (ctx->Done()) return;
    const std::string qq(base::TrimSpace(mem.UIN));
    if (qq.empty() || qq == self) continue;
    auto canonical = rules::canonicalListQQ(qq);
    if (!canonical || !candidates.count(*canonical)) continue;
    if (!joins::blacklistMembership(m, bot, group, qq).listed) continue;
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
    joins::handleBlacklistAdmission(m, ctx, "group_increase increase", ev);
  }
}

}  // namespace plugin::moderation
