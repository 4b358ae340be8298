#include "plugin/dedup_table.h"

namespace plugin {

DedupTable::DedupTable(base::Nanos window, size_t max_entries)
    : window_(window), max_entries_(max_entries == 0 ? 1 : max_entries) {}

bool DedupTable::Seen(std::string key, base::SystemTime now) {
  std::lock_guard lk(mu_);
  pruneLocked(now);
  auto found = index_.find(std::string_view(key));
  if (found != index_.end()) {
    auto rec = found->second;
    if (now < rec->expiry) return true;
    // Expired but still here (the clock went back): store it anew.
    rec->expiry = now + window_;
    order_.splice(order_.end(), order_, rec);
    return false;
  }
  if (index_.size() >= max_entries_) {
    index_.erase(std::string_view(order_.front().key));
    order_.pop_front();
  }
  order_.push_back(Record{std::move(key), now + window_});
  auto rec = std::prev(order_.end());
  index_.emplace(std::string_view(rec->key), rec);
  return false;
}

size_t DedupTable::Size() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

void DedupTable::pruneLocked(base::SystemTime now) {
  while (!order_.empty() && order_.front().expiry < now) {
    index_.erase(std::string_view(order_.front().key));
    order_.pop_front();
  }
}

}  // namespace plugin
