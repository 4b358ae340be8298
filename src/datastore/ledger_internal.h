// Routines the ledger operations share. They read rows and change nothing;
// callers hold the store's write lock over the rows they pass in. Not for use
// outside the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/format.h"
#include "datastore/store.h"

namespace datastore::internal {

// Largest magnitude a balance, an amount or a mute end may take: every number
// goes through a double on its way back from the file, and beyond this it
// would no longer read back exactly.
inline constexpr int64_t kMaxExactInteger = base::kMaxSafeInteger;

// A balance plus a signed change: below zero (a debit beyond the balance,
// refused whole), beyond the exact range, or the new balance.
struct BalanceStep {
  enum Kind { kOk, kBelowZero, kOutOfRange } kind = kOk;
  int64_t value = 0;
};
BalanceStep addToBalance(int64_t balance, int64_t delta);

// What tells the coin and the points ledger apart; their steps are the same.
struct LedgerKind {
  const char* collection;    // the rows
  const char* field;         // the balance member of a row
  const char* invalid;       // a balance that is no whole number
  const char* conflict;      // rows of one member that contradict each other
  const char* out_of_range;  // a balance beyond the exact range
  const char* change_action; // the audit entry of a change
};
extern const LedgerKind kCoinLedger;
extern const LedgerKind kPointsLedger;

// The member's row for the bot: the bot's own row (exact), else the
// member's legacy (unscoped) row, and its balance (0 without a row).
struct LedgerRow {
  std::optional<size_t> exact;
  std::optional<size_t> legacy;
  int64_t balance = 0;
  std::optional<size_t> index() const { return exact ? exact : legacy; }
};
// Fails with kind.invalid for a balance that is no whole number, and with
// kind.conflict for duplicate rows of one bot, two legacy rows, a legacy row
// beside scoped ones, or an empty bot while scoped rows exist.
base::Result<LedgerRow> locateLedgerRow(const LedgerKind& kind, const Rows& rows,
                                        std::string_view self_id, std::string_view group_id, std::string_view qq);

// The values of the member's row holding balance.
nlohmann::json ledgerValues(const LedgerKind& kind, std::string_view self_id, std::string_view group_id,
                            std::string_view qq, int64_t balance);

// The member's coin row for the bot: the bot's own row, else the member's
// legacy (unscoped) row, else none with balance 0.
struct CoinLedgerRow {
  std::optional<size_t> index;
  int64_t balance = 0;
};
// Fails with "金币账本数据无效" for coins that are no whole number, and with
// the conflict message for duplicate rows of one bot, two legacy rows, a
// legacy row beside scoped ones, or an empty bot while scoped rows exist.
base::Result<CoinLedgerRow> coinLedgerMutationRowLocked(const Rows& rows, std::string_view self_id,
                                                        std::string_view group_id, std::string_view qq);

// The member's points row for the bot: the exact row's position, or the
// legacy row's id (empty when there is an exact row or none), and the balance.
struct PointsLedgerLocation {
  std::optional<size_t> exact;
  std::string legacy_id;
  int64_t balance = 0;
};
// Fails like coinLedgerMutationRowLocked, with the points messages.
base::Result<PointsLedgerLocation> locatePointsLedger(const Rows& rows, std::string_view self_id,
                                                      std::string_view group_id, std::string_view qq);

// A new list of the rows in order in which the member's legacy row with
// legacy_id belongs to the bot; any other legacy row of the member is left out.
Rows normalizeLegacyPointsRows(const Rows& rows, std::string_view self_id,
                                            std::string_view group_id, std::string_view qq,
                                            std::string_view legacy_id);

// Position of the first row of exactly this bot, group and member.
std::optional<size_t> exactPointsLedgerIndex(const Rows& rows, std::string_view self_id,
                                             std::string_view group_id, std::string_view qq);

// Reads one "runtime-mutes" row; none when a time, the duration, the bot,
// the group or the member is missing or damaged.
std::optional<RuntimeMute> runtimeMuteFromItem(const Item& row);

}  // namespace datastore::internal
