/*
 * Carries an answer from a handler to the chat. A command's answer is first rendered from its
 * prompt, which may end it silently, then goes out with an avatar picture or as text. Group
 * answers pass through one function that applies silent mode and quoting, whichever entry point
 * was used; private answers go straight to the client as plain text or segments. Send failures end
 * in a log line, and the avatar step reports by its result whether a text answer is still needed.
 */
#include "plugin/services/reply.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/configured.h"
#include "plugin/services/group_record.h"
#include "plugin/services/prompts.h"
#include "plugin/services/resolve.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"
#include "sdk/client.h"
#include "sdk/markers.h"

namespace plugin::services {

namespace {

// Both switches, silent and quote_reply, are read from this one settings module of the group.
constexpr std::string_view kBehavior = "behavior";

// A refusal can arrive as an error kind or as a wrapped ActionError; both count, because the
// resend in sendConfiguredGroupBodyReply depends on recognising it.
bool actionRejected(const base::Error& err) {
  return err.Is(base::ErrorKind::ActionRejected) || err.As<sdk::ActionError>() != nullptr;
}

// An error's text comes from the framework or another outsider: it never
// mentions anyone.
std::string failureText(const base::Error& err) {
  std::string text = "操作失败：" + err.message();
  sdk::StripMentionMarkers(text);
  return text;
}

}  // namespace

bool groupSilent(Manager& m, std::string_view self_id, std::string_view group_id) {
  // An empty group ID means a private chat, which is never silent.
  if (!m.suiteStore() || base::TrimSpace(group_id).empty()) return false;
  return boolv(services::groupModuleSettingsFor(m, self_id, group_id, kBehavior), "silent");
}

bool quoteReplyEnabled(Manager& m, const sdk::Event& ev) {
  if (base::TrimSpace(ev.PostType) != "group_message") return false;
  // The quote refers to the triggering message by its ID, so an event without one is answered
  // unquoted.
  if (base::TrimSpace(ev.GroupID).empty() || base::TrimSpace(ev.MessageID).empty()) return false;
  return boolv(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kBehavior), "quote_reply");
}

std::string qqAvatarResource(std::string_view qq) {
  auto number = sdk::NumericID(qq);
  // An empty result tells replyWithAvatar that there is no picture to fetch, and the caller falls
  // back to text.
  if (!number) return {};
  // A parsed number needs no query escaping.
  return std::string(kAvatarHost) + "/g?b=qq&nk=" + std::to_string(*number) + "&s=640";
}

base::Status sendConfiguredGroupBodyReply(Manager& m, const base::ContextPtr& ctx,
                                          const std::vector<sdk::Segment>& segments, const sdk::Event& ev) {
  // Silence is reported as success, so callers neither log it nor try another way of sending.
  if (groupSilent(m, ev.SelfID, ev.GroupID)) return base::Ok();
  if (!quoteReplyEnabled(m, ev)) return services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, segments);
  std::vector<sdk::Segment> quoted;
  quoted.reserve(segments.size() + 1);
  // The quote segment goes in front of the body, which is left untouched so that it can be resent
  // without the quote.
  quoted.emplace_back("reply", nlohmann::json{{"message_id", std::string(base::TrimSpace(ev.MessageID))}});
  quoted.insert(quoted.end(), segments.begin(), segments.end());
  auto sent = services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, quoted);
  // Only a refusal proves the message was not delivered; anything else may
  // have reached the group and is not sent again.
  if (sent || !actionRejected(sent.error())) return sent;
  m.logger().Warn("Velmora框架拒绝原生引用，已回退普通回复", {{"self_id", ev.SelfID},
                                                              {"group_id", ev.GroupID},
                                                              {"message_id", ev.MessageID},
                                                              {"error", sent.error()}});
  return services::sendGroupSegments(m, ctx, ev.SelfID, ev.GroupID, segments);
}

base::Status sendConfiguredGroupReply(Manager& m, const base::ContextPtr& ctx, std::string_view text,
                                      const sdk::Event& ev) {
  return sendConfiguredGroupBodyReply(m, ctx, renderedTemplateSegments(text).first, ev);
}

void reply(Manager& m, const base::ContextPtr& ctx, std::string_view text, const sdk::Event& ev) {
  base::Status sent = base::Ok();
  if (!ev.GroupID.empty()) {
    sent = sendConfiguredGroupReply(m, ctx, text, ev);
  } else {
    // A private chat has no group, hence the empty group ID, and its text is sent with the
    // template markup reduced to plain text.
    std::string plain = decorateMemberQQs(m, ev.SelfID, "", renderedTemplatePlainText(text));
    sent = m.sdk().SendFriend(ctx, ev.SelfID, ev.Sender.UserID, plain);
  }
  if (!sent) {
    m.logger().Warn("发送群管回复失败", {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"error", sent.error()}});
  }
}

