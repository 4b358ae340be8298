// Group administration by configured commands (mute, unmute, kick, titles,
// admins, whole-group mute), the recall command, the tracked mutes and their
// list. Each handler selects its words by the built-in word, so a renamed
// trigger still reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

struct CommandTarget {
  std::string target;
  std::string rest;
  std::string error;  // empty when fine
};
CommandTarget commandTarget(std::string_view text, const std::vector<std::string>& aliases,
                            const std::vector<std::string>& mentions);
// A blank text gives the fallback; minutes as a bare number; else terms such
// as 10分钟, 2小时, 1天; at most 30 days. Checked 64-bit arithmetic.
base::Result<base::Nanos> parseMuteDuration(std::string_view text, base::Nanos fallback);
std::string formatDuration(base::Nanos d);
std::string formatMuteRemaining(base::Nanos d);

// Mutes (seconds > 0) or unmutes through the framework, then records it in
// the mute ledger; a failed record is only logged.
base::Status setTrackedGroupMute(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                 std::string_view group_id, std::string_view qq, std::string_view operator_qq,
                                 std::string_view source, int64_t seconds);

// Records (seconds > 0) or removes a member's mute in the ledger; a failure
// is only logged.
void persistRuntimeMute(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                        std::string_view operator_qq, std::string_view source, int64_t seconds,
                        base::SystemTime at);

bool handleFrameworkGroupCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);
bool handleMemberRecallCommand(Manager& m, const base::ContextPtr& ctx, std::string_view arguments,
                               const std::vector<std::string>& mentions, const sdk::Event& ev);
bool handleBatch14MuteCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd);
// The eight warning commands.
bool handleWarningCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd);

}  // namespace plugin::services
