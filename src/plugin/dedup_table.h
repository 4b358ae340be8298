// The table behind event de-duplication: keys with the time until which each
// blocks a repeat. Entries leave in the order they were stored once their
// time has passed, without a scan of the table: every entry lives the same
// window, so the oldest expire first. A hard cap bounds the table even under
// a flood of distinct events (the oldest entries go first).
//
// Thread-safe. The table is split by key into shards with a lock each
// (together they are dedupMu); a key's shard lock is held across pruning,
// lookup and insert, so two copies of one event offered at once are told
// apart, while events of different keys rarely wait for each other.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace plugin {

class DedupTable {
 public:
  // max_entries is shared out evenly between the shards.
  DedupTable(base::Nanos window, size_t max_entries, size_t shards = 1);

  // True when key was stored and now is before its expiry (the expiry is not
  // extended). Otherwise stores key with expiry now + window and returns
  // false.
  bool Seen(std::string key, base::SystemTime now);
  size_t Size() const;

 private:
  struct Record {
    std::string key;
    base::SystemTime expiry;
    bool live = true;  // false once its key was stored again further back
  };
  struct Shard {
    std::mutex mu;  // guards order and index
    // Oldest first; a key stored again gets a new record at the back and its
    // old one is left dead. A deque: records are not one allocation each,
    // and adding at the back or dropping the front leaves the others in place.
    std::deque<Record> order;
    // One entry per live record; the keys point into the records.
    std::unordered_map<std::string_view, Record*> index;
  };
  void pruneLocked(Shard& s, base::SystemTime now);
  static void popFront(Shard& s);

  const base::Nanos window_;
  const size_t max_per_shard_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace plugin
