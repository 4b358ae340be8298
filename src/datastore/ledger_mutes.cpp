// Runtime mutes ("runtime-mutes"): who is muted in which group, by whom and
// until when, as far as the bot knows.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "datastore/ledger_internal.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

constexpr const char* kMutes = "runtime-mutes";

// A mute belongs to bot, group and member together. The ids passed in must already be trimmed, as
// SetRuntimeMute does; the stored ones are compared as they are read.
bool sameMember(const json& v, const std::string& self_id, const std::string& group_id, const std::string& qq) {
  return storeString(storeField(v, "self_id")) == self_id && storeString(storeField(v, "group_id")) == group_id &&
         storeString(storeField(v, "qq")) == qq;
}

// start + seconds, when the end stays an instant the clock can hold.
std::optional<base::SystemTime> muteEnd(base::SystemTime start, int64_t seconds) {
  // The duration is stored as a number and has to read back exactly.
  if (seconds > internal::kMaxExactInteger) return std::nullopt;
  int64_t ns = 0;
  // Instants are counted in nanoseconds in 64 bits, so more than 9223372036 seconds, about 292
  // years, does not fit even before the start is added.
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &ns)) return std::nullopt;
  int64_t end = 0;
  // The start uses up part of the range: from 1765000000 seconds after the epoch, at most
  // 7458372036 more fit.
  if (__builtin_add_overflow(start.time_since_epoch().count(), ns, &end)) return std::nullopt;
  return base::SystemTime(base::SystemTime::duration(end));
}

}  // namespace

namespace internal {

std::optional<RuntimeMute> runtimeMuteFromItem(const Item& row) {
  const json& v = row.Values();
  RuntimeMute m;
  m.SelfID = storeString(storeField(v, "self_id"));
  m.GroupID = storeString(storeField(v, "group_id"));
  m.QQ = storeString(storeField(v, "qq"));
  m.OperatorQQ = storeString(storeField(v, "operator_qq"));
  m.Source = storeString(storeField(v, "source"));
  const StoreTime muted = storeTime(storeField(v, "muted_at"));
  const StoreTime expires = storeTime(storeField(v, "expires_at"));
  const StoreInteger duration = storeInteger(storeField(v, "duration_seconds"));
  // Without both times and the duration the row cannot be listed truthfully. Operator and source
  // may be empty, since they merely describe the mute.
  if (!muted.valid || !expires.valid || !duration.valid) return std::nullopt;
  if (m.SelfID.empty() || m.GroupID.empty() || m.QQ.empty()) return std::nullopt;
  m.MutedAt = muted.time;
  m.ExpiresAt = expires.time;
  m.DurationSec = duration.value;
  return m;
}

}  // namespace internal

