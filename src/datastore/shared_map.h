// A sorted map kept in shared, immutable chunks, as SharedList is: copying
// a map copies one pointer per chunk, and a change copies only the chunk that
// holds the key. Reading works as on a std::map (find, iteration in key
// order, lower_bound); writing through the named operations below.
//
// Threads: as SharedList (a value; one writer with no reader per map; a
// chunk whose use count is 1 belongs to this map alone).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace datastore {

template <class V>
class SharedMap {
 public:
  using value_type = std::pair<std::string, V>;
  // Entries per chunk: a chunk that grows past twice this is split.
  static constexpr size_t kChunk = 64;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return (*map_->chunks_[chunk_])[offset_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++offset_ == map_->chunks_[chunk_]->size()) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && offset_ == o.offset_; }

   private:
    friend class SharedMap;
    const_iterator(const SharedMap* map, size_t chunk, size_t offset) : map_(map), chunk_(chunk), offset_(offset) {}
    const SharedMap* map_ = nullptr;
    size_t chunk_ = 0;
    size_t offset_ = 0;
  };
  using iterator = const_iterator;

  // A map of entries given in ascending key order, each key once.
  static SharedMap FromSorted(std::vector<value_type> entries) {
    SharedMap m;
    for (size_t at = 0; at < entries.size(); at += kChunk) {
      const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + kChunk));
      m.chunks_.push_back(
          std::make_shared<std::vector<value_type>>(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
    m.size_ = entries.size();
    return m;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, chunks_.size(), 0}; }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  // The first entry whose key is not below key.
  const_iterator lower_bound(std::string_view key) const {
    const size_t c = chunkFor(key);
    if (c == chunks_.size()) return end();
    const auto& entries = *chunks_[c];
    const size_t o = static_cast<size_t>(lowerIn(entries, key) - entries.begin());
    if (o == entries.size()) return {this, c + 1, 0};
    return {this, c, o};
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("SharedMap::at");
    return it->second;
  }

  // The value under key, inserted (value-initialised) when absent.
  V& operator[](std::string_view key) {
    if (chunks_.empty()) {
      chunks_.push_back(std::make_shared<Entries>());
      chunks_[0]->emplace_back(std::string(key), V{});
      ++size_;
      return chunks_[0]->back().second;
    }
    size_t c = chunkFor(key);
    if (c == chunks_.size()) c = chunks_.size() - 1;  // past every key: the last chunk grows
    Entries& entries = own(c);
    auto it = lowerIn(entries, key);
    if (it != entries.end() && it->first == key) return it->second;
    const size_t at = static_cast<size_t>(it - entries.begin());
    entries.insert(it, value_type(std::string(key), V{}));
    ++size_;
    if (entries.size() > 2 * kChunk) {
      // Split in two halves; the key's entry is in one of them.
      auto upper = std::make_shared<Entries>(std::make_move_iterator(entries.begin() + kChunk),
                                             std::make_move_iterator(entries.end()));
      entries.erase(entries.begin() + kChunk, entries.end());
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
      if (at >= kChunk) return (*chunks_[c + 1])[at - kChunk].second;
    }
    return (*chunks_[c])[at].second;
  }
  // Inserts when absent; answers whether it did.
  bool emplace(std::string_view key, V value) {
    if (contains(key)) return false;
    (*this)[key] = std::move(value);
    return true;
  }
  size_t erase(std::string_view key) {
    const size_t c = chunkFor(key);
    if (c == chunks_.size()) return 0;
    {
      const auto& entries = *chunks_[c];
      auto it = lowerIn(entries, key);
      if (it == entries.end() || it->first != key) return 0;
    }
    Entries& entries = own(c);
    entries.erase(lowerIn(entries, key));
    if (entries.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    --size_;
    return 1;
  }

  // The chunks, in key order: the unit that copies share and that an encoder
  // may cache by identity (a chunk never changes once shared).
  using Entries = std::vector<value_type>;
  size_t ChunkCount() const { return chunks_.size(); }
  std::shared_ptr<const Entries> ChunkAt(size_t i) const { return chunks_[i]; }

  // Calls changed(key, value) for each entry of after that before lacks or
  // holds with another value (compared with ==), and gone(key) for each key
  // only before has; in key order. Chunks both maps share are skipped whole.
  template <class Changed, class Gone>
  static void Diff(const SharedMap& before, const SharedMap& after, Changed changed, Gone gone) {
    auto b = before.begin(), a = after.begin();
    const auto be = before.end(), ae = after.end();
    while (b != be || a != ae) {
      if (b != be && a != ae && b.offset_ == 0 && a.offset_ == 0 &&
          before.chunks_[b.chunk_] == after.chunks_[a.chunk_]) {
        b = {&before, b.chunk_ + 1, 0};
        a = {&after, a.chunk_ + 1, 0};
        continue;
      }
      if (a == ae || (b != be && b->first < a->first)) {
        gone(b->first);
        ++b;
      } else if (b == be || a->first < b->first) {
        changed(a->first, a->second);
        ++a;
      } else {
        if (!(a->second == b->second)) changed(a->first, a->second);
        ++a;
        ++b;
      }
    }
  }

 private:
  static typename Entries::const_iterator lowerIn(const Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  }
  static typename Entries::iterator lowerIn(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  }
  // The chunk whose keys cover key: the last chunk whose first key is not
  // above it (the first chunk for a key below all); chunks_.size() when the
  // key lies past every key.
  size_t chunkFor(std::string_view key) const {
    if (chunks_.empty()) return 0;
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), key, [](std::string_view k, const auto& chunk) {
      return k < std::string_view(chunk->front().first);
    });
    size_t c = it == chunks_.begin() ? 0 : static_cast<size_t>(it - chunks_.begin()) - 1;
    if (std::string_view(chunks_[c]->back().first) < key && c + 1 == chunks_.size()) return chunks_.size();
    return c;
  }
  Entries& own(size_t c) {
    auto& p = chunks_[c];
    if (p.use_count() != 1) p = std::make_shared<Entries>(*p);
    return *p;
  }

  std::vector<std::shared_ptr<Entries>> chunks_;  // each non-empty (while in use) and sorted
  size_t size_ = 0;
};

}  // namespace datastore
