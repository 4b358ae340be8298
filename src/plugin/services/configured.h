// The configured commands and prompts as the dispatcher and the reply path
// use them, rebuilt from the store's "command-customization" and
// "prompt-customization" rows when that collection's stamp moves. Both views
// are immutable once published, so readers walk them without a lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::services {

// The commands with both words set, longest trigger (in code points) first,
// equal lengths in the store's order (newest first). Callers that change
// entries copy them. Needs a data store (empty without one).
std::shared_ptr<const CommandList> configuredCommands(Manager& m);
// Prompt key to prompt; for keys with several rows the oldest row stands. An
// empty table without a data store (nothing cached then).
std::shared_ptr<const PromptTable> configuredPrompts(Manager& m);

}  // namespace plugin::services
