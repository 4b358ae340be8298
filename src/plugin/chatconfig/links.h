// Configuring the bot from the chat: the command and prompt vocabulary, small
// utilities (character references, privilege words, the prefix, the default
// menus), per-group feature switches and numbers, the invitation choice of a
// bot account, whole group records, and question-and-answer rules. Each
// handler is a link of the configured-command chain: it selects its commands
// by the built-in word and answers whether it took the command.
//
// Every read-modify-write of a settings document or a group record is one
// atomic store update, so a console edit or another command in between is
// never lost. Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::chatconfig {

using services::ConfiguredCommand;

bool handleCommandCustomization(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
bool handlePromptCustomization(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd);
bool handleUtilityCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd);
bool handleFeatureSettingCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);
bool handleAutomaticProcessingCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                      const ConfiguredCommand& cmd);
bool handleAuthorizationCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
bool handleQACommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd);

// The privilege word (机器人, 主人, 超管, 群主, 副群主, 普通成员) of qq in the
// event's group for the event's bot; the sender's role counts only for the
// sender himself. A failed lookup is returned.
base::Result<std::string> permissionRoleForTarget(Manager& m, const base::ContextPtr& ctx, std::string_view qq,
                                                  const sdk::Event& ev);

struct IntegerRange {
  int64_t low = 0;
  int64_t high = 0;
};
// "n" or "low|high" (blanks allowed around each part), 1 <= low <= high.
std::optional<IntegerRange> parsePositiveIntegerRange(std::string_view text);

// One key of the bot's plugin profile ("plugin-home" → profiles → bot),
// written atomically. "当前 QQ 配置不可用" without a store or bot.
base::Status saveAutomaticProcessingSetting(Manager& m, std::string_view self_id, std::string_view key,
                                            std::string_view value);

// 取码: every code point as "&#<decimal>;" (an invalid byte as U+FFFD).
std::string encodeCharacterReferences(std::string_view text);
// 反码: the HTML character references decoded, mention-marker characters
// dropped so that a member cannot make the bot mention anybody.
std::string decodeCharacterReferences(std::string_view text);

}  // namespace plugin::chatconfig
