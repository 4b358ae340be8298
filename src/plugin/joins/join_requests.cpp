/*
 * Turns notice events into decisions on join requests, invitations and welcomes, and carries
 * approvals and rejections through temporary refusals. handleNotice picks the decision, and
 * runGroupApplyAction makes the first call on the caller's thread. After a temporary refusal the
 * state moves into a shared ApplyRun, which passes through afterRefusal, a timer wait and attempt
 * until a call settles it, the delays run out or the time limit passes. An approval whose delays
 * are used up goes on to joinCheck. The steps of one run share a job key, so they follow one
 * another.
 */
#include "plugin/joins/join_requests.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/joins/state.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/dispatch_state.h"
#include "plugin/services/group_notifications.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::joins {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The space keeps a search word from matching across the two fields; "group_request" and "apply"
// give "group_request apply".
std::string noticeKind(const sdk::Event& ev) { return base::ToLower(ev.NoticeType + " " + ev.SubType); }

std::vector<base::Nanos> delaysOr(const std::vector<base::Nanos>& set, std::vector<base::Nanos> fallback) {
  return set.empty() ? std::move(fallback) : set;
}

std::string extraText(const sdk::SharedJson& extra) {
  // An absent extra and a null one both become empty text, so they give the same tuple key.
  if (!extra.present() || extra.json().is_null()) return {};
  return looseText(extra.json());
}

// One run of a join action past its first temporary refusal. It lives in
// the timer entries and jobs that carry it; the manager is held weakly.
struct ApplyRun {
  std::weak_ptr<Manager> manager;
  std::string name;
  GroupApplyAction action;
  // The event's own parameters stay unchanged here, as the fallback for a retry and for the log
  // lines; current is what the next attempt sends.
  sdk::Event received;
  sdk::Event current;
  // Tuple keys already chosen for a call; refreshGroupApplyRequest adds to it so that no listed
  // set is picked twice.
  std::set<std::string> tried;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::SteadyTime deadline;  // on the manager's clock, where the retry waits run too
  std::vector<base::Nanos> retryDelays;
  std::vector<base::Nanos> checkDelays;
  size_t retry = 0;  // retries made so far
  size_t check = 0;  // join-check waits made so far
  // Holds a temporary refusal whenever afterRefusal or joinCheck runs, which is why they may read
  // its error.
  base::Status last;
  GroupApplyDone done;
  std::string jobKey;
};
using RunPtr = std::shared_ptr<ApplyRun>;
using Step = void (*)(Manager&, const RunPtr&);

void finish(const RunPtr& run, const base::Status& result) {
  if (run->cancel) run->cancel();
  if (run->done) {
    // Moving the callback out first makes a later finish skip it, and drops what it captured once
    // the call is over.
    auto done = std::move(run->done);
    run->done = nullptr;
    done(result);
  }
}

constexpr base::Nanos kQueueRetryDelay = 250ms;

bool runExpired(Manager& m, const RunPtr& run) {
  // Either limit ends the run: the context on real time or when the runtime context ends, the
  // deadline on the manager's clock.
  return run->ctx->Done() || m.clock().Monotonic() >= run->deadline;
}

// When only the manager's clock has passed the deadline, the context has no error yet, so a
// deadline error stands in for it.
base::Error runEndError(const RunPtr& run) { return run->ctx->Err().value_or(base::DeadlineExceededError()); }

// Declared ahead because queueStep and waitThen call each other: a refused job waits, and a
// finished wait queues a job.
void waitThen(Manager& m, const RunPtr& run, base::Nanos delay, Step step);

// Runs step as a keyed background job. A refused job (full queue, or the
// previous step still leaving) is offered again shortly, until the run's
// own deadline ends it.
void queueStep(Manager& m, const RunPtr& run, Step step) {
  // The job owns the run but locks the manager only while the step runs, so a queued job does not
  // keep the manager alive.
  auto body = [run, step] {
    auto mp = run->manager.lock();
    if (mp) step(*mp, run);
  };
  if (m.queueRuntimeTask(run->jobKey, "入群审核重试", body)) return;
  // Without this check a job that keeps being refused would be offered every 250 ms with no end.
  if (runExpired(m, run)) {
    finish(run, base::Fail(runEndError(run)));
    return;
  }
  waitThen(m, run, kQueueRetryDelay, step);
}

