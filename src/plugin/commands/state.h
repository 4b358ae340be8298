// The text-commands family's caches inside the manager: recall history,
// cool-down stamps, the configured commands and prompts built from the store,
// and the speech counters. Leaf locks, except that the command and prompt
// locks are taken before the store's read lock while rebuilding.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace plugin::commands {

// One recent group message that the recall command can take back.
struct RecallMessageRef {};

// A resolved command as every command handler receives it.
struct ConfiguredCommand {
  std::string Canonical;   // the built-in command word
  std::string Trigger;     // the word the group types for it
  std::string Arguments;   // the text after the trigger
  std::string Permission;  // stored permission word; empty: the default
  bool Enabled = true;
};

// A configured prompt.
struct ConfiguredPrompt {};

struct State {
  std::mutex recallMu;  // guards recallHistory
  std::unordered_map<std::string, std::vector<RecallMessageRef>> recallHistory;  // bot|group|member

  std::mutex commandMu;  // guards commandLast
  std::unordered_map<std::string, base::SystemTime> commandLast;

  std::mutex commandConfigMu;  // guards the two fields below
  std::vector<ConfiguredCommand> commandConfig;
  uint64_t commandConfigRevision = 0;

  std::mutex promptConfigMu;  // guards the two fields below
  std::unordered_map<std::string, ConfiguredPrompt> promptConfig;  // built on first use
  uint64_t promptConfigRevision = 0;

  std::shared_mutex speechMu;  // guards speech and speechDirty
  std::unordered_map<std::string, int64_t> speech;  // bot|group|member|date
  int64_t speechDirty = 0;
};

}  // namespace plugin::commands
