// Join requests and invitations without a human: the review module's or
// config.json's decision on a join request, the invitation policy of a bot
// account, config.json's welcome message, and the one runner of approvals
// and rejections, which retries the framework's temporary refusals
// (120161001, 120162001) with fresh request parameters.
//
// Retries never block an event worker: the first attempt runs on the
// caller's thread; after a temporary refusal the run goes on as keyed
// background jobs whose waits are entries of the manager's timer queue, all
// within 20 s of the first attempt. Thread-safe; no lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"

namespace plugin::joins {

inline constexpr std::chrono::seconds kGroupApplyRunLimit{20};
inline constexpr std::chrono::seconds kGroupApplyLookupTimeout{5};
inline constexpr std::string_view kGroupApplySuggestion =
    "审批参数已按Velmora原始申请记录核对；请在 QQ 群原生的已移出成员或黑名单中解除该 QQ 后重新申请";

// One join action on a set of request parameters.
using GroupApplyAction = std::function<base::Status(const base::ContextPtr& ctx, const sdk::Event& params)>;
// The outcome of a run; called exactly once.
using GroupApplyDone = std::function<void(const base::Status& result)>;

GroupApplyAction approveGroupApply(Manager& m);
GroupApplyAction rejectGroupApply(Manager& m, std::string reason);

// Runs action ("同意" or "拒绝" as name) on ev's parameters; done gets the
// result, on the calling thread when no retry was needed, else on a
// background job. ctx bounds the first attempt only.
void runGroupApplyAction(Manager& m, const base::ContextPtr& ctx, std::string name, GroupApplyAction action,
                         const sdk::Event& ev, GroupApplyDone done);
// Logs "自动同意入群申请失败" / "自动拒绝入群申请失败" and audits it.
void reportGroupApplyFailure(Manager& m, std::string_view name, const base::Error& err, const sdk::Event& ev);
// The first pending application of the same applicant in the bot's group
// notifications whose parameters were not tried yet (its key joins tried).
std::optional<sdk::Event> refreshGroupApplyRequest(Manager& m, const base::ContextPtr& ctx,
                                                   std::set<std::string>& tried, const sdk::Event& ev);
bool groupApplyApplicantJoined(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// The error text holds 120162001 or 120161001.
bool retryableGroupApplyError(const base::Error& err);
// request id, request type and request extra (default text form), trimmed,
// separated by zero bytes.
std::string groupApplyRequestTupleKey(const sdk::Event& ev);

// Join requests and invitations: the intake chain's notice link.
void handleNotice(Manager& m, EventContext& ctx, const sdk::Event& ev);

}  // namespace plugin::joins
