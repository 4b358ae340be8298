/*
 * Remembers keys for a fixed time and tells whether one is repeated. A key's hash picks its shard;
 * under that shard's lock expired records are dropped from the front, the key is looked up, and a
 * new record is added if it is not blocked.
 */
#include "plugin/dedup_table.h"

#include <functional>

namespace plugin {

// The division rounds down: 1000 entries over 16 shards allow 62 each, 992 together. Zero shards
// or a zero share count as 1.
DedupTable::DedupTable(base::Nanos window, size_t max_entries, size_t shards)
    : window_(window), max_per_shard_(std::max<size_t>(1, max_entries / std::max<size_t>(1, shards))) {
  for (size_t i = 0; i < std::max<size_t>(1, shards); ++i) shards_.push_back(std::make_unique<Shard>());
}

bool DedupTable::Seen(std::string key, base::SystemTime now) {
  Shard& s = *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
  std::lock_guard lk(s.mu);
  pruneLocked(s, now);
  auto found = s.index.find(std::string_view(key));
  if (found != s.index.end()) {
    Record* rec = found->second;
    if (now < rec->expiry) return true;
    // Expired but still here (the clock went back): store it anew.
    rec->live = false;
    s.index.erase(found);
  } else if (s.index.size() >= max_per_shard_) {
    while (!s.order.empty() && !s.order.front().live) s.order.pop_front();
    // The front is now live, so this drop frees an index slot.
    popFront(s);
  }
  Record& rec = s.order.emplace_back(Record{std::move(key), now + window_});
  s.index.emplace(std::string_view(rec.key), &rec);
  return false;
}

// Locks one shard at a time, so the sum can mix moments while other threads store keys.
size_t DedupTable::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->index.size();
  }
  return n;
}

void DedupTable::pruneLocked(Shard& s, base::SystemTime now) {
  while (!s.order.empty() && (!s.order.front().live || s.order.front().expiry < now)) popFront(s);
}

void DedupTable::popFront(Shard& s) {
  if (s.order.empty()) return;
  // The index key views the record's string, so it has to go before the record does.
  if (s.order.front().live) s.index.erase(std::string_view(s.order.front().key));
  s.order.pop_front();
}

}  // namespace plugin
