// A patch of one member held apart that also sets another member held apart
// through its fields: the new value is what reads, the file and a reopen
// give.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/settings_split.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Background checkpoints off: the test decides when the file is written.
StoreOptions manual() {
  StoreOptions o;
  o.checkpoint_quiet = std::chrono::hours(1);
  o.checkpoint_age = std::chrono::hours(1);
  o.checkpoint_bytes = uint64_t{1} << 40;
  return o;
}

json entries(const std::string& prefix, int n, int value) {
  json out = json::object();
  for (int i = 0; i < n; ++i) out[prefix + std::to_string(i)] = value;
  return out;
}

TEST(SettingsSplitTest, FieldsReplaceAnotherMemberHeldApart) {
  const int big = static_cast<int>(internal::kSplitMinEntries) + 88;
  struct Case {
    const char* name;
    json other;  // the new value of the second member
  };
  const Case cases[] = {
      {"a small object", json{{"a", 1.0}}},
      {"a scalar", json("off")},
      {"another large object", entries("n", big, 2)},
      {"an empty object", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "suite.json";
    json expect{{"counts", entries("c", big, 1)}, {"other", entries("o", big, 1)}, {"x", 1.0}};
    auto store = mustOpen(path, manual());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", expect));
    ASSERT_TRUE(store->PatchRuntimeSettings("k", "counts", json{{"c0", 7}}, {"c1"}, json{{"other", c.other}, {"x", 2}}));
    expect["counts"]["c0"] = 7.0;
    expect["counts"].erase("c1");
    expect["other"] = c.other;
    expect["x"] = 2.0;
    EXPECT_EQ(store->Settings("k"), expect);
    // What a crash leaves: the patch is in the journal only.
    const fs::path crashed = dir.path() / "crashed";
    fs::create_directories(crashed);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_regular_file()) fs::copy_file(e.path(), crashed / e.path().filename());
    }
    auto replayed = mustOpen(crashed / "suite.json", manual());
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->Settings("k"), expect);
    // The file, and a start from it.
    EXPECT_EQ(fileJSON(path)["settings"]["k"], expect);
    ASSERT_TRUE(store->Close());
    store.reset();
    store = mustOpen(path, manual());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Settings("k"), expect);
  }
}

}  // namespace
}  // namespace datastore
