#include "plugin/services/row_keys.h"

#include <nlohmann/json.hpp>

#include "plugin/loose_values.h"
#include "plugin/manager.h"

namespace plugin::services {

namespace {

template <const char* A>
void oneKey(const suite::Item& row, std::vector<std::string>& out) {
  out.push_back(str(row.Values(), A));
}

template <const char* A, const char* B>
void twoKeys(const suite::Item& row, std::vector<std::string>& out) {
  const nlohmann::json& v = row.Values();
  out.push_back(pairKey(str(v, A), str(v, B)));
}

constexpr char kGroupID[] = "group_id";
constexpr char kQQ[] = "qq";
constexpr char kDate[] = "date";
constexpr char kInviter[] = "inviter";
constexpr char kInvitee[] = "invitee";

}  // namespace

std::string pairKey(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).push_back('\x1f');
  key.append(b);
  return key;
}

const suite::RowKeys kGroupRecordsByGroup{"group-authorizations", &oneKey<kGroupID>};
const suite::RowKeys kCheckinsByMember{"checkin-records", &twoKeys<kGroupID, kQQ>};
const suite::RowKeys kCheckinsByDay{"checkin-records", &twoKeys<kGroupID, kDate>};
const suite::RowKeys kCheckinsByGroup{"checkin-records", &oneKey<kGroupID>};
const suite::RowKeys kMantouRewardsByMember{"mantou-rewards", &twoKeys<kGroupID, kQQ>};
const suite::RowKeys kInvitesByInviter{"invites", &twoKeys<kGroupID, kInviter>};
const suite::RowKeys kInvitesByGroup{"invites", &oneKey<kGroupID>};
const suite::RowKeys kInvitesByInvitee{"invites", &twoKeys<kGroupID, kInvitee>};
const suite::RowKeys kCoinLedgerByMember{"coin-ledger", &twoKeys<kGroupID, kQQ>};
const suite::RowKeys kPointsLedgerByMember{"points-ledger", &twoKeys<kGroupID, kQQ>};
const suite::RowKeys kMantouLedgerByMember{"mantou-ledger", &twoKeys<kGroupID, kQQ>};

const std::vector<const suite::RowKeys*>& allRowKeys() {
  static const std::vector<const suite::RowKeys*> kAll = {
      &kGroupRecordsByGroup,   &kCheckinsByMember,     &kCheckinsByDay,       &kCheckinsByGroup,
      &kMantouRewardsByMember, &kInvitesByInviter,     &kInvitesByGroup,      &kInvitesByInvitee,
      &kCoinLedgerByMember,    &kPointsLedgerByMember, &kMantouLedgerByMember};
  return kAll;
}

std::vector<suite::Item> rowsByKey(Manager& m, const suite::RowKeys& index, std::string_view key) {
  const auto& store = m.suiteStore();
  if (!store) return {};
  return store->ItemsByKey(index, key);
}

}  // namespace plugin::services
