/*
 * Acts on join requests, joins, departures and administrator changes in a group. Blacklisted
 * people have their request refused or are kicked, with a reserved key per action keeping repeated
 * reports from acting twice; other notices can lead to private messages, voice, automatic
 * blacklisting and tips. Joins are also stored as invite rows, which the member status report
 * counts. Refusals finish in a callback, which settles the key, records the outcome and sends the
 * prompt. The shared joins state holds the failure streaks and the per-group invite locks.
 */
#include "plugin/joins/admission.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/joins/join_requests.h"
#include "plugin/joins/state.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_actions.h"
#include "plugin/services/admin_notice.h"
#include "plugin/services/configured.h"
#include "plugin/services/departures.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/member_names.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"
#include "plugin/services/voice_send.h"
#include "sdk/event.h"

namespace plugin::joins {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These holds say how long a key stays reserved after its action, during which further reports of
// the same case are taken as handled. A refusal that the framework rejected is held longest, so
// that it is not tried over and over.
constexpr auto kApplyRefusedHold = 10min;
constexpr auto kApplyRejectedHold = 24h;
constexpr auto kKickedHold = 3s;
constexpr auto kInviteMergeWindow = 120s;
constexpr auto kPromptTimeout = 15s;
// A retrying refusal keeps its key reserved until its run has ended.
constexpr auto kApplyRunReserve = joins::kGroupApplyRunLimit + 5s;

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Matches by substring, so "group_member_increase" is a join. A request kind may contain "join"
// too, hence callers that treat requests differently must test for them first.
bool isJoinKind(std::string_view kind) { return has(kind, "increase") || has(kind, "join"); }

// "2006-01-02 15:04:05" in local time.
std::string localStamp(base::SystemTime t) {
  // The first 19 characters end at the seconds, which drops the zone: "2006-01-02T15:04:05+08:00"
  // is cut to "2006-01-02T15:04:05", and then the T at index 10 becomes a space.
  std::string text = base::FormatRFC3339(t).substr(0, 19);
  if (text.size() > 10) text[10] = ' ';
  return text;
}

// A failure logged every time, audited once per streak of failures of one
// key; a success ends the streak.
void recordOutcome(Manager& m, const std::string& key, std::string_view qq, bool global, std::string_view text,
                   const base::Error* err, const sdk::Event& ev) {
  auto& st = m.joinsState();
  bool repeated = false;
  {
    // The lock covers only the set of streaks and is released before anything is recorded or
    // logged.
    std::lock_guard lk(st.streakMu);
    if (err == nullptr) {
      st.failureStreaks.erase(key);
    } else {
      // The insertion fails when the key is already there, which marks a repeated failure. For
      // failure, failure, success, failure, the second is only logged and the other three are
      // audited.
      repeated = !st.failureStreaks.insert(key).second;
    }
  }
  if (!repeated) {
    services::recordBlacklistAction(m, qq, global, text, err, ev);
    return;
  }
  // Reached only with an error present, since a success leaves repeated false; that makes reading
  // err here valid.
  m.logger().Warn(text, {{"self_id", ev.SelfID},
                         {"group_id", ev.GroupID},
                         {"user_id", qq},
                         {"global", global},
                         {"error", *err}});
}

// Completes a refused join request: it replaces the provisional hold on the key by one that fits
// the result, then records the outcome. The group prompt follows only a success.
void afterRefusal(Manager& m, const std::string& key, const std::string& target, bool global,
                  const base::Status& result, const sdk::Event& ev) {
  if (!result) {
    const bool rejected = result.error().Is(base::ErrorKind::ActionRejected);
    // A rejection by the framework holds the key for 24 hours; after any other failure the zero
    // hold lets the next report try again at once.
    moderation::finishBlacklistAction(m, key, rejected ? base::Nanos(kApplyRejectedHold) : base::Nanos::zero());
    recordOutcome(m, key, target, global, "黑名单入群申请拒绝失败", &result.error(), ev);
    return;
  }
  moderation::finishBlacklistAction(m, key, kApplyRefusedHold);
  recordOutcome(m, key, target, global, "黑名单入群申请已拒绝", nullptr, ev);
  // The prompt derives from the manager's runtime context because this runs as a completion
  // callback, when the context of the event may already have ended.
  auto [ctx, cancel] = base::WithTimeout(m.runtimeContext(), kPromptTimeout);
  base::ScopeExit end_ctx(cancel);
  services::replyConfiguredEventPrompt(m, ctx, kBlacklistPromptKey, "黑名单成员的入群申请已拒绝：{target_id}",
                                       {{"status", "黑名单"},
                                        {"action", "拒绝入群申请"},
                                        {"reason", std::string(kBlacklistApplyReason)},
                                        {"target_id", target},
                                        {"operated_at", localStamp(m.now())}},
                                       ev);
}

}  // namespace

