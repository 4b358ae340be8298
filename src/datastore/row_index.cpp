/*
 * Maps keys to the rows that carry them and keeps that map in step with a chunked collection. A
 * look-up first syncs: it compares the chunk pointers it holds with those of the rows passed in,
 * takes out the entries of replaced chunks and files those of new ones. Entries hold positions,
 * not rows, so they are valid only for the rows last synced, and sync and look-up share one hold
 * of the lock.
 */
#include "datastore/row_index.h"

#include <algorithm>
#include <cassert>

#include "datastore/store_internal.h"

namespace datastore::internal {

namespace {

// Chunk 2, offset 5 becomes 2 * 2^32 + 5, so comparing entries compares chunks first, then
// offsets. An offset must stay below 2^32.
uint64_t entryOf(size_t ordinal, size_t offset) { return static_cast<uint64_t>(ordinal) << 32 | offset; }

}  // namespace

void RowIndex::addChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk) {
  CallbackScope scope;  // spec_.keys must not call the store
  for (size_t i = 0; i < chunk.items.size(); ++i) {
    scratch_.clear();
    spec_.keys(chunk.items[i], scratch_);
    const uint64_t e = entryOf(ordinal, i);
    for (auto& key : scratch_) {
      Entries& list = keys_[std::move(key)];
      // Usually the newest chunk: the entry goes at the end.
      if (list.empty() || list.back() < e) {
        list.push_back(e);
      } else {
        // Reached when an older chunk is filed again, or when a row yields the same key twice; the
        // second time the entry is already there and is not added again.
        auto at = std::lower_bound(list.begin(), list.end(), e);
        if (at == list.end() || *at != e) list.insert(at, e);
      }
    }
  }
}

// Finds the entries by asking spec_.keys again, so it must yield the same keys for a row as when
// the chunk was added.
void RowIndex::removeChunkLocked(uint32_t ordinal, const Rows::Chunk& chunk) {
  CallbackScope scope;  // spec_.keys must not call the store
  for (size_t i = 0; i < chunk.items.size(); ++i) {
    scratch_.clear();
    spec_.keys(chunk.items[i], scratch_);
    const uint64_t e = entryOf(ordinal, i);
    for (const auto& key : scratch_) {
      auto it = keys_.find(key);
      if (it == keys_.end()) continue;
      Entries& list = it->second;
      auto at = std::lower_bound(list.begin(), list.end(), e);
      if (at != list.end() && *at == e) list.erase(at);
      // A key without rows must leave the map, because Any takes a key's presence to mean that a
      // row exists.
      if (list.empty()) keys_.erase(it);
    }
  }
}

void RowIndex::syncLocked(const Rows& rows) {
  if (synced_ && stamp_ == rows.Stamp()) return;
  const size_t n_old = chunks_.size();
  const size_t n_new = rows.ChunkCount();
  const size_t common = std::min(n_old, n_new);
  size_t prefix = 0;
  while (prefix < common && chunks_[prefix].get() == &rows.ChunkAt(prefix)) ++prefix;
  size_t suffix = 0;
  // Bounded by common - prefix so that no chunk is counted at both ends when the collection grows
  // or shrinks.
  while (suffix < common - prefix && chunks_[n_old - 1 - suffix].get() == &rows.ChunkAt(n_new - 1 - suffix)) {
    ++suffix;
  }
  const size_t mid_old = n_old - prefix - suffix;
  const size_t mid_new = n_new - prefix - suffix;
  // Replacing the third of five chunks gives prefix 2, suffix 2 and a middle of 1 on both sides,
  // so one chunk is refiled. Dropping it instead leaves a middle of 0 against 1 with chunks behind
  // it, and everything is rebuilt.
  if (!synced_ || (suffix > 0 && mid_old != mid_new)) {
    // The chunks after the change moved: every entry's ordinal would.
    keys_.clear();
    chunks_.clear();
    chunks_.reserve(n_new);
    for (size_t k = 0; k < n_new; ++k) {
      chunks_.push_back(rows.SharedChunk(k));
      addChunkLocked(static_cast<uint32_t>(k), *chunks_.back());
    }
  } else {
    // The old chunks must be read here, before the resize and the loop below let go of them.
    for (size_t k = prefix; k < prefix + mid_old; ++k) removeChunkLocked(static_cast<uint32_t>(k), *chunks_[k]);
    // suffix is 0 or the middle kept its length: no later ordinal moves.
    if (suffix == 0) chunks_.resize(prefix + mid_new);
    for (size_t k = prefix; k < prefix + mid_new; ++k) {
      chunks_[k] = rows.SharedChunk(k);
      addChunkLocked(static_cast<uint32_t>(k), *chunks_[k]);
    }
  }
  stamp_ = rows.Stamp();
  synced_ = true;
}

// The pointer leads into keys_, so it may be used only under the same lock and before the next
// sync.
const RowIndex::Entries* RowIndex::entriesLocked(const Rows& rows, std::string_view key) {
  syncLocked(rows);
  assert(chunks_.size() == rows.ChunkCount() && "index out of step with its rows");
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? nullptr : &it->second;
}

std::vector<Item> RowIndex::Find(const Rows& rows, std::string_view key) {
  std::vector<Item> out;
  base::MutexLock lock(mu_);
  const Entries* found = entriesLocked(rows, key);
  if (found == nullptr) return out;
  out.reserve(found->size());
  for (uint64_t e : *found) {
    const size_t chunk = e >> 32, offset = e & 0xffffffffu;
    assert(chunk < rows.ChunkCount() && chunks_[chunk].get() == &rows.ChunkAt(chunk) &&
           offset < rows.ChunkAt(chunk).items.size() && "index entry past its rows");
    out.push_back(rows.ChunkAt(chunk).items[offset]);
  }
  return out;
}

bool RowIndex::Any(const Rows& rows, std::string_view key) {
  base::MutexLock lock(mu_);
  return entriesLocked(rows, key) != nullptr;
}

// Indexes are told apart by the address of spec, which the index also keeps as a reference, so
// spec must outlive this object.
RowIndex& RowIndexes::Of(const RowKeys& spec) {
  base::MutexLock lock(mu_);
  auto& slot = indexes_[&spec];
  if (!slot) slot = std::make_unique<RowIndex>(spec);
  return *slot;
}

}  // namespace datastore::internal
