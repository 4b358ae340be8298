// The secondary indexes against a plain filter of Items, through random
// changes of every kind a collection sees, and their stamps.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "datastore/values.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

void byMember(const Item& row, std::vector<std::string>& out) {
  const json& v = row.Values();
  out.push_back(storeString(storeField(v, "group_id")) + "/" + storeString(storeField(v, "qq")));
}
// Rows may name several keys, and a key twice.
void byTags(const Item& row, std::vector<std::string>& out) {
  for (const std::string& t : storeStrings(storeField(row.Values(), "tags"))) out.push_back(t);
}

const RowKeys kByMember{"rows", &byMember};
const RowKeys kByTags{"rows", &byTags};

std::vector<std::string> ids(const std::vector<Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// rows: Items of the index's collection, read once per check (a copy of
// every row each time made the test take minutes on a loaded machine).
std::vector<std::string> filtered(const std::vector<Item>& rows, const RowKeys& index, const std::string& key) {
  std::vector<Item> out;
  std::vector<std::string> keys;
  for (const Item& row : rows) {
    keys.clear();
    index.keys(row, keys);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) out.push_back(row);
  }
  return ids(out);
}

class RowIndexTest : public StoreFixture {};

TEST_F(RowIndexTest, FollowsEveryKindOfChangeAsAPlainFilterWould) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto values = [&] {
    json tags = json::array();
    for (int t = pick(3); t > 0; --t) tags.push_back("t" + std::to_string(pick(6)));
    // Equal creation times in runs, so Items' stable order is exercised.
    return json{{"group_id", std::to_string(pick(4))}, {"qq", std::to_string(pick(5))}, {"tags", tags}};
  };
  auto check = [&](int step) {
    const std::vector<Item> rows = store_->Items("rows");
    for (int g = 0; g < 4; ++g) {
      for (int q = 0; q < 5; ++q) {
        const std::string key = std::to_string(g) + "/" + std::to_string(q);
        const auto want = filtered(rows, kByMember, key);
        ASSERT_EQ(ids(store_->ItemsByKey(kByMember, key)), want) << step << " " << key;
        ASSERT_EQ(store_->AnyByKey(kByMember, key), !want.empty()) << step;
      }
    }
    for (int t = 0; t < 6; ++t) {
      const std::string key = "t" + std::to_string(t);
      ASSERT_EQ(ids(store_->ItemsByKey(kByTags, key)), filtered(rows, kByTags, key)) << step << " " << key;
    }
  };
  // Enough rows for many chunks, so changes land in the middle, at both ends
  // and across chunk boundaries.
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 0) clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store_->UpsertItem("rows", "", values()));
  }
  check(-1);
  for (int step = 0; step < 400; ++step) {
    const auto rows = store_->Items("rows");
    const std::string some =
        rows.empty() ? std::string() : rows[static_cast<size_t>(pick(static_cast<int>(rows.size())))].id;
    switch (pick(6)) {
      case 0:
        clock_->Advance(std::chrono::seconds(pick(2)));
        ASSERT_TRUE(store_->UpsertItem("rows", "", values()));
        break;
      case 1:
        if (!some.empty()) ASSERT_TRUE(store_->UpsertItem("rows", some, values()));
        break;
      case 2:
        if (!some.empty()) ASSERT_TRUE(store_->DeleteItem("rows", some));
        break;
      case 3: {
        const std::string g = std::to_string(pick(4));
        ASSERT_TRUE(store_->DeleteItems("rows", [&](const Item& row) {
          return storeString(storeField(row.Values(), "group_id")) == g && pick(3) == 0;
        }));
        break;
      }
      case 4:
        ASSERT_TRUE(store_->UpdateItems("rows", [&](json& v) {
          if (pick(10) != 0) return false;
          v["qq"] = std::to_string(pick(5));
          return true;
        }));
        break;
      case 5:
        // Another collection changes: the index is not touched.
        ASSERT_TRUE(store_->UpsertItem("other", "", values()));
        break;
    }
    check(step);
  }
}

TEST_F(RowIndexTest, StampsMoveWithTheirCollectionOnly) {
  EXPECT_EQ(store_->Stamp("rows"), 0u);
  ASSERT_TRUE(store_->UpsertItem("rows", "", json{{"qq", "1"}}));
  const uint64_t rows = store_->Stamp("rows");
  EXPECT_NE(rows, 0u);
  ASSERT_TRUE(store_->UpsertItem("other", "", json{{"qq", "1"}}));
  ASSERT_TRUE(store_->UpdateSettings("mod", json{{"a", 1}}));
  EXPECT_EQ(store_->Stamp("rows"), rows);
  uint64_t read = 0;
  EXPECT_EQ(store_->Items("rows", &read).size(), 1u);
  EXPECT_EQ(read, rows);
  ASSERT_TRUE(store_->UpsertItem("rows", "", json{{"qq", "2"}}));
  EXPECT_NE(store_->Stamp("rows"), rows);

  // A failed save publishes nothing: the stamp stays.
  const uint64_t before = store_->Stamp("rows");
  *fail_ = true;
  EXPECT_FALSE(store_->UpsertItem("rows", "", json{{"qq", "3"}}));
  *fail_ = false;
  EXPECT_EQ(store_->Stamp("rows"), before);
  EXPECT_EQ(ids(store_->ItemsByKey(kByMember, "/3")), std::vector<std::string>{});
}

TEST_F(RowIndexTest, SettingsDocumentsAreSharedUntilReplaced) {
  EXPECT_EQ(store_->SettingsDoc("mod"), nullptr);
  ASSERT_TRUE(store_->UpdateSettings("mod", json{{"a", 1}}));
  const JsonPtr first = store_->SettingsDoc("mod");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["a"], 1);
  ASSERT_TRUE(store_->UpdateSettings("other", json{{"b", 1}}));
  EXPECT_EQ(store_->SettingsDoc("mod"), first);
  ASSERT_TRUE(store_->UpdateSettings("mod", json{{"a", 2}}));
  EXPECT_NE(store_->SettingsDoc("mod"), first);
  EXPECT_EQ((*first)["a"], 1);  // a reader's document never changes
}

#ifndef NDEBUG
// A keys function runs under the index's lock: a store call from it is
// caught, as from any other store callback.
Store* g_reentrant = nullptr;
void callsTheStore(const Item&, std::vector<std::string>& out) {
  out.push_back(std::to_string(g_reentrant->Stamp("rows")));
}
const RowKeys kCallsTheStore{"rows", &callsTheStore};

TEST_F(RowIndexTest, KeysFunctionCallingTheStoreIsCaught) {
  ASSERT_TRUE(store_->UpsertItem("rows", "", json{{"qq", "1"}}));
  g_reentrant = store_.get();
  EXPECT_DEATH((void)store_->ItemsByKey(kCallsTheStore, "x"), "inside a store callback");
  g_reentrant = nullptr;
}
#endif

}  // namespace
}  // namespace datastore
