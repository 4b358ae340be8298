#include "plugin/commands/links.h"

namespace plugin::commands {

// Speech statistics are not counted yet.
void recordSpeech(Manager&, const sdk::Event&) {}
void loadSpeechStats(Manager&) {}
void flushSpeechStats(Manager&) {}

}  // namespace plugin::commands
