// Framework service rows ("services"): which one is current and how its
// connection stands.
#include <mutex>

#include "suite/store_internal.h"
#include "suite/values.h"

namespace suite {

using internal::json;
using internal::share;

namespace {
// Reads and changes which row of the "services" collection is current, along with a row's
// connection status and last error. CurrentService scans under a shared lock, while the two
// setters hold the exclusive lock from look-up to save. A setter registers what it will touch with
// StoreUndo, swaps in new value maps and saves; if the save fails, the old state is restored
// before the error is returned.
constexpr const char* kServices = "services";
}  // namespace

// Returns a copy of the first marked row in stored order, or nullopt when the collection is
// missing or no row is marked.
std::optional<Item> Store::CurrentService() const {
  SUITE_STORE_ENTRY();
  std::shared_lock lock(mu_);
  auto it = state_.items.find(kServices);
  if (it == state_.items.end()) return std::nullopt;
  for (const auto& row : it->second) {
    const json& current = storeField(row.Values(), "current");
    // Only the boolean true counts; "true" or 1 do not.
    if (current.is_boolean() && current.get<bool>()) return row;
  }
  return std::nullopt;
}

base::Status Store::SetCurrentService(std::string_view id) {
  SUITE_STORE_ENTRY();
  std::unique_lock lock(mu_);
  auto it = state_.items.find(kServices);
  if (it == state_.items.end()) return base::Fail("服务不存在", base::ErrorKind::NotFound);
  auto& rows = it->second;
  bool found = false;
  // Checked before anything changes, so an unknown id leaves the present choice in place.
  for (const auto& row : rows) found = found || row.id == id;
  if (!found) return base::Fail("服务不存在", base::ErrorKind::NotFound);

  const base::SystemTime moment = now();
  StoreUndo undo(state_);
  undo.Collection(kServices);
  undo.Logs();
  // Handed-out rows share their values: every row gets a new map.
  for (auto& row : rows) {
    json values = row.Values();
    const bool chosen = row.id == id;
    // Written on every row: moving from A to B stores false on A and true on B in one save. The
    // status, error and time change on the chosen row alone.
    values["current"] = chosen;
    if (chosen) {
      values["status"] = "连接中";
      values["last_error"] = "";
      row.updated_at = moment;
    }
    row.values = share(std::move(values));
  }
  appendLogLocked("切换框架服务", kServices, share(json{{"id", std::string(id)}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

base::Status Store::UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view last_error) {
  SUITE_STORE_ENTRY();
  std::unique_lock lock(mu_);
  auto it = state_.items.find(kServices);
  if (it == state_.items.end()) return base::Fail("服务不存在", base::ErrorKind::NotFound);
  auto& rows = it->second;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != id) continue;
    StoreUndo undo(state_);
    // One row is enough to register, as the loop returns after the first match. No log entry is
    // made here.
    undo.Row(kServices, i);
    json values = rows[i].Values();
    values["status"] = internal::clean(status);
    values["last_error"] = internal::clean(last_error);
    rows[i].values = share(std::move(values));
    rows[i].updated_at = now();
    if (auto st = saveLocked(); !st) {
      undo.Restore();
      return st;
    }
    return base::Ok();
  }
  return base::Fail("服务不存在", base::ErrorKind::NotFound);
}

}  // namespace suite
