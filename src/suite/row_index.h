// The store's secondary indexes (RowKeys): each follows its collection from
// one committed version to the next by the chunks that changed, so keeping it
// costs what a change touched, and a look-up what it finds. Internal to the
// store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "suite/store.h"

namespace suite::internal {

class RowIndex {
 public:
  explicit RowIndex(const RowKeys& spec) : spec_(spec) {}

  // The rows of rows filed under key, in stored order. Brings the index to
  // rows first. Thread-safe (one lock per index).
  std::vector<Item> Find(const Rows& rows, std::string_view key);
  bool Any(const Rows& rows, std::string_view key);

 private:
  // Entries are (chunk ordinal << 32 | offset), sorted: stored order.
  using Entries = std::vector<uint64_t>;

  void syncLocked(const Rows& rows);
  void addChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk);
  void removeChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk);
  const Entries* entriesLocked(const Rows& rows, std::string_view key);

  const RowKeys& spec_;
  std::mutex mu_;
  // The chunks the index reflects, held so that none is changed in place
  // or its address reused while the index names it.
  std::vector<std::shared_ptr<const Rows::Chunk>> chunks_;
  uint64_t stamp_ = 0;
  bool synced_ = false;
  std::unordered_map<std::string, Entries> keys_;
  std::vector<std::string> scratch_;
};

// The indexes of one store, made on first use.
class RowIndexes {
 public:
  RowIndex& Of(const RowKeys& spec);

 private:
  std::mutex mu_;
  std::unordered_map<const RowKeys*, std::unique_ptr<RowIndex>> indexes_;
};

}  // namespace suite::internal
