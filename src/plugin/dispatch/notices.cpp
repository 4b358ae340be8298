/*
 * Passes a group notice through a fixed chain of steps, all keyed on one lower-cased text built
 * from its type and sub type. Blacklist admission, a repeated join or admin change, and the level
 * review can each end the chain with true. The remaining steps act without stopping it. The join
 * memory is shared between calls: departures clear it and joins fill it.
 */
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/economy/links.h"
#include "plugin/event_context.h"
#include "plugin/joins/admission.h"
#include "plugin/joins/anti_recall.h"
#include "plugin/joins/verification.h"
#include "plugin/mail/links.h"
#include "plugin/manager.h"
#include "plugin/moderation/join_memory.h"
#include "plugin/monitoring/level_review.h"
#include "plugin/services/admin_notice.h"
#include "plugin/services/departures.h"
#include "plugin/services/legacy_scope.h"
#include "sdk/event.h"

namespace plugin::dispatch {

namespace {

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

bool handleSuiteNotice(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  if (!m.suiteStore()) return false;
  services::claimLegacyScopedItems(m, ectx, ev);
  // Matched by substring, so "group_increase" with "approve" becomes "group_increase approve" and
  // counts as a join.
  const std::string kind = base::ToLower(ev.NoticeType + " " + ev.SubType);
  const bool join = has(kind, "increase") || has(kind, "join");
  const base::ContextPtr& ctx = ectx.get();

  // A departure forgets the join, so that a rejoin counts as new.
  if (services::isDepartureNotice(kind, ev)) moderation::forgetFrameworkJoin(m, ev);
  // Runs before the join is remembered, so a join taken here leaves no entry from the check below.
  if (joins::handleBlacklistAdmission(m, ctx, kind, ev)) return true;
  // The same join or admin change seen again (framework and member polling).
  if (join && !moderation::rememberFrameworkJoin(m, ev)) return true;
  if (auto admin = services::adminNoticeState(kind);
      admin.is_admin_notice && !moderation::rememberAdminChange(m, admin.becomes_admin, ev)) {
    return true;
  }
  if (has(kind, "recall") || has(kind, "revoke")) joins::handleRecallNotice(m, ctx, ev);
  if (auto setting = services::departureRecallSetting(kind, ev);
      setting && services::departureRecallRuntimeEnabled(m, *setting, ev)) {
    // The queued task may outlive this call: it holds copies of the setting and event, and a weak
    // pointer so that it does not keep the manager alive.
    std::weak_ptr<Manager> weak = m.weak_from_this();
    m.queueBackgroundTask("退群消息撤回", [weak, setting = *setting, copy = ev] {
      if (auto mp = weak.lock()) services::recallDepartedMemberMessages(*mp, setting, copy);
    });
  }
  if (join && monitoring::enforceJoinLevelReview(m, ctx, ev)) return true;
  joins::handleJoinSwitchNotice(m, ctx, kind, ev);
  mail::dispatchJoinEmailNotice(m, ctx, kind, ev);
  // These steps record or reward a particular member, so a join without a user id skips them.
  if (join && !ev.UserID.empty()) {
    joins::recordInviteObservation(m, ev);
    economy::awardMantouJoin(m, ctx, ev);
    joins::createVerification(m, ctx, ev);
  }
  return false;
}

}  // namespace plugin::dispatch
