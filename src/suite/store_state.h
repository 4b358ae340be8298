// The store's document and the types its own files share. Not for use
// outside the store's files (and the start-up normalisation and its tests,
// which work on the document before anything else can reach it).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"
#include "suite/shared_list.h"
#include "suite/shared_map.h"
#include "suite/store.h"

namespace suite {

// The whole document. Members in file order.
struct State {
  int64_t version = 1;
  // Settings key -> object (never null), in key order.
  SharedMap<JsonPtr> settings;
  // Collection name -> rows in stored (insertion) order.
  std::map<std::string, Rows> items;
  // Oldest first, at most kMaxLogs entries.
  SharedList<OperationLog> logs;
  // True while the document never had an entry: the file then says null.
  bool logs_null = true;
  // Left out of the file while empty.
  std::map<std::string, bool> migrations;
};

struct Store::Committed {
  State state;
  uint64_t revision = 0;
};

// A writer's hold of write_mu_, from construction to the end of its scope,
// unless commitLocked ends it first: then its end does nothing. The store
// keeps a pointer to the one holding it (writer_), so commitLocked can tell
// it; no other state says whether the mutex is still held.
class SCOPED_CAPABILITY Store::WriterLock {
 public:
  explicit WriterLock(Store* store) ACQUIRE(store->write_mu_) : store_(store) {
    store_->write_mu_.lock();
    store_->writer_ = this;
  }
  ~WriterLock() RELEASE() {
    if (!held_) return;
    store_->writer_ = nullptr;
    store_->write_mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  friend class Store;
  Store* const store_;
  bool held_ = true;
};

inline const State& Store::committedLocked() const { return head_->state; }

}  // namespace suite
