// The caches the shared services keep inside the manager (commandsState()):
// recall history, cool-down stamps, the configured commands and prompts built
// from the store, and the speech counters. Leaf locks, except that the command and prompt
// locks are taken before the store's read lock while rebuilding.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "datastore/store.h"
#include "sdk/event.h"

namespace plugin::services {

// One recent group message that the recall command can take back.
struct RecallMessageRef {
  base::SystemTime at{};
  uint64_t seq = 0;
  uint64_t random = 0;
  std::string userID;
  std::string nickname;
  std::string card;
  std::string role;
  std::string content;
  // Only the message's image segments (all a withdrawn message is re-posted
  // with), each holding its own copy of its data, so a cached message does
  // not keep the whole event's text alive.
  std::vector<sdk::Segment> segments;
};

// How the history holds a RecallMessageRef: the five texts in one string,
// the first four by their lengths, the content being the rest.
struct RecallEntry {
  base::SystemTime at{};
  uint64_t seq = 0;
  uint64_t random = 0;
  std::string texts;      // userID nickname card role content
  uint32_t lengths[4]{};  // of userID, nickname, card, role
  std::vector<sdk::Segment> images;
};

// A resolved command as every command handler receives it.
struct ConfiguredCommand {
  std::string Canonical;   // the built-in command word
  std::string Trigger;     // the word the group types for it
  std::string Arguments;   // the text after the trigger
  std::string Permission;  // stored permission word; empty: the default
  bool Enabled = true;
};

// A configured prompt: an empty text means the caller's default; a
// switched-off prompt silences the answer.
struct ConfiguredPrompt {
  std::string Text;
  bool Enabled = true;
};

using CommandList = std::vector<ConfiguredCommand>;

// What resolving a message reads besides the command list: the enabled menu
// names and the stored command prefix, rebuilt when the menus' stamp or the
// "command-runtime" document changes.
struct ResolveInputs {
  std::vector<std::string> menuNames;
  std::string storedPrefix;
};
using PromptTable = std::unordered_map<std::string, ConfiguredPrompt>;

// The shard of a group's state, for state that every group message writes:
// FNV-1a of "bot/group" as the event queues pick the worker of a group, so
// with a multiple of their eight shards one worker's groups keep to shards
// of their own and workers do not meet on one lock.
inline uint32_t groupShardHash(std::string_view bot, std::string_view group) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(bot);
  mix("/");
  mix(group);
  return h;
}

// One part of the recall history: the members of the groups whose bot and
// group hash to it (groupShardHash).
struct RecallShard {
  std::mutex mu;  // guards history
  std::unordered_map<std::string, std::deque<RecallEntry>> history;  // bot|group|member, oldest first
};
inline constexpr size_t kRecallShards = 16;

// Looks string tables up by std::string_view without building a key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Shards by groupShardHash.
inline constexpr size_t kSpeechShards = 16;

// One shard of the speech counters, on its own cache lines.
struct alignas(64) SpeechShard {
  std::shared_mutex mu;  // guards the three fields below
  TextMap<TextMap<int64_t>> groups;  // "bot|group" -> "member|date" -> count
  // The counts changed or removed since the last write ("bot|group" ->
  // "member|date"s): a write sends only these.
  TextMap<TextSet> dirty;
  // Set by the last write at Close: a count after it would never reach the
  // file, so none is taken.
  bool closed = false;
};

struct CommandsState {
  std::array<RecallShard, kRecallShards> recall;
  std::atomic<base::SystemTime::rep> recallSweptAt{0};  // last sweep of keys gone quiet, since the epoch

  std::mutex commandMu;  // guards commandLast
  std::unordered_map<std::string, base::SystemTime> commandLast;

  // Both views are published whole and never changed afterwards; null until
  // first built.
  // Each is kept while the store's stamp of the rows it was built from stays.
  std::mutex commandConfigMu;  // guards the two fields below
  std::shared_ptr<const CommandList> commandConfig;
  uint64_t commandConfigStamp = 0;

  std::mutex resolveInputsMu;  // guards the three fields below
  std::shared_ptr<const ResolveInputs> resolveInputs;
  uint64_t resolveInputsStamp = 0;
  datastore::JsonPtr resolveRuntime;  // the "command-runtime" document read

  std::mutex promptConfigMu;  // guards the two fields below
  std::shared_ptr<const PromptTable> promptConfig;
  uint64_t promptConfigStamp = 0;

  // Speech counters, split into shards by "bot|group" (see speechShardOf)
  // so that event workers counting different groups take different locks.
  // Within a shard they are indexed by "bot|group" and then "member|date" so
  // that a ranking reads only its own group; stored flat as
  // "bot|group|member|date".
  std::array<SpeechShard, kSpeechShards> speechShards;
  // Messages counted since the last write took the counts; the one that
  // brings it to kSpeechWriteEvery queues the next write.
  std::atomic<int> speechUnwritten{0};
  // A write is queued, or a retry after a failed one scheduled. Both are
  // cleared by the writer before it reads the shards, so every count it
  // misses is tallied towards another write.
  std::atomic<bool> speechFlushPending{false};
  // One writer at a time, taken before any shard lock, so that a later
  // snapshot is never overwritten by an earlier one.
  std::mutex speechFlushMu;
  // Stored keys the table cannot hold (fewer than two bars): the next
  // write drops them, as a write of the whole table would. Under
  // speechFlushMu.
  std::vector<std::string> speechStale;
  // The last write at Close has run: a failed write after it has no retry.
  // Under speechFlushMu.
  bool speechClosed = false;
};

}  // namespace plugin::services
