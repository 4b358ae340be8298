#include "plugin/joins/anti_recall.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/member_names.h"
#include "plugin/services/privileges.h"
#include "plugin/services/prompts.h"
#include "plugin/services/recall_history.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"

namespace plugin::joins {

namespace {

using nlohmann::json;

std::vector<sdk::Segment> textSegment(std::string text) {
  std::vector<sdk::Segment> out;
  out.emplace_back("text", json{{"text", std::move(text)}});
  return out;
}

}  // namespace

std::vector<sdk::Segment> recallImageSegments(const std::vector<sdk::Segment>& segments) {
  std::vector<sdk::Segment> out;
  for (const auto& seg : segments) {
    if (!seg.IsImage() || !seg.Data.present()) continue;
    const json& data = seg.Data.json();
    if (!data.is_object() || data.empty()) continue;
    out.emplace_back("image", json(data));
  }
  return out;
}

bool recallContentIsImagePlaceholder(std::string_view text) {
  std::string t(base::TrimSpace(text));
  for (std::string_view drop : {"[", "]", "【", "】", " ", "\t", "\n", "\r", "\xE3\x80\x80"}) {
    t = base::ReplaceAll(t, drop, "");
  }
  return t == "图片" || t == "image" || t == "图片消息";
}

base::Status sendRecallFriendImage(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                   std::string_view recipient, std::string_view type, const json& data) {
  if (std::string source = firstForwardValue(data, {"url", "file_path", "path", "src"}); !source.empty()) {
    auto uploaded = m.sdk().UploadFriendImage(ctx, self_id, recipient, source);
    if (!uploaded) return base::Fail(uploaded.error());
    return m.sdk().SendFriendSegments(ctx, self_id, recipient, {*uploaded});
  }
  if (!firstForwardValue(data, {"file_id"}).empty()) {
    return m.sdk().SendFriendSegments(ctx, self_id, recipient, {sdk::Segment(std::string(type), json(data))});
  }
  return base::Fail("撤回图片缺少可发送的 file_id 或资源地址");
}

void handleRecallNotice(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "recall-notice");
  const bool notify = boolv(settings, "enabled");
  const bool anti = boolv(settings, "anti_recall_enabled");
  if (!notify && !anti) return;
  auto msg = services::recalledMessage(m, ev);
  if (!msg || msg->userID.empty()) {
    m.logger().Debug("撤回事件未命中本次运行期间的消息缓存",
                     {{"group_id", ev.GroupID}, {"msg_seq", ev.MsgSeq}, {"msg_random", ev.MsgRandom}});
    return;
  }
  services::forgetRecalledMessages(m, ev.SelfID, ev.GroupID, msg->userID, {*msg});
  // Withdrawn by an admin or the bot, not by its author: the owner still
  // hears of it, but what a moderator took down is never posted again.
  const std::string op(base::TrimSpace(ev.OperatorID));
  const bool removed_by_other = !op.empty() && op != base::TrimSpace(msg->userID);
  if (removed_by_other && !notify) return;

  sdk::Event author = ev;
  author.UserID = msg->userID;
  author.Sender.UserID = msg->userID;
  author.Sender.Nickname = msg->nickname;
  author.Sender.Card = msg->card;
  author.Sender.Role = msg->role;
  auto manager = services::isManager(m, ctx, author);
  if (!manager || *manager) return;
  if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, msg->userID)) return;

  const std::vector<sdk::Segment> pictures = recallImageSegments(msg->segments);
  std::string shown;
  if (!pictures.empty() && recallContentIsImagePlaceholder(msg->content)) {
    shown = "（图片消息，原图见下方）";
  } else {
    shown = std::string(base::TrimSpace(msg->content));
    if (shown.empty()) shown = "（非文字消息）";
  }
  // The member's text enters only as a value, never as template text.
  const std::string default_text = "撤回通知\n群：" + services::groupName(m, ev.GroupID) + "（" + ev.GroupID +
                                   "）\n成员：" + msg->userID + "\n原消息：{original_message}";
  auto report =
      services::renderConfiguredPrompt(m, ctx, kRecallPromptKey, default_text, {{"original_message", shown}}, author);
  if (!report || report->empty()) return;

  if (anti && !removed_by_other) {
    std::vector<sdk::Segment> post = textSegment(*report);
    post.insert(post.end(), pictures.begin(), pictures.end());
    if (auto st = services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, post); !st) {
      m.logger().Warn("发送群内防撤通知失败", {{"group_id", ev.GroupID}, {"error", st.error()}});
    }
  }
  if (!notify) return;
  std::vector<std::string> recipients;
  if (auto it = settings.find("notify_qqs"); it != settings.end()) recipients = stringsAny(*it);
  if (recipients.empty()) {
    if (auto record = services::groupAuthorization(m, ev.GroupID)) {
      if (auto it = record->Values().find("owner_qq"); it != record->Values().end()) recipients = stringsAny(*it);
    }
  }
  const std::string plain = services::renderedTemplatePlainText(*report);
  for (const std::string& qq : recipients) {
    if (auto st = m.sdk().SendFriendSegments(ctx, ev.SelfID, qq, textSegment(plain)); !st) {
      m.logger().Warn("发送撤回私聊通知失败", {{"group_id", ev.GroupID}, {"notify_qq", qq}, {"error", st.error()}});
    }
    for (const sdk::Segment& picture : pictures) {
      if (auto st = sendRecallFriendImage(m, ctx, ev.SelfID, qq, picture.Type, picture.Data.json()); !st) {
        m.logger().Warn("发送撤回私聊原图失败", {{"group_id", ev.GroupID}, {"notify_qq", qq}, {"error", st.error()}});
      }
    }
  }
}

}  // namespace plugin::joins