// Returns true when the event is dealt with here, including failures and duplicates, and false
// when it should go on to normal handling. The list is looked up before the protection check, so
// people who are not listed cost no permission query.
bool handleBlacklistAdmission(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev) {
  const std::string target(base::TrimSpace(ev.UserID));
  if (target.empty() || target == base::TrimSpace(ev.SelfID)) return false;
  // Tested before the join kinds, so a kind such as "join_request" with a request id is refused as
  // a request rather than answered with a kick.
  const bool request = (has(kind, "apply") || has(kind, "request")) && !ev.RequestID.empty();
  if (!request && !isJoinKind(kind)) return false;
  const services::BlacklistHit hit = services::blacklistMembership(m, ev.SelfID, ev.GroupID, target);
  if (!hit.listed) return false;

  sdk::Event probe = ev;
  // The protection check reads the sender, who may be someone other than the target. If
  // administrator 100 acts on member 200, the probe carries 200 with an empty role, so the rank of
  // 100 does not protect 200.
  if (base::TrimSpace(ev.Sender.UserID) != target) probe.Sender.Role.clear();
  probe.Sender.UserID = target;
  auto protectedMember = services::blacklistTargetProtected(m, ctx, target, probe);
  // When protection cannot be determined, the target is neither kicked nor refused, and the
  // failure is recorded.
  if (!protectedMember) {
    services::recordBlacklistAction(m, target, hit.global, "黑名单入群权限复核失败", &protectedMember.error(), ev);
    return true;
  }
  if (*protectedMember) {
    m.logger().Info("黑名单命中受保护成员，已跳过入群处置",
                    {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", target}, {"global", hit.global}});
    // A protected member goes on through normal handling as if not listed.
    return false;
  }

  // Requests and joins have separate keys, so a refused request does not block the kick if the
  // person gets in another way.
  const std::string key = moderation::blacklistAdmissionActionKey(request ? "apply" : "join", target, ev);
  if (!moderation::reserveBlacklistAction(m, key)) return true;

  if (request) {
    // The long reservation must be set before the run starts: set afterwards, it could overwrite
    // the hold that afterRefusal chose if the run had already ended.
    moderation::finishBlacklistAction(m, key, kApplyRunReserve);
    Manager* mp = &m;
    const bool global = hit.global;
    // The callback may run after this function has returned, so it owns copies of the event and
    // strings; only the manager is held by pointer and must outlive the run.
    joins::runGroupApplyAction(m, ctx, "拒绝", joins::rejectGroupApply(m, std::string(kBlacklistApplyReason)), ev,
                               [mp, key, target, global, ev](const base::Status& result) {
                                 afterRefusal(*mp, key, target, global, result, ev);
                               });
    return true;
  }

  auto kicked = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, target, false);
  if (!kicked) {
    // A zero hold frees the key, so the next report of this member can try the kick again.
    moderation::finishBlacklistAction(m, key, base::Nanos::zero());
    recordOutcome(m, key, target, hit.global, "黑名单新成员踢出失败", &kicked.error(), ev);
    return true;
  }
  // Further reports within 3 seconds count as handled, while someone who rejoins later is kicked
  // again.
  moderation::finishBlacklistAction(m, key, kKickedHold);
  recordOutcome(m, key, target, hit.global, "黑名单新成员已踢出", nullptr, ev);
  services::replyConfiguredEventPrompt(m, ctx, kBlacklistPromptKey, "黑名单成员已移出群聊：{target_id}",
                                       {{"status", "黑名单"},
                                        {"action", "移出群聊"},
                                        {"reason", "命中黑名单"},
                                        {"target_id", target},
                                        {"operated_at", localStamp(m.now())}},
                                       ev);
  return true;
}

// Each branch does its own side effects and then names a switch and a content setting; the shared
// end of the function sends that one tip. The silent state checked here holds back only the tip,
// not the private message or the automatic blacklisting.
void handleJoinSwitchNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev) {
  if (ev.UserID.empty() || ev.UserID == ev.SelfID) return;
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "join-switches");
  const bool silent = services::groupSilent(m, ev.SelfID, ev.GroupID);
  std::string tip_switch, tip_content;
  if (isJoinKind(kind)) {
    if (boolv(settings, "join_private")) {
      const std::string text = services::renderEventTemplate(m, ctx, str(settings, "private_content"), nullptr, ev);
      if (!text.empty()) {
        std::vector<sdk::Segment> segments;
        // A private message is sent as a single text segment, so the rendered template is reduced
        // to plain text first. A failed send is logged and the rest of the join handling
        // continues.
        segments.emplace_back("text", json{{"text", services::renderedTemplatePlainText(text)}});
        if (auto st = m.sdk().SendFriendSegments(ctx, ev.SelfID, ev.UserID, segments); !st) {
          m.logger().Warn("发送入群私聊失败", {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", st.error()}});
        }
      }
    }
    // Stands outside the join_private test, so the voice does not depend on the private message
    // being on.
    services::sendJoinVoice(m, ctx, settings, ev.SelfID, ev.GroupID, ev.UserID);
    tip_switch = "join_welcome";
    tip_content = "welcome_content";
  } else if (services::isDepartureNotice(kind, ev)) {
    // A departure without a recall setting compares as empty and is treated as a voluntary leave.
    if (services::departureRecallSetting(kind, ev).value_or("") == services::kKickRecall) {
      services::addDepartureBlacklist(m, "kick_blacklist", "被踢自动拉黑", ev);
      tip_switch = "kick_tip";
      tip_content = "kick_content";
    } else {
      services::addDepartureBlacklist(m, "leave_blacklist", "退群自动拉黑", ev);
      tip_switch = "leave_tip";
      tip_content = "leave_content";
    }
  } else if (auto admin = services::adminNoticeState(kind); admin.is_admin_notice) {
    tip_switch = admin.becomes_admin ? "admin_set_tip" : "admin_unset_tip";
    tip_content = admin.becomes_admin ? "admin_set_content" : "admin_unset_content";
  }
  // An empty tip_switch means that the kind matched no branch.
  if (tip_switch.empty() || silent || !boolv(settings, tip_switch)) return;
  const std::string text = services::renderEventTemplate(m, ctx, str(settings, tip_content), nullptr, ev);
  if (text.empty()) return;
  if (auto st = services::sendGroupText(m, ctx, ev.SelfID, ev.GroupID, text); !st) {
    m.logger().Warn("发送群事件提示失败", {{"self_id", ev.SelfID},
                                          {"group_id", ev.GroupID},
                                          {"user_id", ev.UserID},
                                          {"setting", tip_switch},
                                          {"error", st.error()}});
    return;
  }
  m.logger().Info("群事件提示已发送",
                  {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"setting", tip_switch}});
}

