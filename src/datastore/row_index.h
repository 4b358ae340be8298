// The store's secondary indexes (RowKeys): each follows its collection from
// one committed version to the next by the chunks that changed, so keeping it
// costs what a change touched, and a look-up what it finds. Internal to the
// store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "datastore/store.h"

namespace datastore::internal {

class RowIndex {
 public:
  explicit RowIndex(const RowKeys& spec) : spec_(spec) {}

  // The rows of rows filed under key, in stored order. Brings the index to
  // rows first. Thread-safe (one lock per index).
  std::vector<Item> Find(const Rows& rows, std::string_view key) EXCLUDES(mu_);
  bool Any(const Rows& rows, std::string_view key) EXCLUDES(mu_);

 private:
  // Entries are (chunk ordinal << 32 | offset), sorted: stored order.
  using Entries = std::vector<uint64_t>;

  void syncLocked(const Rows& rows) REQUIRES(mu_);
  void addChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk) REQUIRES(mu_);
  void removeChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk) REQUIRES(mu_);
  const Entries* entriesLocked(const Rows& rows, std::string_view key) REQUIRES(mu_);

  const RowKeys& spec_;
  base::Mutex mu_;
  // The chunks the index reflects, held so that none is changed in place
  // or its address reused while the index names it.
  std::vector<std::shared_ptr<const Rows::Chunk>> chunks_ GUARDED_BY(mu_);
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
  bool synced_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, Entries> keys_ GUARDED_BY(mu_);
  std::vector<std::string> scratch_ GUARDED_BY(mu_);
};

// The indexes of one store, made on first use.
class RowIndexes {
 public:
  // The index stays where it is for the life of this object; its own lock,
  // not this one, guards its use.
  RowIndex& Of(const RowKeys& spec) EXCLUDES(mu_);

 private:
  base::Mutex mu_;  // held only to find or make an index, never with an index's
  std::unordered_map<const RowKeys*, std::unique_ptr<RowIndex>> indexes_ GUARDED_BY(mu_);
};

}  // namespace datastore::internal
