// The text-commands family's links in the intake chain and the manager's
// lifecycle: recall history, speech statistics.
#pragma once

namespace sdk {
struct Event;
}

namespace plugin {
class Manager;
}

namespace plugin::commands {

// Stores a member's group message for the recall command.
void recordRecallMessage(Manager& m, const sdk::Event& ev);
// Counts a member's group message in the speech statistics.
void recordSpeech(Manager& m, const sdk::Event& ev);
// Loads the speech counters from the data store (attach) and writes the
// pending ones (close).
void loadSpeechStats(Manager& m);
void flushSpeechStats(Manager& m);

}  // namespace plugin::commands