void recordInviteObservation(Manager& m, const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  if (!store) return;
  // Look-up and write under one per-group lock, so that bots seeing one join
  // at once leave one row.
  std::lock_guard lk(m.joinsState().inviteLock(ev.GroupID));
  const auto now = m.now();
  for (const datastore::Item& row :
       store->ItemsByKey(services::kInvitesByInvitee, services::pairKey(ev.GroupID, ev.UserID))) {
    const json& v = row.Values();
    // The stored fields are compared again after the key lookup, and only rows still marked joined
    // can absorb this sighting.
    if (str(v, "group_id") != ev.GroupID || str(v, "invitee") != ev.UserID || str(v, "status") != "joined") continue;
    auto joined = base::ParseRFC3339(str(v, "joined_at"));
    // A row is merged up to and including 120 seconds after its joined_at: a sighting 90 seconds
    // later joins it, one 121 seconds later gets a new row. Rows with an unreadable or future time
    // are passed over.
    if (!joined || *joined > now || now - *joined > kInviteMergeWindow) continue;
    json values = services::cloneRuntimeObject(v);
    std::vector<std::string> bots;
    if (auto it = values.find("self_ids"); it != values.end()) bots = stringsAny(*it);
    const std::string bot(base::TrimSpace(ev.SelfID));
    // Bot numbers are compared trimmed, so one bot reporting twice is listed once.
    if (std::none_of(bots.begin(), bots.end(), [&](const std::string& b) { return base::TrimSpace(b) == bot; })) {
      bots.push_back(ev.SelfID);
    }
    values["self_ids"] = bots;
    // The first known inviter stays; a later sighting only fills a gap left by a report without an
    // operator.
    if (str(values, "inviter").empty() && !base::TrimSpace(ev.OperatorID).empty()) values["inviter"] = ev.OperatorID;
    if (auto st = store->UpsertItem("invites", row.id, values); !st) {
      m.logger().Warn("记录邀请入群失败", {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", st.error()}});
    }
    // Leaves even after a failed update, so a store error does not add a second row for the same
    // join.
    return;
  }
  // The empty id asks for a new row, where the merge above passes the id of the row found.
  // joined_at is not touched by later merges, so the window counts from the first sighting.
  auto st = store->UpsertItem("invites", "",
                              json{{"group_id", ev.GroupID},
                                   {"inviter", ev.OperatorID},
                                   {"invitee", ev.UserID},
                                   {"self_ids", json::array({ev.SelfID})},
                                   {"joined_at", base::FormatRFC3339(now)},
                                   {"status", "joined"}});
  if (!st) m.logger().Warn("记录邀请入群失败", {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", st.error()}});
}

}  // namespace plugin::joins
