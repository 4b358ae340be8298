// The configured-command dispatcher: resolves a text message, swallows
// switched-off commands, checks the permission, quoted messages, the
// argument contract and the cool-down, then hands the command to the one
// handler its canonical word names in the command table (commands.cpp).
// Runs on the event's shard worker.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::dispatch {

using services::ConfiguredCommand;

// True when the message was a configured command (ran, refused or swallowed).
bool handleConfiguredCommand(Manager& m, EventContext& ctx, const sdk::Event& ev);
// The argument-contract check; the usage text is shown when it fails.
std::pair<std::string, bool> validateMenuCommandArguments(Manager& m, const std::vector<std::string>& mentions,
                                                          const ConfiguredCommand& cmd);
// True when the command must not run now (the answer has been sent).
bool commandCoolingDown(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd);
// The command's handler from the table, then the older points and title
// handlers; true when one of them took the command.
bool executeConfiguredCommand(Manager& m, EventContext& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd);
// The event with the built-in word and the arguments as its text, and the
// incoming mentions, for the older handlers that match words in the text.
sdk::Event commandEvent(const sdk::Event& ev, const ConfiguredCommand& cmd);
// The command table as (canonical word, handler name) pairs in table order.
std::vector<std::pair<std::string_view, std::string_view>> commandTable();
// Offers the command to the named row's handler alone, whatever its word
// (false for an unknown handler name): how a test sees a handler decline a
// word of another row.
bool offerToTableHandler(std::string_view handler, Manager& m, EventContext& ctx, const sdk::Event& ev,
                         const ConfiguredCommand& cmd);

}  // namespace plugin::dispatch
