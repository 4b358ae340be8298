#include "plugin/commands/links.h"

namespace plugin::commands {

// Recall history is not kept yet.
void recordRecallMessage(Manager&, const sdk::Event&) {}

}  // namespace plugin::commands
