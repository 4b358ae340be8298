// Points: the member balances of "points-ledger", their changes and transfers.
#include <mutex>

#include "suite/ledger_internal.h"
#include "suite/store_internal.h"
#include "suite/values.h"

namespace suite {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

constexpr const char* kPointsLedger = "points-ledger";
constexpr const char* kPointsConflict = "检测到重复或混合范围的积分账本，已安全停止，请先清理账本";
constexpr const char* kPointsOutOfRange = "积分数额超出可保存的范围";

base::Error invalid(const char* message) { return base::Error(message, base::ErrorKind::InvalidArgument); }

// Compares group and member only. The owner is left to the callers, which treat bot-owned and
// ownerless rows differently.
bool matches(const json& v, std::string_view group_id, std::string_view qq) {
  return storeString(storeField(v, "group_id")) == group_id && storeString(storeField(v, "qq")) == qq;
}

json ledgerValues(const std::string& self_id, const std::string& group_id, const std::string& qq, int64_t points) {
  return json{{"self_id", self_id}, {"group_id", group_id}, {"qq", qq}, {"points", points}};
}

}  // namespace

namespace internal {

// Writes a row for the coin and the points ledger alike. An existing row keeps its id, module and
// created_at, and new_id is ignored. Without an index the row goes to the end, so indexes found
// earlier stay correct.
void putLedgerRow(std::vector<Item>& rows, std::string_view module, std::optional<size_t> index,
                  std::string new_id, JsonPtr values, base::SystemTime moment) {
  if (index) {
    rows[*index].values = std::move(values);
    rows[*index].updated_at = moment;
    return;
  }
  Item row;
  row.id = std::move(new_id);
  row.module = std::string(module);
  row.values = std::move(values);
  row.created_at = moment;
  row.updated_at = moment;
  rows.push_back(std::move(row));
}

// Finds the member's balance and says whether it sits in a row of this bot (exact) or in an
// ownerless one (legacy_id). The whole list is scanned, because a duplicate or a mix of both kinds
// must fail the call instead of letting the first row win.
base::Result<PointsLedgerLocation> locatePointsLedger(const std::vector<Item>& rows, std::string_view self_id,
                                                      std::string_view group_id, std::string_view qq) {
  PointsLedgerLocation out;
  bool legacy = false;
  bool scoped = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& v = rows[i].Values();
    if (!matches(v, group_id, qq)) continue;
    const std::string owner = storeString(storeField(v, "self_id"));
    const StoreInteger points = storeInteger(storeField(v, "points"));
    if (!points.valid) return base::Fail("积分账本数据无效", base::ErrorKind::Corrupt);
    if (!owner.empty()) {
      scoped = true;
      // A row of another bot gives no balance, but scoped stays set, so that an ownerless row
      // beside it is reported as a conflict.
      if (owner != self_id) continue;
      if (out.exact) return base::Fail(kPointsConflict, base::ErrorKind::Corrupt);
      out.exact = i;
      out.balance = points.value;
    } else {
      if (legacy) return base::Fail(kPointsConflict, base::ErrorKind::Corrupt);
      legacy = true;
      out.legacy_id = rows[i].id;
      out.balance = points.value;
    }
  }
  // Past this check at most one row has set out.balance, so it does not depend on the order of the
  // rows.
  if ((legacy && scoped) || (self_id.empty() && scoped)) {
    return base::Fail(kPointsConflict, base::ErrorKind::Corrupt);
  }
  if (out.exact) out.legacy_id.clear();
  return out;
}

// Returns a copy of the rows in which the member's ownerless row belongs to self_id; the list
// passed in is not touched. Run it after locatePointsLedger has accepted the rows, since another
// ownerless row of this member is dropped and not merged. With no ownerless row the result is a
// plain copy.
std::vector<Item> normalizeLegacyPointsRows(const std::vector<Item>& rows, std::string_view self_id,
                                            std::string_view group_id, std::string_view qq,
                                            std::string_view legacy_id) {
  std::vector<Item> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const json& v = row.Values();
    if (!matches(v, group_id, qq) || !storeString(storeField(v, "self_id")).empty()) {
      out.push_back(row);
      continue;
    }
    if (row.id != legacy_id) continue;
    Item adopted = row;
    // The new owner goes into a separate values object, so the row in the original list keeps its
    // old one if the change is given up.
    json values = v;
    values["self_id"] = std::string(self_id);
    adopted.values = share(std::move(values));
    out.push_back(std::move(adopted));
  }
  return out;
}

// The first hit is enough because locatePointsLedger has already refused duplicates. Rows must be
// normalized first: an ownerless row would be missed for a named bot, and the second row then
// added would make later calls fail as a conflict.
std::optional<size_t> exactPointsLedgerIndex(const std::vector<Item>& rows, std::string_view self_id,
                                             std::string_view group_id, std::string_view qq) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& v = rows[i].Values();
    if (storeString(storeField(v, "self_id")) == self_id && matches(v, group_id, qq)) return i;
  }
  return std::nullopt;
}

}  // namespace internal

