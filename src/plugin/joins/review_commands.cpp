/*
 * Answers the four review commands: a preview of the welcome text, a look at one join request, and
 * approving or rejecting one. The entry point at the end checks the command name and its
 * arguments, then hands over to the welcome preview or to the request path. The request path
 * fetches the bot's notification list anew for each command, so no request is remembered from one
 * command to the next.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/joins/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_notifications.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::joins {

namespace {

using nlohmann::json;

void debugWelcome(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "调试入群只能在群聊中执行", ev);
    return;
  }
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "join-switches");
  // The copy makes the command's sender both the joining member and the operator, so the template
  // renders as if that person had just joined.
  sdk::Event as_join = ev;
  as_join.UserID = ev.Sender.UserID;
  as_join.OperatorID = ev.Sender.UserID;
  std::string text = services::renderEventTemplate(m, ctx, str(settings, "welcome_content"), nullptr, as_join);
  if (text.empty()) text = "当前群未配置新人欢迎内容";
  services::reply(m, ctx, "入群提示调试预览：\n" + text, ev);
}

// The request the commands act on: for 同意 and 拒绝 the group's first
// pending application, else its first listed request with an id and type.
const sdk::GroupNotification* pickRequest(const std::vector<sdk::GroupNotification>& list, const sdk::Event& ev,
                                          bool prefer_pending) {
  // Holds the fallback while the loop looks for a pending entry: with A not pending and B pending
  // after it, 同意 gets B and 调试邀请 gets A. The result points into list, so the caller must keep the
  // vector alive.
  const sdk::GroupNotification* first = nullptr;
  for (const auto& n : list) {
    if (n.GroupID != ev.GroupID || n.RequestID.empty() || n.RequestType.empty()) continue;
    if (!prefer_pending || services::pendingGroupApplyNotification(n)) return &n;
    if (first == nullptr) first = &n;
  }
  return first;
}

void requestCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const std::string& command) {
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "该指令只能在目标群内执行", ev);
    return;
  }
  auto list = m.sdk().GroupNotifications(ctx, ev.SelfID);
  if (!list) {
    services::reply(m, ctx, "读取群申请失败：" + list.error().message(), ev);
    return;
  }
  const sdk::GroupNotification* n = pickRequest(*list, ev, command != "调试邀请");
  if (n == nullptr) {
    services::reply(m, ctx, "当前群没有可处理的入群申请", ev);
    return;
  }
  if (command == "调试邀请") {
    std::string comment(base::TrimSpace(n->Comment));
    if (comment.empty()) comment = "（无申请说明）";
    services::reply(m, ctx,
                    fmt::format("最新群申请\n申请人：{}\n申请说明：{}\n请求类型：{}\n状态：{}", n->SubjectName, comment,
                                n->RequestType, n->Status),
                    ev);
    return;
  }
  // The approve and reject calls take an event, but ev is the chat message that carried the
  // command, so the request's own ids, type and extra data go into a fresh one.
  sdk::Event request;
  request.PostType = "group_notice";
  request.SelfID = ev.SelfID;
  request.GroupID = n->GroupID;
  request.UserID = n->SubjectID;
  request.RequestID = n->RequestID;
  request.RequestType = n->RequestType;
  request.RequestExtra = sdk::SharedJson::FromValue(n->RequestExtra);
  if (command == "同意") {
    services::actionReply(m, ctx, m.sdk().ApproveGroupApply(ctx, request), "已同意最新一条入群申请", ev);
    return;
  }
  const std::string reason = str(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "review"), "reject_reason");
  services::actionReply(m, ctx, m.sdk().RejectGroupApply(ctx, reason, request), "已拒绝最新一条入群申请", ev);
}

}  // namespace

bool handleReviewRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "同意" && c != "拒绝" && c != "调试入群" && c != "调试邀请") return false;
  // None of the commands takes a target, so 同意 123 gets the format reply and approves nothing;
  // true still marks the command as handled.
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "格式：" + c, ev);
    return true;
  }
  if (c == "调试入群") {
    debugWelcome(m, ctx, ev);
  } else {
    requestCommand(m, ctx, ev, c);
  }
  return true;
}

}  // namespace plugin::joins
