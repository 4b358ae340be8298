// The table behind event de-duplication: keys with the time until which each
// blocks a repeat. Entries leave in the order they were stored once their
// time has passed, without a scan of the table: every entry lives the same
// window, so the oldest expire first. A hard cap bounds the table even under
// a flood of distinct events (the oldest entries go first).
//
// Thread-safe; one lock (dedupMu) held across pruning, lookup and insert, so
// two copies of one event offered at once are told apart.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace plugin {

class DedupTable {
 public:
  explicit DedupTable(base::Nanos window, size_t max_entries);

  // True when key was stored and now is before its expiry (the expiry is not
  // extended). Otherwise stores key with expiry now + window and returns
  // false.
  bool Seen(std::string key, base::SystemTime now);
  size_t Size() const;

 private:
  struct Record {
    std::string key;
    base::SystemTime expiry;
  };
  using Order = std::list<Record>;
  void pruneLocked(base::SystemTime now);

  const base::Nanos window_;
  const size_t max_entries_;
  mutable std::mutex mu_;  // dedupMu: guards order_ and index_
  // One record per key, oldest first; a key stored again moves to the back.
  Order order_;
  // The keys point into order_'s records, which never move.
  std::unordered_map<std::string_view, Order::iterator> index_;
};

}  // namespace plugin