void waitThen(Manager& m, const RunPtr& run, base::Nanos delay, Step step) {
  std::weak_ptr<Manager> weak = run->manager;
  // The timer entry only queues the step, so the framework calls a step makes run in a background
  // job and not in the timer callback.
  const uint64_t id = m.after(delay, [weak, run, step] {
    auto mp = weak.lock();
    if (!mp) return;
    queueStep(*mp, run, step);
  });
  // An id of 0 means no timer was set. Nothing would ever resume the run, so it ends here with a
  // cancellation error.
  if (id == 0) finish(run, base::Fail("插件已关闭", base::ErrorKind::Canceled));
}

void attempt(Manager& m, const RunPtr& run);
void joinCheck(Manager& m, const RunPtr& run);

// Chooses what follows a temporary refusal. With the default delays the retries come 1.5 s, 3 s
// and 5 s after the refusal before them; the fourth refusal finds retry at 3 and no delay left.
void afterRefusal(Manager& m, const RunPtr& run) {
  if (run->retry >= run->retryDelays.size()) {
    // Only an approval is checked against the member list, since finding the applicant there shows
    // that it took effect; for a rejection it would prove nothing.
    if (run->name == "同意" && !run->last && retryableGroupApplyError(run->last.error())) {
      joinCheck(m, run);
      return;
    }
    finish(run, run->last);
    return;
  }
  if (auto fresh = refreshGroupApplyRequest(m, run->ctx, run->tried, run->received)) {
    run->current = std::move(*fresh);
  } else {
    // With no untried set of parameters to switch to, the next attempt sends the event's own
    // again.
    run->current = run->received;
  }
  const base::Nanos delay = run->retryDelays[run->retry];
  // Numbers the coming call: the first call was attempt 1, so with no retry made yet this gives 2.
  const auto attempt_no = static_cast<int64_t>(run->retry + 2);
  // Copied before the wait is set, so the log line does not read state that a later step replaces.
  const base::Error error = run->last.error();
  // The wait is set before the line is logged, so whoever reads the line
  // knows the retry is already on its way.
  waitThen(m, run, delay, attempt);
  m.logger().Warn("入群审核被 QQ 暂时拒绝，将延迟重试", {{"action", run->name},
                                                       {"attempt", attempt_no},
                                                       {"delay", delay},
                                                       {"group_id", run->received.GroupID},
                                                       {"user_id", run->received.UserID},
                                                       {"error", error}});
}

void attempt(Manager& m, const RunPtr& run) {
  if (runExpired(m, run)) {
    finish(run, base::Fail(runEndError(run)));
    return;
  }
  // Counted before the call, so that another refusal makes afterRefusal read the next delay: after
  // the first retry that is index 1, 3 s by default.
  ++run->retry;
  run->last = run->action(run->ctx, run->current);
  if (run->last || !retryableGroupApplyError(run->last.error())) {
    finish(run, run->last);
    return;
  }
  afterRefusal(m, run);
}

// Looks for the applicant at once and again after each check delay. The defaults allow three
// looks, about 0 s, 1.5 s and 4.5 s after the last refusal. When time or delays run out, the
// result is that refusal and not a deadline error, so the failure report can still name its code.
void joinCheck(Manager& m, const RunPtr& run) {
  if (runExpired(m, run)) {
    finish(run, run->last);
    return;
  }
  if (groupApplyApplicantJoined(m, run->ctx, run->received)) {
    m.logger().Info("入群审核返回暂时拒绝，但申请人已在群内，按已完成处理",
                    {{"group_id", run->received.GroupID},
                     {"user_id", run->received.UserID},
                     {"request_id", run->received.RequestID}});
    finish(run, base::Ok());
    return;
  }
  if (run->check >= run->checkDelays.size()) {
    finish(run, run->last);
    return;
  }
  // The index moves on as the delay is read, so each check delay is used once.
  waitThen(m, run, run->checkDelays[run->check++], joinCheck);
}

void logApplyDone(Manager& m, std::string_view name, const base::Status& result, const sdk::Event& ev) {
  if (!result) {
    reportGroupApplyFailure(m, name, result.error(), ev);
    return;
  }
  m.logger().Info(name == "同意" ? "已自动同意入群申请" : "已自动拒绝入群申请",
                  {{"group_id", ev.GroupID}, {"user_id", ev.UserID}});
}

void runLogged(Manager& m, const base::ContextPtr& ctx, const std::string& name, GroupApplyAction action,
               const sdk::Event& ev) {
  Manager* mp = &m;
  runGroupApplyAction(m, ctx, name, std::move(action), ev,
                      [mp, name, ev](const base::Status& result) { logApplyDone(*mp, name, result, ev); });
}

