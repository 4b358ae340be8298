// The store indexes the handlers read the growing collections through, so a
// member's or a day's rows cost what they hold, not what the file holds.
// Keys are texts as the loose-value reader `str` reads them; a reader still
// applies its own full test to the rows it gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datastore/store.h"
#include "plugin/fwd.h"

namespace plugin::services {

// The key of two texts (a group and a member, a group and a day).
std::string pairKey(std::string_view a, std::string_view b);

// An index of the handlers: constructing one files it in allRowKeys, so
// that no index is left out of the build after a start. Only at namespace
// scope (static storage, constructed before main), like any datastore::RowKeys.
struct DeclaredRowKeys : datastore::RowKeys {
  DeclaredRowKeys(std::string_view collection, void (*keys)(const datastore::Item& row, std::vector<std::string>& out));
  DeclaredRowKeys(const DeclaredRowKeys&) = delete;
  DeclaredRowKeys& operator=(const DeclaredRowKeys&) = delete;
};

extern const DeclaredRowKeys kGroupRecordsByGroup;    // group-authorizations: group_id
extern const DeclaredRowKeys kCheckinsByMember;       // checkin-records: pairKey(group_id, qq)
extern const DeclaredRowKeys kCheckinsByDay;          // checkin-records: pairKey(group_id, date)
extern const DeclaredRowKeys kCheckinsByGroup;        // checkin-records: group_id
extern const DeclaredRowKeys kMantouRewardsByMember;  // mantou-rewards: pairKey(group_id, qq)
extern const DeclaredRowKeys kInvitesByInviter;       // invites: pairKey(group_id, inviter)
extern const DeclaredRowKeys kInvitesByGroup;         // invites: group_id
extern const DeclaredRowKeys kInvitesByInvitee;       // invites: pairKey(group_id, invitee)
extern const DeclaredRowKeys kCoinLedgerByMember;     // coin-ledger: pairKey(group_id, qq)
extern const DeclaredRowKeys kPointsLedgerByMember;   // points-ledger: pairKey(group_id, qq)
extern const DeclaredRowKeys kMantouLedgerByMember;   // mantou-ledger: pairKey(group_id, qq)

// Every DeclaredRowKeys of the program, in the order they were constructed.
// Complete once main has started; read-only from then on.
const std::vector<const datastore::RowKeys*>& allRowKeys();

// The rows the index files under key, in the store's Items order; empty
// without a store.
std::vector<datastore::Item> rowsByKey(Manager& m, const datastore::RowKeys& index, std::string_view key);

}  // namespace plugin::services
