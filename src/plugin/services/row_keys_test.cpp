// Every index the handlers declare is built after a start: the list is made
// by declaring them, not kept by hand.
#include "plugin/services/row_keys.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "plugin/services/lists.h"

namespace plugin::services {
namespace {

TEST(RowKeysTest, EveryDeclaredIndexIsListedOnce) {
  const auto& all = allRowKeys();
  const std::set<const datastore::RowKeys*> listed(all.begin(), all.end());
  EXPECT_EQ(listed.size(), all.size());
  for (const DeclaredRowKeys* index :
       {&kGroupRecordsByGroup, &kCheckinsByMember, &kCheckinsByDay,
        &kCheckinsByGroup, &kMantouRewardsByMember, &kInvitesByInviter, &kInvitesByGroup, &kInvitesByInvitee,
        &kCoinLedgerByMember, &kPointsLedgerByMember, &kMantouLedgerByMember, &kListsByQQ, &kGlobalListsByQQ,
        &kManagersByQQ}) {
    EXPECT_TRUE(listed.count(index)) << index->collection;
  }
  // Indexes no header names, such as those of the unscoped rows each group
  // claims, are there too.
  std::set<std::string> collections;
  for (const datastore::RowKeys* index : all) collections.emplace(index->collection);
  for (const char* only_internal : {"feedback", "qa", "global-qa", "advertising", "global-advertising"}) {
    EXPECT_TRUE(collections.count(only_internal)) << only_internal;
  }
}

}  // namespace
}  // namespace plugin::services