// A stored profile replaces config.json's setting altogether. Under "authorized_approve" the group
// needs an enabled record, and a value other than the two approving ones gives false.
bool invitationApproved(Manager& m, const std::optional<json>& profile, const sdk::Event& ev) {
  if (!profile) return m.config().AutoApprove.ApproveInvite;
  const std::string policy = str(*profile, "group_invite_action");
  if (policy == "approve") return true;
  if (policy == "authorized_approve") {
    auto record = services::groupAuthorization(m, ev.GroupID);
    return record && enabled(record->Values());
  }
  return false;
}

// Splits the message at each "{at}" and puts a mention in its place. "欢迎{at}，你的QQ是{user_id}"
// becomes a text, a mention and a second text that already holds the user's number.
void sendWelcome(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  const std::string message = base::ReplaceAll(m.config().Welcome.Message, "{user_id}", ev.UserID);
  std::vector<sdk::Segment> segments;
  std::string_view rest = message;
  bool first = true;
  while (true) {
    const size_t at = rest.find("{at}");
    // With no marker left, at is npos and the piece is the whole rest.
    const std::string_view piece = rest.substr(0, at);
    // Every piece but the first follows a marker, so its mention goes in before its text, even
    // when that text is empty.
    if (!first) segments.emplace_back("at", json{{"user_id", ev.UserID}, {"uin", ev.UserID}});
    if (!piece.empty()) segments.emplace_back("text", json{{"text", std::string(piece)}});
    first = false;
    if (at == std::string_view::npos) break;
    // 4 is the length of "{at}".
    rest = rest.substr(at + 4);
  }
  if (auto st = services::sendGroupSegments(m, ctx.get(), ev.SelfID, ev.GroupID, segments); !st) {
    m.logger().Warn("发送入群欢迎语失败", {{"group_id", ev.GroupID}, {"error", st.error()}});
  }
}

}  // namespace

GroupApplyAction approveGroupApply(Manager& m) {
  // The returned action keeps a plain pointer, so it may be called only while the manager lives.
  Manager* mp = &m;
  return
      [mp](const base::ContextPtr& ctx, const sdk::Event& params) { return mp->sdk().ApproveGroupApply(ctx, params); };
}

GroupApplyAction rejectGroupApply(Manager& m, std::string reason) {
  Manager* mp = &m;
  return [mp, reason = std::move(reason)](const base::ContextPtr& ctx, const sdk::Event& params) {
    return mp->sdk().RejectGroupApply(ctx, reason, params);
  };
}

bool retryableGroupApplyError(const base::Error& err) {
  const std::string& text = err.message();
  return has(text, "120162001") || has(text, "120161001");
}

std::string groupApplyRequestTupleKey(const sdk::Event& ev) {
  std::string key(base::TrimSpace(ev.RequestID));
  // The zero byte keeps field borders apart: id "7" with type "71" and id "77" with type "1" would
  // otherwise both read "771".
  key += '\0';
  key += base::TrimSpace(ev.RequestType);
  key += '\0';
  key += base::TrimSpace(extraText(ev.RequestExtra));
  return key;
}

void runGroupApplyAction(Manager& m, const base::ContextPtr& ctx, std::string name, GroupApplyAction action,
                         const sdk::Event& ev, GroupApplyDone done) {
  // Taken before the first call, so the time that call needs counts against the run's limit.
  const base::SteadyTime started = m.clock().Monotonic();
  m.logger().Info("提交入群审核", {{"action", name},
                                   {"group_id", ev.GroupID},
                                   {"user_id", ev.UserID},
                                   {"request_id", ev.RequestID},
                                   {"request_type", ev.RequestType},
                                   {"request_extra", extraText(ev.RequestExtra)}});
  base::Status first = action(ctx, ev);
  if (first || !retryableGroupApplyError(first.error())) {
    // Success and lasting errors end here, on the calling thread and without creating a run. An
    // empty done is accepted.
    if (done) done(first);
    return;
  }
  auto run = std::make_shared<ApplyRun>();
  // The manager must be owned by a shared_ptr; otherwise this pointer is empty and no queued step
  // would do anything.
  run->manager = m.weak_from_this();
  run->name = std::move(name);
  run->action = std::move(action);
  run->received = ev;
  run->current = ev;
  // The event's own parameters were just refused, so the first refresh has to offer a different
  // set.
  run->tried.insert(groupApplyRequestTupleKey(ev));
  // The limit counts on the manager's clock; the context ends the calls in
  // flight when the same time has passed for real.
  run->deadline = started + kGroupApplyRunLimit;
  // The run hangs on the runtime context because the caller's may end with the event. If the first
  // call took 12 s, 8 s remain; past 20 s the timeout is held at zero.
  std::tie(run->ctx, run->cancel) =
      base::WithTimeout(m.runtimeContext(), std::max(base::Nanos::zero(), run->deadline - m.clock().Monotonic()));
  const auto& st = m.dispatchState();
  run->retryDelays = delaysOr(st.groupApplyRetryDelays, {1500ms, 3s, 5s});
  run->checkDelays = delaysOr(st.groupApplyJoinCheckDelays, {1500ms, 3s});
  run->last = std::move(first);
  run->done = std::move(done);
  run->jobKey = "group-apply/" + std::to_string(m.joinsState().applyRuns.fetch_add(1) + 1);
  // Even the first follow-up is a job, because afterRefusal reads the group notifications and
  // would hold up the calling thread.
  queueStep(m, run, afterRefusal);
}

