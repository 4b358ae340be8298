// The start-up normalisation of the data file: at every open the document is
// brought up to the current shape. Data of removed features goes, settings
// keys that changed place move, every missing built-in default is filled in,
// a few settings are forced to fixed values, the goods of the coin store are
// repaired, old points balances are copied into the coin ledger once, and the
// legacy migrations and the retirement of old features run.
//
// The whole normalisation is idempotent: run over its own result it changes
// nothing and answers false, so an unchanged data file is not rewritten. It
// writes no audit entries and cannot fail.
#pragma once

#include <string_view>

#include "datastore/store.h"

namespace suite {

// scope_error of a goods row without a bot and exactly one group.
inline constexpr std::string_view kGoodsScopeMessage =
    "旧商品缺少机器人账号或目标群，已隔离；请在目标账号和群的网页中编辑认领";

// The one-time copy of points balances into the coin ledger.
inline constexpr std::string_view kPointsToCoinsMigration = "points_to_coins_v1";

// Runs every step over the document and answers whether any changed it.
// Needs exclusive access to state: Store::Open runs it as its normalisation
// hook before anyone else can reach the store.
bool ensureBuiltInSettingsLocked(datastore::State& state);

// The goods rows of "points-store": defaults, delivery, scope, distinct
// display numbers and card counts.
bool normalizeCoinStoreItemsLocked(datastore::State& state);

// Copies each member's points balance into "coin-ledger" unless the member
// already has a coin row there. Unguarded: the caller checks the flag.
bool copyPointsToCoinsLocked(datastore::State& state);

}  // namespace suite
