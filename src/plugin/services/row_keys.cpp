/*
 * Defines the handlers' store indexes as namespace-scope objects whose constructors enter them in
 * one shared list. Each pairs a collection with a function that turns a row into key texts.
 * Lookups must build their key the same way, through pairKey where two fields are indexed.
 */
#include "plugin/services/row_keys.h"

#include <nlohmann/json.hpp>

#include "plugin/loose_values.h"
#include "plugin/manager.h"

namespace plugin::services {

namespace {

// The field name is a template argument, so each instantiation is a plain function, as the index's
// function pointer requires.
template <const char* A>
void oneKey(const datastore::Item& row, std::vector<std::string>& out) {
  out.push_back(str(row.Values(), A));
}

template <const char* A, const char* B>
void twoKeys(const datastore::Item& row, std::vector<std::string>& out) {
  const nlohmann::json& v = row.Values();
  out.push_back(pairKey(str(v, A), str(v, B)));
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kGroupID[] = "group_id";
constexpr char kQQ[] = "qq";
constexpr char kDate[] = "date";
constexpr char kInviter[] = "inviter";
constexpr char kInvitee[] = "invitee";

std::vector<const datastore::RowKeys*>& declared() {
  // Built on first use: the indexes of other files may be constructed first.
  static std::vector<const datastore::RowKeys*> all;
  return all;
}

}  // namespace

DeclaredRowKeys::DeclaredRowKeys(std::string_view collection,
                                 void (*keys)(const datastore::Item& row, std::vector<std::string>& out))
    : datastore::RowKeys{collection, keys} {
  // The list keeps the object's address, so an index must live as long as the list is read.
  declared().push_back(this);
}

std::string pairKey(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  // The separator keeps pairs apart that would otherwise join alike: "1" with "23" and "12" with
  // "3".
  key.append(a).push_back('\x1f');
  key.append(b);
  return key;
}

const DeclaredRowKeys kGroupRecordsByGroup{"group-authorizations", &oneKey<kGroupID>};
const DeclaredRowKeys kCheckinsByMember{"checkin-records", &twoKeys<kGroupID, kQQ>};
const DeclaredRowKeys kCheckinsByDay{"checkin-records", &twoKeys<kGroupID, kDate>};
const DeclaredRowKeys kCheckinsByGroup{"checkin-records", &oneKey<kGroupID>};
const DeclaredRowKeys kMantouRewardsByMember{"mantou-rewards", &twoKeys<kGroupID, kQQ>};
const DeclaredRowKeys kInvitesByInviter{"invites", &twoKeys<kGroupID, kInviter>};
const DeclaredRowKeys kInvitesByGroup{"invites", &oneKey<kGroupID>};
const DeclaredRowKeys kInvitesByInvitee{"invites", &twoKeys<kGroupID, kInvitee>};
const DeclaredRowKeys kCoinLedgerByMember{"coin-ledger", &twoKeys<kGroupID, kQQ>};
const DeclaredRowKeys kPointsLedgerByMember{"points-ledger", &twoKeys<kGroupID, kQQ>};
const DeclaredRowKeys kMantouLedgerByMember{"mantou-ledger", &twoKeys<kGroupID, kQQ>};

const std::vector<const datastore::RowKeys*>& allRowKeys() { return declared(); }

std::vector<datastore::Item> rowsByKey(Manager& m, const datastore::RowKeys& index, std::string_view key) {
  const auto& store = m.suiteStore();
  // Callers cannot tell a store that is not ready from a key without rows.
  if (!store) return {};
  return store->ItemsByKey(index, key);
}

}  // namespace plugin::services
