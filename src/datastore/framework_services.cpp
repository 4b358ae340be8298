// Framework service rows ("services"): which one is current and how its
// connection stands.
#include <mutex>

#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;

namespace {
const std::string kServices = "services";
}  // namespace

// Reads a snapshot without taking the writer lock. Several rows may be marked, and then the first
// in stored order wins. The row is returned by value, so it outlives the snapshot.
std::optional<Item> Store::CurrentService() const {
  DATASTORE_ENTRY();
  const auto snap = snapshot();
  for (const auto& row : internal::rowsOf(snap->state, kServices)) {
    const json& current = storeField(row.Values(), "current");
    // Only the boolean true counts; "true" or 1 do not.
    if (current.is_boolean() && current.get<bool>()) return row;
  }
  return std::nullopt;
}

// Moves the mark to one row and clears it on all others in a single commit, together with the log
// entry. The id must match exactly.
base::Status Store::SetCurrentService(std::string_view id) {
  DATASTORE_ENTRY();
  WriterLock lock(this);
  if (!internal::rowIndex(internal::rowsOf(committedLocked(), kServices), id)) {
    return base::Fail("服务不存在", base::ErrorKind::NotFound);
  }
  const base::SystemTime moment = now();
  // All edits go to a copy, so a failed commit leaves the committed rows and log as they were.
  State next = committedLocked();
  // Handed-out rows share their values: every row gets a new map.
  for (auto& row : next.items[kServices].MutAll()) {
    json values = row.Values();
    const bool chosen = row.id == id;
    values["current"] = chosen;
    // This also runs when the row is already current, so choosing it again resets its status and
    // error. Only the chosen row gets a new updated_at.
    if (chosen) {
      values["status"] = "连接中";
      values["last_error"] = "";
      row.updated_at = moment;
    }
    row.values = share(std::move(values));
  }
  appendLogLocked(next, "切换框架服务", kServices, share(json{{"id", std::string(id)}}));
  return commitLocked(std::move(next));
}

base::Status Store::UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view last_error) {
  DATASTORE_ENTRY();
  WriterLock lock(this);
  const auto index = internal::rowIndex(internal::rowsOf(committedLocked(), kServices), id);
  if (!index) return base::Fail("服务不存在", base::ErrorKind::NotFound);
  json values = internal::rowsOf(committedLocked(), kServices)[*index].Values();
  values["status"] = internal::clean(status);
  values["last_error"] = internal::clean(last_error);
  // The index found above is still right, because the writer lock is held throughout. The empty
  // action leaves no log entry for a status change.
  auto saved = replaceRowLocked(kServices, *index, share(std::move(values)), now(), "", nullptr);
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

}  // namespace datastore