// Records a mute, replacing the one the member already has in this group, or forgets it when
// seconds is zero or negative. Arguments are checked before the lock is taken, and changes are
// made on a copy of the state, so an early return leaves the committed rows alone.
base::Status Store::SetRuntimeMute(std::string_view self_in, std::string_view group_in, std::string_view qq_in,
                                   std::string_view operator_in, std::string_view source_in, int64_t seconds,
                                   base::SystemTime start) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (self_id.empty() || group_id.empty() || qq.empty()) {
    return base::Fail("机器人 QQ、群号和成员 QQ 不能为空", base::ErrorKind::InvalidArgument);
  }
  if (start == kZeroTime) start = now();

  if (seconds <= 0) {
    WriterLock lock(this);
    const auto& rows = internal::rowsOf(committedLocked(), kMutes);
    std::vector<datastore::Item> kept;
    kept.reserve(rows.size());
    for (const auto& row : rows) {
      // Leaves out every row of the member, so duplicates disappear together.
      if (!sameMember(row.Values(), self_id, group_id, qq)) kept.push_back(row);
    }
    // Nothing matched, so there is nothing to save and the revision stays the same.
    if (kept.size() == rows.size()) return base::Ok();
    State next = committedLocked();
    next.items[kMutes] = std::move(kept);
    return commitLocked(std::move(next));
  }

  const std::optional<base::SystemTime> end = muteEnd(start, seconds);
  if (!end) return base::Fail("禁言时长超出可保存的范围", base::ErrorKind::InvalidArgument);
  auto values = cloneMap(json{{"self_id", self_id},
                              {"group_id", group_id},
                              {"qq", qq},
                              {"operator_qq", trimmed(operator_in)},
                              {"source", trimmed(source_in)},
                              {"duration_seconds", seconds},
                              {"muted_at", formatStoreTime(start)},
                              {"expires_at", formatStoreTime(*end)}});
  if (!values) return base::Fail(values.error());

  WriterLock lock(this);
  const auto& rows = internal::rowsOf(committedLocked(), kMutes);
  // The first matching row is replaced in place. This keeps its position and spares a new id,
  // which is drawn only for a member without a row.
  std::optional<size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (sameMember(rows[i].Values(), self_id, group_id, qq)) {
      index = i;
      break;
    }
  }
  std::string new_id;
  if (!index) {
    auto id = newIDLocked();
    if (!id) return base::Fail(id.error());
    new_id = std::move(*id);
  }
  State next = committedLocked();
  // The index was found in the committed rows and still fits, because next is a copy of them and
  // the lock has been held since. The mute's start, not the current time, is passed as the time of
  // the row.
  internal::putRow(next.items[kMutes], kMutes, index, std::move(new_id), share(std::move(*values)), start);
  return commitLocked(std::move(next));
}

// Lists the active mutes of one bot and group, soonest expiry first, and removes expired and
// damaged rows of all bots and groups on the way.
base::Result<std::vector<RuntimeMute>> Store::RuntimeMutes(std::string_view self_in, std::string_view group_in,
                                                           base::SystemTime at) {
  DATASTORE_ENTRY();
  if (at == kZeroTime) at = now();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);

  // One pass over the mutes: the active ones of this bot and group, and the
  // rows that stay (expired and damaged ones go).
  struct Listing {
    std::vector<RuntimeMute> active;
    std::vector<datastore::Item> kept;
    size_t dropped = 0;
  };
  auto list = [&](const State& state) {
    Listing out;
    const auto& rows = internal::rowsOf(state, kMutes);
    out.kept.reserve(rows.size());
    for (const auto& row : rows) {
      auto mute = internal::runtimeMuteFromItem(row);
      // The end itself no longer counts: a mute of 600 seconds is listed at second 599 and dropped
      // at second 600.
      if (!mute || mute->ExpiresAt <= at) {
        ++out.dropped;
        continue;
      }
      out.kept.push_back(row);
      // Rows of other scopes are kept but not returned. A blank bot or group matches nothing,
      // because rows with empty ids were already dropped above.
      if (mute->SelfID == self_id && mute->GroupID == group_id) out.active.push_back(std::move(*mute));
    }
    return out;
  };

  // Usually nothing has expired: then the committed document answers
  // without waiting for a save in flight.
  Listing listing = list(snapshot()->state);
  if (listing.dropped != 0) {
    WriterLock lock(this);
    // The rows may have changed between the snapshot and the lock. Saving the first listing would
    // undo such a change, so the pass is repeated on the current state.
    listing = list(committedLocked());
    // Another caller may have pruned in the meantime; then no save is needed.
    if (listing.dropped != 0) {
      State next = committedLocked();
      next.items[kMutes] = std::move(listing.kept);
      if (auto st = commitLocked(std::move(next)); !st) {
        // The listing stays right; the expired rows go at the next listing.
        options_.log->Warn("清理过期禁言记录失败",
                           {{"dropped", static_cast<unsigned long>(listing.dropped)}, {"error", st.error()}});
      }
    }
  }
  std::vector<RuntimeMute> active = std::move(listing.active);
  std::sort(active.begin(), active.end(), [](const RuntimeMute& a, const RuntimeMute& b) {
    // Equal ends are ordered by the QQ as text, so "100001" comes before "99999".
    if (a.ExpiresAt != b.ExpiresAt) return a.ExpiresAt < b.ExpiresAt;
    return a.QQ < b.QQ;
  });
  return active;
}

}  // namespace datastore