// Prepares a complete new row list beside the live one and swaps it in at the end, so the returns
// before the swap have nothing to undo. As with coins, a change below zero returns Ok with the
// flag false and the old balance.
BalanceChange Store::ChangePointsFor(std::string_view self_in, std::string_view group_in, std::string_view qq_in,
                                     int64_t delta) {
  SUITE_STORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (group_id.empty() || qq.empty()) return {0, false, base::Fail(invalid("群号和 QQ 不能为空"))};

  std::unique_lock lock(mu_);
  const std::vector<suite::Item>& rows = internal::rowsOf(state_, kPointsLedger);
  auto found = internal::locatePointsLedger(rows, self_id, group_id, qq);
  if (!found) return {0, false, base::Fail(found.error())};
  const int64_t balance = found->balance;
  const internal::BalanceStep step = internal::addToBalance(balance, delta);
  if (step.kind == internal::BalanceStep::kBelowZero) return {balance, false, base::Ok()};
  if (step.kind == internal::BalanceStep::kOutOfRange) return {balance, false, base::Fail(invalid(kPointsOutOfRange))};
  const int64_t next = step.value;

  std::vector<suite::Item> adopted = internal::normalizeLegacyPointsRows(rows, self_id, group_id, qq, found->legacy_id);
  const std::optional<size_t> index = internal::exactPointsLedgerIndex(adopted, self_id, group_id, qq);
  std::string new_id;
  if (!index) {
    auto id = newIDLocked();
    if (!id) return {balance, false, base::Fail(id.error())};
    new_id = std::move(*id);
  }

  StoreUndo undo(state_);
  undo.Logs();
  // The whole collection is remembered, not one row, because the list is replaced and an ownerless
  // row may have changed its owner in it.
  undo.Collection(kPointsLedger);
  internal::putLedgerRow(adopted, kPointsLedger, index, std::move(new_id), share(ledgerValues(self_id, group_id, qq, next)), now());
  state_.items[kPointsLedger] = std::move(adopted);
  appendLogLocked("变更积分", kPointsLedger,
                  share(json{{"self_id", self_id},
                             {"group_id", group_id},
                             {"qq", qq},
                             {"delta", delta},
                             {"balance", next}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return {balance, false, base::Fail(st.error())};
  }
  return {next, true, base::Ok()};
}

// Moves points between two members of one group in one save, so there is no state in which only
// one side is booked. Where the sender's balance is already known, a refusal returns it along with
// the error.
PointsTransfer Store::TransferPointsFor(std::string_view self_in, std::string_view group_in,
                                        std::string_view from_in, std::string_view to_in, int64_t amount) {
  SUITE_STORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string from = trimmed(from_in);
  const std::string to = trimmed(to_in);
  if (group_id.empty() || from.empty() || to.empty()) return {0, 0, base::Fail(invalid("群号和双方 QQ 不能为空"))};
  // Both sides would share one row, and the second write would overwrite the first: with 10 points
  // and an amount of 3 the member would end at 13.
  if (from == to) return {0, 0, base::Fail(invalid("不能向自己转移积分"))};
  // Keeps a negative amount from reversing the transfer, and lets -amount below be formed without
  // overflow.
  if (amount < 1) return {0, 0, base::Fail(invalid("转移积分必须大于 0"))};

  std::unique_lock lock(mu_);
  const std::vector<suite::Item>& rows = internal::rowsOf(state_, kPointsLedger);
  auto sender = internal::locatePointsLedger(rows, self_id, group_id, from);
  if (!sender) return {0, 0, base::Fail(sender.error())};
  const int64_t from_balance = sender->balance;
  if (from_balance < amount) return {from_balance, 0, base::Fail(invalid("转出方积分余额不足"))};
  auto receiver = internal::locatePointsLedger(rows, self_id, group_id, to);
  if (!receiver) return {from_balance, 0, base::Fail(receiver.error())};
  const int64_t to_balance = receiver->balance;
  // from_balance >= amount >= 1, so the sender's side cannot leave the range
  // unless the stored balance was already beyond it.
  auto from_next = internal::exactSum(from_balance, -amount);
  // Both sums are known before a row is written. Balances of 50 and 10 with an amount of 20 become
  // 30 and 30; if the receiver's sum leaves the range, the sender keeps the points.
  auto to_next = internal::exactSum(to_balance, amount);
  if (!from_next || !to_next) return {from_balance, to_balance, base::Fail(invalid(kPointsOutOfRange))};

  std::vector<suite::Item> adopted = internal::normalizeLegacyPointsRows(rows, self_id, group_id, from, sender->legacy_id);
  // Continues from the first result; starting from rows again would lose the sender's adopted row.
  adopted = internal::normalizeLegacyPointsRows(adopted, self_id, group_id, to, receiver->legacy_id);
  // Looked up only after both passes, since a pass may drop rows and shift the ones behind them.
  const std::optional<size_t> from_index = internal::exactPointsLedgerIndex(adopted, self_id, group_id, from);
  const std::optional<size_t> to_index = internal::exactPointsLedgerIndex(adopted, self_id, group_id, to);
  // A balance of at least 1 came from a row, so the sender has one.
  if (!from_index) return {from_balance, to_balance, base::Fail("积分账本数据无效", base::ErrorKind::Corrupt)};
  std::string new_id;
  if (!to_index) {
    auto id = newIDLocked();
    if (!id) return {from_balance, to_balance, base::Fail(id.error())};
    new_id = std::move(*id);
  }

  const base::SystemTime moment = now();
  StoreUndo undo(state_);
  undo.Logs();
  undo.Collection(kPointsLedger);
  // This write is in place, so to_index still fits for the next one. The id is empty because an
  // existing row keeps its own.
  internal::putLedgerRow(adopted, kPointsLedger, from_index, "", share(ledgerValues(self_id, group_id, from, *from_next)), moment);
  internal::putLedgerRow(adopted, kPointsLedger, to_index, std::move(new_id), share(ledgerValues(self_id, group_id, to, *to_next)), moment);
  state_.items[kPointsLedger] = std::move(adopted);
  appendLogLocked("转移积分", kPointsLedger,
                  share(json{{"self_id", self_id},
                             {"group_id", group_id},
                             {"from_qq", from},
                             {"to_qq", to},
                             {"amount", amount}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return {from_balance, to_balance, base::Fail(st.error())};
  }
  return {*from_next, *to_next, base::Ok()};
}

}  // namespace suite
