// The default global prompts: the rows of "prompt-customization" that the
// embedded prompts text yields, and the set of retired prompt keys. Pure
// functions of the built-in text; callable from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace suite {

inline constexpr std::string_view kDefaultPromptSource = "legacy-global-prompt";

// The default prompt rows in text order: command, scope, prompt (decoded, in
// display form), enabled, source, source_key. Fresh objects on every call.
// Never fails.
std::vector<nlohmann::json> DefaultGlobalPrompts();

// Parses a prompts text; DefaultGlobalPrompts is this over the embedded text.
std::vector<nlohmann::json> parseDefaultPrompts(std::string_view text);

// Prompt keys the program no longer wants (20 keys).
bool isRetiredPrompt(std::string_view key);
const std::vector<std::string_view>& retiredPrompts();

}  // namespace suite
