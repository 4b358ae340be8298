// The mail family's links: the join and leave mail (the notices, the mail
// lane) and the mailbox commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"

namespace plugin::services {
struct ConfiguredCommand;
}

namespace plugin::mail {

// ---- join and leave mail ----

// The mailbox commands (the bot) and the mail switches and texts (the group).
bool handleJoinEmailCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                            const services::ConfiguredCommand& cmd);
// Edits the bot's "join-email-account/<bot>" settings; "当前机器人 QQ 无效"
// for a blank number.
base::Status updateJoinEmailAccount(Manager& m, std::string_view bot,
                                    const std::function<void(nlohmann::json& account)>& change);
// Called by the group notice pipeline for every notice that passed its
// earlier steps; kind is the lower-cased notice type, a blank and the sub
// type. Renders the template and queues the mail on the lane; never waits.
void dispatchJoinEmailNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev);
// Whether a mail of this template key may go out for the event now.
bool joinEmailNoticeRuntimeEnabled(Manager& m, std::string_view template_key, const sdk::Event& ev);
struct JoinEmailAttempt {
  bool attempted = false;
  base::Status error = base::Ok();
};
// The send of a queued notice: checks again, builds the settings, sends.
JoinEmailAttempt sendQueuedJoinEmailNotice(Manager& m, std::string_view template_key, std::string_view subject,
                                           std::string_view text, const sdk::Event& ev);
// Stops the mail lane (Close and destruction); queued mails are dropped.
void stopJoinEmailLane(Manager& m);

}  // namespace plugin::mail
