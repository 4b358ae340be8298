// Points: the member balances of "points-ledger", their changes and transfers.
#include <mutex>

#include "base/format.h"
#include "datastore/ledger_internal.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

const internal::LedgerKind& kPoints = internal::kPointsLedger;

base::Error invalid(const char* message) { return base::Error(message, base::ErrorKind::InvalidArgument); }

}  // namespace

namespace internal {

// legacy_id is set only when the member has no row of this bot but does have a legacy one, so the
// caller knows which row to adopt. It is an id and not a position because
// normalizeLegacyPointsRows looks for the row by id. A refusal by locateLedgerRow is passed on
// unchanged.
base::Result<PointsLedgerLocation> locatePointsLedger(const Rows& rows, std::string_view self_id,
                                                      std::string_view group_id, std::string_view qq) {
  auto found = locateLedgerRow(kPoints, rows, self_id, group_id, qq);
  if (!found) return base::Fail(found.error());
  PointsLedgerLocation out;
  out.exact = found->exact;
  if (!found->exact && found->legacy) out.legacy_id = rows[*found->legacy].id;
  out.balance = found->balance;
  return out;
}

// Works on a copy and returns it. Among the member's rows without a self_id, the one with
// legacy_id is given self_id and keeps its id, and the others are dropped. Rows that already name
// a bot are left alone.
Rows normalizeLegacyPointsRows(const Rows& rows, std::string_view self_id, std::string_view group_id,
                               std::string_view qq, std::string_view legacy_id) {
  Rows out = rows;
  // From the back, so a removal leaves the positions before it as they are.
  const std::vector<size_t> own = memberRows(rows, group_id, qq);
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const Item& row = rows[*it];
    const json& v = row.Values();
    if (!storeString(storeField(v, "self_id")).empty()) continue;
    if (row.id != legacy_id) {
      out.erase(*it);
      continue;
    }
    // The values are shared with the input rows, so the new self_id goes into a copy that then
    // replaces the pointer in out. Changing them in place would alter the input too.
    json values = v;
    values["self_id"] = std::string(self_id);
    out.Mut(*it).values = share(std::move(values));
  }
  return out;
}

// Compares self_id as given, so it must be trimmed already. The position holds only for the rows
// passed in: after rows are erased it has to be looked up again.
std::optional<size_t> exactPointsLedgerIndex(const Rows& rows, std::string_view self_id, std::string_view group_id,
                                             std::string_view qq) {
  for (size_t i : memberRows(rows, group_id, qq)) {
    if (storeString(storeField(rows[i].Values(), "self_id")) == self_id) return i;
  }
  return std::nullopt;
}

}  // namespace internal

BalanceChange Store::ChangePointsFor(std::string_view self_id, std::string_view group_id, std::string_view qq,
                                     int64_t delta) {
  DATASTORE_ENTRY();
  return changeBalance(kPoints, self_id, group_id, qq, delta);
}

// Both sides are checked and computed before a new state is built, and the two rows and the log
// entry go into one commit. A refusal returns the balances read up to that point, with 0 for a
// side not read yet. An empty self_id is not refused here.
PointsTransfer Store::TransferPointsFor(std::string_view self_in, std::string_view group_in,
                                        std::string_view from_in, std::string_view to_in, int64_t amount) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string from = trimmed(from_in);
  const std::string to = trimmed(to_in);
  if (group_id.empty() || from.empty() || to.empty()) return {0, 0, base::Fail(invalid("群号和双方 QQ 不能为空"))};
  if (from == to) return {0, 0, base::Fail(invalid("不能向自己转移积分"))};
  // A negative amount would move points the other way. This check also keeps the negation of
  // amount further down from overflowing, as the smallest int64_t has no positive counterpart.
  if (amount < 1) return {0, 0, base::Fail(invalid("转移积分必须大于 0"))};

  // Held from reading the balances to the commit, so the balances checked are the ones the commit
  // replaces.
  WriterLock lock(this);
  const Rows& rows = internal::rowsOf(committedLocked(), kPoints.collection);
  auto sender = internal::locatePointsLedger(rows, self_id, group_id, from);
  if (!sender) return {0, 0, base::Fail(sender.error())};
  const int64_t from_balance = sender->balance;
  if (from_balance < amount) return {from_balance, 0, base::Fail(invalid("转出方积分余额不足"))};
  auto receiver = internal::locatePointsLedger(rows, self_id, group_id, to);
  if (!receiver) return {from_balance, 0, base::Fail(receiver.error())};
  const int64_t to_balance = receiver->balance;
  // from_balance >= amount >= 1, so the sender's side cannot leave the range
  // unless the stored balance was already beyond it.
  auto from_next = base::CheckedAdd(from_balance, -amount);
  auto to_next = base::CheckedAdd(to_balance, amount);
  if (!from_next || !to_next) return {from_balance, to_balance, base::Fail(invalid(kPoints.out_of_range))};

  Rows adopted = internal::normalizeLegacyPointsRows(rows, self_id, group_id, from, sender->legacy_id);
  adopted = internal::normalizeLegacyPointsRows(adopted, self_id, group_id, to, receiver->legacy_id);
  // Both positions are looked up after both adoptions, because the second may erase rows and shift
  // what the first lookup would have found.
  const std::optional<size_t> from_index = internal::exactPointsLedgerIndex(adopted, self_id, group_id, from);
  const std::optional<size_t> to_index = internal::exactPointsLedgerIndex(adopted, self_id, group_id, to);
  // A balance of at least 1 came from a row, so the sender has one.
  if (!from_index) return {from_balance, to_balance, base::Fail("积分账本数据无效", base::ErrorKind::Corrupt)};
  std::string new_id;
  // Only a receiver without a row needs a new id. It is made before any row is written, so a
  // failure here has nothing to undo.
  if (!to_index) {
    auto id = newIDLocked();
    if (!id) return {from_balance, to_balance, base::Fail(id.error())};
    new_id = std::move(*id);
  }

  const base::SystemTime moment = now();
  internal::putRow(adopted, kPoints.collection, from_index, "",
                   share(internal::ledgerValues(kPoints, self_id, group_id, from, *from_next)), moment);
  internal::putRow(adopted, kPoints.collection, to_index, std::move(new_id),
                   share(internal::ledgerValues(kPoints, self_id, group_id, to, *to_next)), moment);
  // The changes go into a copy of the committed state. If the commit fails, the copy is discarded
  // along with the adoptions, and the old balances are returned.
  State next = committedLocked();
  next.items[kPoints.collection] = std::move(adopted);
  appendLogLocked(next, "转移积分", kPoints.collection,
                  share(json{{"self_id", self_id},
                             {"group_id", group_id},
                             {"from_qq", from},
                             {"to_qq", to},
                             {"amount", amount}}));
  if (auto st = commitLocked(std::move(next)); !st) return {from_balance, to_balance, base::Fail(st.error())};
  return {*from_next, *to_next, base::Ok()};
}

}  // namespace datastore
