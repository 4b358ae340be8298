#include "plugin/dedup_table.h"

#include <functional>

namespace plugin {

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
    auto rec = found->second;
    if (now < rec->expiry) return true;
    // Expired but still here (the clock went back): store it anew.
    rec->expiry = now + window_;
    s.order.splice(s.order.end(), s.order, rec);
    return false;
  }
  if (s.index.size() >= max_per_shard_) {
    s.index.erase(std::string_view(s.order.front().key));
    s.order.pop_front();
  }
  s.order.push_back(Record{std::move(key), now + window_});
  auto rec = std::prev(s.order.end());
  s.index.emplace(std::string_view(rec->key), rec);
  return false;
}

size_t DedupTable::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->index.size();
  }
  return n;
}

void DedupTable::pruneLocked(Shard& s, base::SystemTime now) {
  while (!s.order.empty() && s.order.front().expiry < now) {
    s.index.erase(std::string_view(s.order.front().key));
    s.order.pop_front();
  }
}

}  // namespace plugin
