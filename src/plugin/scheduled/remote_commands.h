// Remote commands: a super admin mutes, unmutes or kicks a member of another
// group of the same bot, or says a text there (远程禁, 远程解, 远程踢, 远程说).
// The target group must be managed by the bot, and the actor is ranked in
// the target group, where the action takes effect.
//
// Thread-safe; no lock of its own.
#pragma once

#include <string>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::scheduled {

inline constexpr int64_t kRemoteMuteDefaultSeconds = 600;

bool handleRemoteCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd);
// "格式：" + the trigger (the canonical word when blank) + the argument form.
std::string remoteCommandUsage(const services::ConfiguredCommand& cmd);

}  // namespace plugin::scheduled
