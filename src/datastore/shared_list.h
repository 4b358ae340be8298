// A list kept in shared, immutable chunks. Copying a list copies one pointer
// per chunk, and a change copies only the chunk it touches; so the store can
// build each next document from the committed one at the cost of what the
// change touches, not of what the document holds, while readers keep the old
// document unchanged.
//
// Reading works as on a std::vector (size, [], iteration); writing goes
// through the named operations below, which copy a chunk before changing it
// unless this list alone holds it.
//
// Threads: a list is a value. Any number of threads may read one list at
// once, and lists that share chunks may be read and changed on different
// threads, but one list is changed by one thread with no reader. The copy
// on write relies on that: a chunk whose use count is 1 is held by this
// list alone, so no other list, and so no other thread, can see it change.
// In the store every chunk of a document in the making is also held by the
// document it was built from (and by the indexes that follow it) until the
// new one is published, so a shared chunk is always copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace datastore {

// What a chunk of T may cache about its elements, built on first use (a
// chunk never changes once it is shared). Nothing by default.
template <class T>
struct ChunkLookup {};

template <class T>
class SharedList {
 public:
  // Rows per chunk when a list is built or grows at its end.
  static constexpr size_t kChunk = 64;

  struct Chunk {
    std::vector<T> items;
    // The lookup cache: built once under mu; `built` is set after it.
    mutable base::Mutex mu;
    mutable std::atomic<bool> built{false};
    mutable ChunkLookup<T> lookup GUARDED_BY(mu);

    // The lookup, once `built` reads true: it never changes after that.
    // Read without mu (published by `built`), which the analysis cannot see.
    const ChunkLookup<T>& BuiltLookup() const NO_THREAD_SAFETY_ANALYSIS {
      assert(built.load(std::memory_order_acquire));
      return lookup;
    }
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return list_->chunks_[chunk_]->items[offset_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++offset_ == list_->chunks_[chunk_]->items.size()) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && offset_ == o.offset_; }

