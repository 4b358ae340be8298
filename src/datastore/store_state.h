// The store's document and the types its own files share. Not for use
// outside the store's files (and the start-up normalisation and its tests,
// which work on the document before anything else can reach it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "datastore/shared_list.h"
#include "datastore/shared_map.h"
#include "datastore/store.h"

namespace datastore {

namespace internal {
struct SplitMembers;  // datastore/settings_split.h
}  // namespace internal

// One settings document. Most are one immutable JSON object. A document that
// grows with use (counters per member and day) keeps each large object
// member apart, in sorted chunks shared between revisions, so a change
// copies, journals and encodes only the chunks it touches; the file holds
// the same text either way.
class SettingsValue {
 public:
  SettingsValue() = default;
  // A whole document (implicit: most documents are one).
  SettingsValue(JsonPtr doc) : base_(std::move(doc)) {}  // NOLINT(google-explicit-constructor)
  SettingsValue(JsonPtr base, std::shared_ptr<const internal::SplitMembers> split)
      : base_(std::move(base)), split_(std::move(split)) {}

  explicit operator bool() const { return base_ != nullptr; }
  // The members held whole (the whole document when none is split).
  const JsonPtr& Base() const { return base_; }
  // The members held apart; null when none is.
  const std::shared_ptr<const internal::SplitMembers>& Split() const { return split_; }
  // The whole document: the stored one, or a new copy of a split one (which
  // costs the document's size: not for paths that run per message).
  JsonPtr Doc() const;
  // Same stored parts: a pointer compare, as for rows.
  bool operator==(const SettingsValue&) const = default;

 private:
  JsonPtr base_;
  std::shared_ptr<const internal::SplitMembers> split_;
};

// The whole document. Members in file order.
struct State {
  int64_t version = 1;
  // Settings key -> object (never null), in key order.
  SharedMap<SettingsValue> settings;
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

}  // namespace datastore
