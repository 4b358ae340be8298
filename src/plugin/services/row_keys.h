// The store indexes the handlers read the growing collections through, so a
// member's or a day's rows cost what they hold, not what the file holds.
// Keys are texts as the loose-value reader `str` reads them; a reader still
// applies its own full test to the rows it gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/fwd.h"
#include "suite/store.h"

namespace plugin::services {

// The key of two texts (a group and a member, a group and a day).
std::string pairKey(std::string_view a, std::string_view b);

extern const suite::RowKeys kGroupRecordsByGroup;    // group-authorizations: group_id
extern const suite::RowKeys kCheckinsByMember;       // checkin-records: pairKey(group_id, qq)
extern const suite::RowKeys kCheckinsByDay;          // checkin-records: pairKey(group_id, date)
extern const suite::RowKeys kCheckinsByGroup;        // checkin-records: group_id
extern const suite::RowKeys kMantouRewardsByMember;  // mantou-rewards: pairKey(group_id, qq)
extern const suite::RowKeys kInvitesByInviter;       // invites: pairKey(group_id, inviter)
extern const suite::RowKeys kInvitesByGroup;         // invites: group_id
extern const suite::RowKeys kInvitesByInvitee;       // invites: pairKey(group_id, invitee)
extern const suite::RowKeys kCoinLedgerByMember;     // coin-ledger: pairKey(group_id, qq)
extern const suite::RowKeys kPointsLedgerByMember;   // points-ledger: pairKey(group_id, qq)
extern const suite::RowKeys kMantouLedgerByMember;   // mantou-ledger: pairKey(group_id, qq)

// Every index above.
const std::vector<const suite::RowKeys*>& allRowKeys();

// The rows the index files under key, in the store's Items order; empty
// without a store.
std::vector<suite::Item> rowsByKey(Manager& m, const suite::RowKeys& index, std::string_view key);

}  // namespace plugin::services
