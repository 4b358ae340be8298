// Whether a text message is a configured command, which one, and what its
// argument text is: an optional command prefix, the menu names, the longest
// trigger first, and the rule on what may follow a trigger (a sign, a digit,
// a blank before a sign or digit, or a blank with a mention), relaxed for the
// free-text and question-and-answer commands. Thread-safe: reads the store
// and a private copy of the command list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

// A decimal digit: 0-9, and beyond Latin-1 any Unicode Nd character.
bool isDecimalDigit(char32_t c);

// The core rule: the text equals the trigger, or the trigger is followed by
// "+", "＋", "#", "＃" or a digit, or by white space and then nothing, a mention
// in the message, or one of those signs or a digit.
bool validCommandBoundary(std::string_view text, std::string_view trigger, bool mentions);
// The relaxation of the question-and-answer commands: the rest splits into a
// question and an answer.
bool validLegacyQuestionAnswerBoundary(std::string_view canonical, std::string_view rest);
// The core rule with the relaxations that depend on the command's built-in
// word. The text begins with cmd.Trigger.
bool validConfiguredCommandBoundary(std::string_view text, bool mentions, const ConfiguredCommand& cmd);

// The command prefix: the "command-runtime" setting's prefix, else the
// configuration's command_prefix; trimmed, possibly empty.
std::string commandPrefix(const Manager& m);
// The usage line: prefix, trimmed trigger and trimmed suffix, joined.
std::string commandUsage(const Manager& m, std::string_view trigger, std::string_view suffix);

// Resolution against an explicit command list (longest trigger first) and
// the menu rows' enabled command names; the building block of the method
// below, also used by the benchmark.
std::optional<ConfiguredCommand> resolveAgainst(std::string_view text, bool mentions, std::string_view prefix,
                                                const std::vector<std::string>& menu_names,
                                                const std::vector<ConfiguredCommand>& commands);

// The command a message text stands for, with its argument text; nothing
// without a data store. Switched-off commands resolve like any other.
std::optional<ConfiguredCommand> resolveConfiguredCommand(Manager& m, std::string_view text,
                                                          const std::vector<std::string>* mentions = nullptr);

}  // namespace plugin::services