void actionReply(Manager& m, const base::ContextPtr& ctx, const base::Status& err, std::string_view success_text,
                 const sdk::Event& ev) {
  // Failures skip the prompt lookup, so a switched-off or rewritten prompt cannot hide that the
  // action failed.
  if (!err) {
    reply(m, ctx, failureText(err.error()), ev);
    return;
  }
  // The command being answered may have a prompt that replaces or switches
  // off the success text.
  std::vector<std::string> mentions = ev.Mentions();
  if (auto cmd = resolveConfiguredCommand(m, ev.Text(), &mentions)) {
    replyCommand(m, ctx, cmd->Canonical, success_text, {}, ev);
    return;
  }
  reply(m, ctx, success_text, ev);
}

void commandActionReply(Manager& m, const base::ContextPtr& ctx, std::string_view key, const base::Status& err,
                        std::string_view success_text, const sdk::Event& ev, const TemplateValues& values) {
  // The key comes from the caller, so unlike actionReply nothing is resolved again from the
  // message text.
  if (!err) {
    reply(m, ctx, failureText(err.error()), ev);
    return;
  }
  replyCommand(m, ctx, key, success_text, values, ev);
}

bool replyWithAvatar(Manager& m, const base::ContextPtr& ctx, std::string_view text, const sdk::Event& ev) {
  // True means the answer is settled and the caller must send nothing more; false asks it to send
  // the text alone. Silence is tested before the upload, so a silent group costs no framework
  // call.
  if (groupSilent(m, ev.SelfID, ev.GroupID)) return true;
  const std::string avatar = qqAvatarResource(ev.Sender.UserID);
  if (avatar.empty()) return false;
  if (!ev.GroupID.empty()) {
    auto image = m.sdk().UploadGroupImage(ctx, ev.SelfID, ev.GroupID, avatar);
    if (!image) {
      m.logger().Warn("上传签到用户头像失败，已回退文字回复", {{"self_id", ev.SelfID},
                                                                {"group_id", ev.GroupID},
                                                                {"user_id", ev.Sender.UserID},
                                                                {"error", image.error()}});
      return false;
    }
    std::vector<sdk::Segment> segments{*image};
    if (!text.empty()) {
      // The line break puts the text below the picture, and an empty text adds no blank line.
      auto rest = renderedTemplateSegments("\n" + std::string(text)).first;
      segments.insert(segments.end(), rest.begin(), rest.end());
    }
    // A failed send after a successful upload is logged but still returns true, so replyCommand
    // does not follow it with a second message.
    if (auto sent = sendConfiguredGroupBodyReply(m, ctx, segments, ev); !sent) {
      m.logger().Warn("发送带头像的群提示失败", {{"self_id", ev.SelfID},
                                                 {"group_id", ev.GroupID},
                                                 {"user_id", ev.Sender.UserID},
                                                 {"error", sent.error()}});
    }
    return true;
  }
  const std::string plain = renderedTemplatePlainText(text);
  auto image = m.sdk().UploadFriendImage(ctx, ev.SelfID, ev.Sender.UserID, avatar);
  if (!image) {
    m.logger().Warn("上传签到用户头像失败，已回退文字回复",
                    {{"self_id", ev.SelfID}, {"user_id", ev.Sender.UserID}, {"error", image.error()}});
    return false;
  }
  std::vector<sdk::Segment> segments{*image};
  // The private path builds its own text segment from plain text instead of rendering group
  // segments.
  if (!plain.empty()) segments.emplace_back("text", nlohmann::json{{"text", "\n" + plain}});
  if (auto sent = m.sdk().SendFriendSegments(ctx, ev.SelfID, ev.Sender.UserID, segments); !sent) {
    m.logger().Warn("发送带头像的好友提示失败",
                    {{"self_id", ev.SelfID}, {"user_id", ev.Sender.UserID}, {"error", sent.error()}});
  }
  return true;
}

void replyCommand(Manager& m, const base::ContextPtr& ctx, std::string_view key, std::string_view default_text,
                  const TemplateValues& extra, const sdk::Event& ev) {
  bool avatar = false;
  auto text = services::renderConfiguredPrompt(m, ctx, key, default_text, extra, ev, &avatar);
  // No text means the prompt is switched off or everything is empty, and the command then stays
  // unanswered.
  if (!text) return;
  // When the picture cannot be had, control falls through to the text reply; the avatar marker has
  // already rendered as empty, so the same text serves both ways.
  if (avatar && replyWithAvatar(m, ctx, *text, ev)) return;
  reply(m, ctx, *text, ev);
}

void replyConfiguredEventPrompt(Manager& m, const base::ContextPtr& ctx, std::string_view key,
                                std::string_view default_text, const TemplateValues& extra, const sdk::Event& ev) {
  auto prompts = services::configuredPrompts(m);
  // Only the presence of a row is tested here. Whether it is switched on is decided later, when
  // replyCommand renders it.
  if (!prompts || prompts->find(std::string(key)) == prompts->end()) return;
  replyCommand(m, ctx, key, default_text, extra, ev);
}

}  // namespace plugin::services
