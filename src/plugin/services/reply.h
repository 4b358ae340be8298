// The one path of every answer to an event: the event's group (silent mode,
// mention markers, optional quote of the triggering message with a plain
// resend only when the framework refuses the quote) or its sender's private
// chat. A failed reply is logged, never returned to the handler.
//
// Thread-safe; no lock of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "plugin/services/member_names.h"
#include "sdk/event.h"

namespace plugin::services {

// Host of the QQ avatar image service.
inline constexpr std::string_view kAvatarHost = "https://q1.qlogo.cn";

bool groupSilent(Manager& m, std::string_view self_id, std::string_view group_id);
bool quoteReplyEnabled(Manager& m, const sdk::Event& ev);
std::string qqAvatarResource(std::string_view qq);

void reply(Manager& m, const base::ContextPtr& ctx, std::string_view text, const sdk::Event& ev);
void actionReply(Manager& m, const base::ContextPtr& ctx, const base::Status& err, std::string_view success_text,
                 const sdk::Event& ev);
// actionReply for a command already resolved: on an error "操作失败：" and its
// text, plainly; else the prompt of key with the success text as default.
void commandActionReply(Manager& m, const base::ContextPtr& ctx, std::string_view key, const base::Status& err,
                        std::string_view success_text, const sdk::Event& ev, const TemplateValues& values = {});
bool replyWithAvatar(Manager& m, const base::ContextPtr& ctx, std::string_view text, const sdk::Event& ev);
base::Status sendConfiguredGroupReply(Manager& m, const base::ContextPtr& ctx, std::string_view text,
                                      const sdk::Event& ev);
base::Status sendConfiguredGroupBodyReply(Manager& m, const base::ContextPtr& ctx,
                                          const std::vector<sdk::Segment>& segments, const sdk::Event& ev);

// Answers with the prompt of a command: the configured prompt of key (or the
// default text when it has none or an empty text) rendered for the event
// with the extra values; a switched-off prompt sends nothing.
void replyCommand(Manager& m, const base::ContextPtr& ctx, std::string_view key, std::string_view default_text,
                  const TemplateValues& extra, const sdk::Event& ev);
// replyCommand only when the prompt table has a row for key (switched on or
// off); event notices that stay silent until the operator defines them.
void replyConfiguredEventPrompt(Manager& m, const base::ContextPtr& ctx, std::string_view key,
                                std::string_view default_text, const TemplateValues& extra, const sdk::Event& ev);

}  // namespace plugin::services