void reportGroupApplyFailure(Manager& m, std::string_view name, const base::Error& err, const sdk::Event& ev) {
  m.logger().Warn("自动" + std::string(name) + "入群申请失败",
                  {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", err}});
  const auto& store = m.suiteStore();
  if (!store) return;
  json detail = {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", ev.UserID},
                 {"action", std::string(name)}, {"error", err.message()}};
  if (retryableGroupApplyError(err)) {
    // The error is known to hold one of the two codes, so a text without the first must hold the
    // second; if both occur, 120161001 is recorded.
    detail["error_code"] = has(err.message(), "120161001") ? "120161001" : "120162001";
    detail["suggestion"] = std::string(kGroupApplySuggestion);
  }
  appendOperationLog(m, *store, "入群审核自动" + std::string(name) + "失败", "review", detail);
}

// Returns the event with only its request id, type and extra replaced. Nothing means the caller
// should keep the event's own parameters, whether the lookup failed, nothing matched or all
// matches were tried.
std::optional<sdk::Event> refreshGroupApplyRequest(Manager& m, const base::ContextPtr& ctx,
                                                   std::set<std::string>& tried, const sdk::Event& ev) {
  const std::string bot(base::TrimSpace(ev.SelfID));
  const std::string group(base::TrimSpace(ev.GroupID));
  const std::string applicant(base::TrimSpace(ev.UserID));
  if (bot.empty() || group.empty() || applicant.empty()) return std::nullopt;
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kGroupApplyLookupTimeout);
  // Cancels the lookup's context on every way out of the function.
  base::ScopeExit end_ctx(cancel);
  auto list = m.sdk().GroupNotifications(call_ctx, bot);
  if (!list) {
    m.logger().Warn("入群审核读取群通知请求参数失败",
                    {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", list.error()}});
    return std::nullopt;
  }
  // These point into list, which has to stay unchanged until the loop below is done.
  std::vector<const sdk::GroupNotification*> same, others;
  for (const auto& n : *list) {
    if (base::TrimSpace(n.GroupID) != group || base::TrimSpace(n.SubjectID) != applicant) continue;
    if (!services::pendingGroupApplyNotification(n)) continue;
    if (base::TrimSpace(n.RequestID).empty() || base::TrimSpace(n.RequestType).empty()) continue;
    (n.RequestID == ev.RequestID ? same : others).push_back(&n);
  }
  const int64_t count = static_cast<int64_t>(same.size() + others.size());
  if (count == 0) {
    m.logger().Warn("入群审核未在群通知列表找到当前请求，继续使用事件原参数",
                    {{"group_id", ev.GroupID},
                     {"user_id", ev.UserID},
                     {"request_id", ev.RequestID},
                     {"same_applicant_records", int64_t{0}}});
    return std::nullopt;
  }
  // Records with the event's own request id come first, then the applicant's others, each group in
  // list order.
  same.insert(same.end(), others.begin(), others.end());
  for (const sdk::GroupNotification* n : same) {
    sdk::Event params = ev;
    params.RequestID = n->RequestID;
    params.RequestType = n->RequestType;
    params.RequestExtra = sdk::SharedJson::FromValue(n->RequestExtra);
    // The insert both tests and marks: a key seen before is skipped, and a chosen one counts as
    // tried before it is sent.
    if (!tried.insert(groupApplyRequestTupleKey(params)).second) continue;
    m.logger().Info("入群审核切换为群通知列表请求参数", {{"group_id", ev.GroupID},
                                                         {"user_id", ev.UserID},
                                                         {"old_request_id", ev.RequestID},
                                                         {"old_request_type", ev.RequestType},
                                                         {"old_request_extra", extraText(ev.RequestExtra)},
                                                         {"request_id", n->RequestID},
                                                         {"request_type", n->RequestType},
                                                         {"request_extra", n->RequestExtra},
                                                         {"same_applicant_records", count}});
    return params;
  }
  m.logger().Warn("入群审核当前申请参数已全部尝试，将继续重试事件原参数", {{"group_id", ev.GroupID},
                                                                          {"user_id", ev.UserID},
                                                                          {"request_id", ev.RequestID},
                                                                          {"same_applicant_records", count}});
  return std::nullopt;
}

// False also covers blank ids and a failed lookup, so it means "not confirmed" and not "absent";
// joinCheck then looks again while delays remain.
bool groupApplyApplicantJoined(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string applicant(base::TrimSpace(ev.UserID));
  if (base::TrimSpace(ev.SelfID).empty() || base::TrimSpace(ev.GroupID).empty() || applicant.empty()) return false;
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kGroupApplyLookupTimeout);
  base::ScopeExit end_ctx(cancel);
  auto members = m.sdk().Members(call_ctx, ev.SelfID, ev.GroupID);
  if (!members) {
    m.logger().Warn("入群审核失败后复核成员状态失败",
                    {{"group_id", ev.GroupID}, {"user_id", ev.UserID}, {"error", members.error()}});
    return false;
  }
  for (const auto& member : *members) {
    if (!member.UIN.empty() && base::TrimSpace(member.UIN) == applicant) return true;
  }
  return false;
}

// Tries the decisions in a fixed order: invitation, review module, config.json's approval,
// welcome. Each one that applies returns, so the review module overrides config.json.
void handleNotice(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  const std::string kind = noticeKind(ev);
  const auto profile = services::pluginHomeProfile(m, ev.SelfID);
  // Invitations of the bot account.
  if (ev.PostType == "friend_notice" && has(kind, "invite")) {
    if (invitationApproved(m, profile, ev)) {
      if (auto st = m.sdk().ApproveGroupInvite(ectx.get(), ev.SelfID, ev.GroupID, ev.MsgSeq); !st) {
        m.logger().Warn("自动同意群邀请失败", {{"group_id", ev.GroupID}, {"error", st.error()}});
      }
      return;
    }
    if (profile) {
      const std::string policy = str(*profile, "group_invite_action");
      // These policies settle the invitation without approving it. Without a profile, or with
      // another value, the event goes on to the checks below.
      if (policy == "ignore" || policy == "reject" || policy == "authorized_approve") return;
    }
  }
  const bool request = (has(kind, "apply") || has(kind, "request")) && !ev.RequestID.empty();
  // The review module.
  if (request && m.suiteStore()) {
    const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "review");
    const std::string action = str(settings, "action");
    // Returning here keeps config.json from approving a request the module ignores. An empty or
    // unknown action matches no branch and falls through to config.json.
    if (action == "ignore") return;
    if (action == "reject") {
      runLogged(m, ectx.get(), "拒绝", rejectGroupApply(m, str(settings, "reject_reason")), ev);
      return;
    }
    if (action == "approve") {
      runLogged(m, ectx.get(), "同意", approveGroupApply(m), ev);
      return;
    }
    if (action == "ask") {
      std::string comment(base::TrimSpace(ev.Comment));
      if (comment.empty()) comment = "（未填写）";
      services::replyCommand(
          m, ectx.get(), "入群询问",
          "收到新的入群申请\n申请人：{target_id}\n验证信息：{original_message}\n请群主或管理员前往群通知处理",
          {{"action", "等待人工审核"}, {"target_id", ev.UserID}, {"original_message", comment}}, ev);
      return;
    }
  }
  // config.json's automatic approval.
  const config::AutoApprove& auto_approve = m.config().AutoApprove;
  if (request && config::InScope(auto_approve.Enabled, auto_approve.GroupIDs, ev.GroupID)) {
    const std::string comment = base::ToLower(ev.Comment);
    for (const std::string& word : auto_approve.RejectWords) {
      // An empty word is found in every text and would reject every applicant, so it is skipped.
      if (!word.empty() && has(comment, word)) {
        runLogged(m, ectx.get(), "拒绝", rejectGroupApply(m, auto_approve.RejectReason), ev);
        return;
      }
    }
    runLogged(m, ectx.get(), "同意", approveGroupApply(m), ev);
    return;
  }
  // config.json's welcome.
  const config::Welcome& welcome = m.config().Welcome;
  if (config::InScope(welcome.Enabled, welcome.GroupIDs, ev.GroupID) &&
      (has(kind, "increase") || has(kind, "join")) && !ev.UserID.empty()) {
    sendWelcome(m, ectx, ev);
  }
}

}  // namespace plugin::joins