   private:
    friend class SharedList;
    const_iterator(const SharedList* list, size_t chunk, size_t offset)
        : list_(list), chunk_(chunk), offset_(offset) {}
    const SharedList* list_ = nullptr;
    size_t chunk_ = 0;
    size_t offset_ = 0;
  };
  using iterator = const_iterator;
  using value_type = T;
  using size_type = size_t;

  SharedList() = default;
  // Takes the elements of a plain list (implicit: a rebuilt collection is
  // assigned as a vector).
  SharedList(std::vector<T> items) {  // NOLINT(google-explicit-constructor)
    for (size_t at = 0; at < items.size(); at += kChunk) {
      auto c = std::make_shared<Chunk>();
      const size_t end = std::min(items.size(), at + kChunk);
      c->items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
      pushChunk(std::move(c));
    }
    touch();
  }

  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Changes with every change of this list; a copy keeps it. Equal stamps
  // mean equal elements, so a reader can keep what it derived from a list
  // for as long as the stamp stays (0: a list never changed).
  uint64_t Stamp() const { return stamp_; }
  const T& operator[](size_t i) const {
    auto [c, o] = locate(i);
    return chunks_[c]->items[o];
  }
  const T& front() const { return chunks_.front()->items.front(); }
  const T& back() const { return chunks_.back()->items.back(); }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, chunks_.size(), 0}; }
  std::vector<T> ToVector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (const auto& c : chunks_) out.insert(out.end(), c->items.begin(), c->items.end());
    return out;
  }
  // Element-wise, as for a vector.
  bool operator==(const SharedList& o) const {
    return size_ == o.size_ && std::equal(begin(), end(), o.begin());
  }

  // Every element, to change in place (start-up migrations): each shared
  // chunk is copied first. The list's size must not change meanwhile.
  class MutRange {
   public:
    class iterator {
     public:
      T& operator*() const { return (*chunks_)[chunk_]->items[offset_]; }
      iterator& operator++() {
        if (++offset_ == (*chunks_)[chunk_]->items.size()) {
          ++chunk_;
          offset_ = 0;
        }
        return *this;
      }
      bool operator==(const iterator& o) const { return chunk_ == o.chunk_ && offset_ == o.offset_; }

     private:
      friend class MutRange;
      iterator(std::vector<std::shared_ptr<Chunk>>* chunks, size_t chunk) : chunks_(chunks), chunk_(chunk) {}
      std::vector<std::shared_ptr<Chunk>>* chunks_;
      size_t chunk_;
      size_t offset_ = 0;
    };
    iterator begin() const { return {chunks_, 0}; }
    iterator end() const { return {chunks_, chunks_->size()}; }

   private:
    friend class SharedList;
    explicit MutRange(std::vector<std::shared_ptr<Chunk>>* chunks) : chunks_(chunks) {}
    std::vector<std::shared_ptr<Chunk>>* chunks_;
  };
  MutRange MutAll() {
    touch();
    for (size_t c = 0; c < chunks_.size(); ++c) own(c);
    return MutRange(&chunks_);
  }

  // The element at i, to change; its chunk is copied first when shared.
  T& Mut(size_t i) {
    touch();
    auto [c, o] = locate(i);
    return own(c).items[o];
  }
  void push_back(T v) {
    touch();
    if (chunks_.empty() || chunks_.back()->items.size() >= kChunk) {
      auto c = std::make_shared<Chunk>();
      c->items.reserve(kChunk);
      c->items.push_back(std::move(v));
      pushChunk(std::move(c));
      return;
    }
    own(chunks_.size() - 1).items.push_back(std::move(v));
    ++size_;
  }
  void clear() {
    touch();
    chunks_.clear();
    starts_.clear();
    size_ = 0;
  }
  void erase(size_t i) {
    touch();
    auto [c, o] = locate(i);
    auto& items = own(c).items;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(o));
    if (items.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
      starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(c));
    }
    --size_;
    restart(c);
  }
  // Drops the first n elements.
  void erase_front(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    if (n == size_) return clear();
    touch();
    auto [c, o] = locate(n);
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(c));
    if (o > 0) {
      auto& items = own(0).items;
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(o));
    }
    size_ -= n;
    restart(0);
  }
  // Removes the elements pred answers true for (asked once each, in order);
  // chunks without one are kept as they are. Answers how many went.
  template <class Pred>
  size_t erase_if(Pred pred) {
    size_t removed = 0;
    std::vector<std::shared_ptr<Chunk>> kept;
    kept.reserve(chunks_.size());
    std::vector<char> goes;
    for (auto& c : chunks_) {
      goes.assign(c->items.size(), 0);
      size_t hits = 0;
      for (size_t i = 0; i < c->items.size(); ++i) {
        if (pred(c->items[i])) {
          goes[i] = 1;
          ++hits;
        }
      }
      if (hits == 0) {
        kept.push_back(c);
        continue;
      }
      removed += hits;
      if (hits == c->items.size()) continue;
      auto fresh = std::make_shared<Chunk>();
      fresh->items.reserve(c->items.size() - hits);
      for (size_t i = 0; i < c->items.size(); ++i) {
        if (!goes[i]) fresh->items.push_back(c->items[i]);
      }
      kept.push_back(std::move(fresh));
    }
    if (removed == 0) return 0;
    touch();
    chunks_ = std::move(kept);
    size_ -= removed;
    restart(0);
    return removed;
  }

  // Whether the n elements from at equal the n of o from o_at. A run that
  // both lists hold in one shared chunk, at the same place, is equal
  // without a look, so lists that share most chunks compare in a few steps.
  template <class Eq>
  bool EqualRange(size_t at, const SharedList& o, size_t o_at, size_t n, Eq eq) const {
    assert(at + n <= size_ && o_at + n <= o.size_);
    if (n == 0) return true;
    auto [c, off] = locate(at);
    auto [oc, ooff] = o.locate(o_at);
    while (n > 0) {
      const auto& x = chunks_[c]->items;
      const auto& y = o.chunks_[oc]->items;
      const size_t run = std::min({n, x.size() - off, y.size() - ooff});
      if (chunks_[c] != o.chunks_[oc] || off != ooff) {
        for (size_t i = 0; i < run; ++i) {
          if (!eq(x[off + i], y[ooff + i])) return false;
        }
      }
      n -= run;
      off += run;
      ooff += run;
      if (off == x.size()) {
        ++c;
        off = 0;
      }
      if (ooff == y.size()) {
        ++oc;
        ooff = 0;
      }
    }
    return true;
  }

  // The chunks, for code that skips what two lists share.
  size_t ChunkCount() const { return chunks_.size(); }
  const Chunk& ChunkAt(size_t k) const { return *chunks_[k]; }
  // The chunk itself, for a reader that follows the list across versions:
  // while it holds the pointer, no list changes that chunk in place.
  std::shared_ptr<const Chunk> SharedChunk(size_t k) const { return chunks_[k]; }
  size_t ChunkStart(size_t k) const { return k < starts_.size() ? starts_[k] : size_; }
  bool SameChunk(size_t k, const SharedList& o, size_t ok) const { return chunks_[k] == o.chunks_[ok]; }

 private:
  std::pair<size_t, size_t> locate(size_t i) const {
    assert(i < size_);
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
    const size_t c = static_cast<size_t>(it - starts_.begin()) - 1;
    return {c, i - starts_[c]};
  }
  void pushChunk(std::shared_ptr<Chunk> c) {
    starts_.push_back(size_);
    size_ += c->items.size();
    chunks_.push_back(std::move(c));
  }
  void touch() {
    static std::atomic<uint64_t> last{0};
    stamp_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // Makes chunk c this list's own: shared or cached chunks are copied.
  Chunk& own(size_t c) {
    auto& p = chunks_[c];
    if (p.use_count() != 1 || p->built.load(std::memory_order_acquire)) {
      auto fresh = std::make_shared<Chunk>();
      fresh->items.reserve(std::max(p->items.size() + 1, kChunk));
      fresh->items.insert(fresh->items.end(), p->items.begin(), p->items.end());
      p = std::move(fresh);
    }
    return *p;
  }
  // Recounts the starts from chunk c on; many small chunks (left by
  // erasures) are packed again.
  void restart(size_t c) {
    starts_.resize(chunks_.size());
    size_t at = c == 0 ? 0 : starts_[c - 1] + chunks_[c - 1]->items.size();
    for (size_t k = c; k < chunks_.size(); ++k) {
      starts_[k] = at;
      at += chunks_[k]->items.size();
    }
    if (chunks_.size() > 8 && chunks_.size() > 4 * (size_ / kChunk + 1)) *this = SharedList(ToVector());
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<size_t> starts_;  // index of each chunk's first element
  size_t size_ = 0;
  uint64_t stamp_ = 0;
};

}  // namespace datastore
