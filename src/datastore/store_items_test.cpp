// Settings, collections and the audit log.
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "datastore/values.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Runs the general read and write operations against the store and clock that StoreFixture
// provides. Time moves only when a test or add() advances the clock, so exact times can be
// compared.
class StoreItemsTest : public StoreFixture {
 protected:
  // Creates a row, the clock one second later each time.
  Item add(const std::string& collection, json values) {
    // Advancing before the insert gives rows made by consecutive calls different times, which
    // makes the order of Items predictable.
    clock_->Advance(std::chrono::seconds(1));
    auto row = store_->UpsertItem(collection, "", values);
    EXPECT_TRUE(row) << row.error().message();
    // A failed insert is reported above but doesn't stop the test; the empty Item avoids reading a
    // missing result.
    return row ? *row : Item{};
  }

  // Reduces rows to their ids, so that order and membership can be compared in one step.
  std::vector<std::string> ids(const std::vector<Item>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(StoreItemsTest, SettingsAreDeepCopiesAndReplacedWhole) {
  EXPECT_EQ(store_->Settings("missing"), json::object());
  // Written with blanks around the name and read back without them, since the writer trims the
  // key.
  ASSERT_TRUE(store_->UpdateSettings(" mod ", json{{"a", 1}, {"b", 2}}));
  json got = store_->Settings("mod");
  got["a"] = 99;
  // Changing the returned object must not reach the store, so the stored value is still 1.
  EXPECT_EQ(store_->Settings("mod")["a"], 1);

  ASSERT_TRUE(store_->UpdateSettings("mod", json{{"a", 1}}));
  // The second write left out b, so b must be gone: the document is replaced, not merged.
  EXPECT_FALSE(store_->Settings("mod").contains("b"));
  auto logs = store_->Logs(10);
  // One entry for each UpdateSettings call. The newest stands first, and its detail counts the
  // single field of the second document.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].action, "更新配置");
  EXPECT_EQ(logs[0].module, "mod");
  EXPECT_EQ(*logs[0].detail, (json{{"fields", 1}}));

  ASSERT_TRUE(store_->UpdateRuntimeSettings("mod", json{{"c", 3}}));
  EXPECT_EQ(store_->Settings("mod"), (json{{"c", 3}}));
  EXPECT_EQ(store_->Logs(10).size(), 2u);  // no audit entry
}

TEST_F(StoreItemsTest, BlankNamesAreRefused) {
  // Taken first so that the end of the test can show that none of the refused calls saved
  // anything.
  const uint64_t rev = store_->Revision();
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // The name is a blank followed by the ideographic space U+3000, so trimming has to handle more
  // than ASCII blanks.
  EXPECT_EQ(msg(store_->UpdateSettings(" \u3000", json::object())), "module 不能为空");
  EXPECT_EQ(msg(store_->UpdateRuntimeSettings("", json::object())), "key 不能为空");
  EXPECT_EQ(msg(store_->DeleteSettings("  ")), "prefix 不能为空");
  EXPECT_EQ(msg(store_->DeleteSettingsExact("\t")), "key 不能为空");
  EXPECT_EQ(msg(store_->ClaimLegacyRuntimeSettings("a", " ")), "旧配置键和账号配置键无效");
  // Both names trim to "a". Equal keys are refused, because moving a document onto itself would
  // end with erasing it.
  EXPECT_EQ(msg(store_->ClaimLegacyRuntimeSettings(" a", "a ")), "旧配置键和账号配置键无效");
  EXPECT_EQ(msg(store_->UpsertItem(" ", "", json::object())), "module 不能为空");
  // A blank collection name is an invalid argument, while an unknown id is a missing row. The two
  // cases carry different messages.
  EXPECT_EQ(msg(store_->UpsertItem("x", "nope", json::object())), "记录不存在");
  EXPECT_EQ(msg(store_->DeleteItem("x", "nope")), "记录不存在");
  EXPECT_EQ(msg(store_->UpdateItems("x", nullptr)), "module 和 mutate 不能为空");
  EXPECT_EQ(msg(store_->UpdateItems(" ", [](json&) { return true; })), "module 和 mutate 不能为空");
  EXPECT_EQ(msg(store_->DeleteItems("x", nullptr)), "module 和 match 不能为空");
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_TRUE(store_->Items("x").empty());
}

TEST_F(StoreItemsTest, NonFiniteNumbersAreRefused) {
  ASSERT_TRUE(store_->UpdateSettings("m", json{{"a", 1}}));
  const uint64_t rev = store_->Revision();
  EXPECT_FALSE(store_->UpdateSettings("m", json{{"a", std::nan("")}}));
  // The bad number sits one level down, so the check has to walk into nested objects.
  EXPECT_FALSE(store_->UpsertItem("x", "", json{{"n", {{"deep", INFINITY}}}}));
  add("x", json{{"n", 1}});
  // mutate receives a valid copy and spoils it. The result is checked again before it is stored,
  // so the whole batch fails.
  EXPECT_FALSE(store_->UpdateItems("x", [](json& v) {
    v["n"] = NAN;
    return true;
  }));
  // The one step forward comes from the successful add; the three refused writes left no trace.
  EXPECT_EQ(store_->Revision(), rev + 1);
  EXPECT_EQ(store_->Settings("m")["a"], 1);
  EXPECT_EQ(store_->Items("x")[0].Values()["n"], 1);
}

TEST_F(StoreItemsTest, DeleteSettingsByPrefixAndExact) {
  // The keys sit around the boundaries of the prefix: equal to it, longer than it, different in
  // its last character, shorter than it, and unrelated.
  for (const char* k : {"inactive-cleanup/", "inactive-cleanup/1/2", "inactive-cleanup-x", "inactive", "zzz"}) {
    ASSERT_TRUE(store_->UpdateRuntimeSettings(k, json::object()));
  }
  auto n = store_->DeleteSettings(" inactive-cleanup/ ");
  ASSERT_TRUE(n);
  // Only "inactive-cleanup/" and "inactive-cleanup/1/2" start with the prefix, so 3 of the 5
  // documents remain.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store_->Counts().settings, 3);
  // The audit detail holds the trimmed prefix, not the text as passed in.
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"prefix", "inactive-cleanup/"}, {"count", 2}}));

  const uint64_t rev = store_->Revision();
  EXPECT_EQ(*store_->DeleteSettings("nothing"), 0);
  EXPECT_EQ(*store_->DeleteSettingsExact("nothing"), 0);
  // Deletions that find nothing return 0 and leave the revision alone.
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(*store_->DeleteSettingsExact(" zzz "), 1);
  EXPECT_EQ(store_->Logs(1)[0].action, "删除配置");
  EXPECT_EQ(store_->Logs(1)[0].module, "zzz");
  EXPECT_EQ(store_->Revision(), rev + 1);
}

TEST_F(StoreItemsTest, ClaimLegacyRuntimeSettings) {
  // With no legacy document there is nothing to move, which is a plain false and not an error.
  EXPECT_EQ(*store_->ClaimLegacyRuntimeSettings("old", "new"), false);
  ASSERT_TRUE(store_->UpdateRuntimeSettings("old", json{{"v", 1}}));
  EXPECT_EQ(*store_->ClaimLegacyRuntimeSettings("old", "new"), true);
  EXPECT_EQ(store_->Settings("new"), (json{{"v", 1}}));
  EXPECT_EQ(store_->Counts().settings, 1);

  // An existing scoped document wins; the legacy one goes all the same.
  ASSERT_TRUE(store_->UpdateRuntimeSettings("old", json{{"v", 2}}));
  // The result is still true because the legacy key was removed, although its value 2 was not
  // taken over.
  EXPECT_EQ(*store_->ClaimLegacyRuntimeSettings("old", "new"), true);
  EXPECT_EQ(store_->Settings("new"), (json{{"v", 1}}));
  EXPECT_EQ(store_->Counts().settings, 1);
  auto log = store_->Logs(1)[0];
  EXPECT_EQ(log.action, "迁移旧运行配置");
  EXPECT_EQ(*log.detail, (json{{"legacy_key", "old"}, {"scoped_key", "new"}}));
}

TEST_F(StoreItemsTest, ItemsOrder) {
  EXPECT_TRUE(store_->Items("none").empty());
  // Menus, oldest first: sort 2, none, number 1, text "1", none.
  Item m2 = add("menu-management", json{{"sort", 2}});
  Item none1 = add("menu-management", json::object());
  Item num1 = add("menu-management", json{{"sort", 1}});
  Item text1 = add("menu-management", json{{"sort", "1"}});
  Item none2 = add("menu-management", json{{"sort", "x"}});
  // num1 and text1 both have sort 1, so the older num1 comes first. The text "x" is no number, so
  // none2 stands with none1 at the end, again oldest first.
  EXPECT_EQ(ids(store_->Items("menu-management")),
            (std::vector<std::string>{num1.id, text1.id, m2.id, none1.id, none2.id}));

  // Others: newest first; equal times keep stored order.
  Item a = add("x", json::object());
  Item b = add("x", json::object());
  clock_->Advance(std::chrono::seconds(-1));  // c and d share b's time
  Item c = add("x", json::object());
  Item d = add("x", json::object());
  EXPECT_EQ(c.created_at, b.created_at);
  // Counting from the time before a, the rows lie at 1, 2, 2 and 3 seconds: stepping back one
  // second makes the next add land on b's time. So d is newest, b and c tie and keep their stored
  // order, and a comes last.
  EXPECT_EQ(ids(store_->Items("x")), (std::vector<std::string>{d.id, b.id, c.id, a.id}));
  (void)none2;
}

TEST_F(StoreItemsTest, UpsertCreatesAndEdits) {
  Item row = add("x", json{{"source", "legacy-global-command"}, {"source_key", "k"}, {"v", 1}});
  EXPECT_EQ(row.id.size(), 24u);
  EXPECT_EQ(row.module, "x");
  // A new row gets one moment for both times, so they are equal until the first edit.
  EXPECT_EQ(row.created_at, row.updated_at);
  auto log = store_->Logs(1)[0];
  EXPECT_EQ(log.action, "新增记录");
  EXPECT_EQ(*log.detail, (json{{"id", row.id}}));

  clock_->Advance(std::chrono::seconds(5));
  // The collection name is padded to show that UpsertItem trims it and finds the same row.
  auto edited = store_->UpsertItem(" x ", row.id, json{{"v", 2}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->id, row.id);
  EXPECT_EQ(edited->created_at, row.created_at);
  EXPECT_EQ(edited->updated_at - row.updated_at, std::chrono::seconds(5));
  // The edit sent only v. The two source fields were carried over from the stored row, and
  // everything else was replaced.
  EXPECT_EQ(edited->Values(), (json{{"source", "legacy-global-command"}, {"source_key", "k"}, {"v", 2}}));
  EXPECT_EQ(store_->Logs(1)[0].action, "编辑记录");
  // The row read before the edit keeps its own values.
  EXPECT_EQ(row.Values()["v"], 1);
  EXPECT_EQ(store_->Items("x").size(), 1u);
}

TEST_F(StoreItemsTest, GoodsRows) {
  auto goods = [&](json v) { return add("points-store", std::move(v)); };
  Item first = goods(json{{"name", "a"}});
  // The first row finds no number in use and gets 1. A row without cards still gets an empty list
  // and a count of 0.
  EXPECT_EQ(first.Values()["display_id"], 1);
  EXPECT_EQ(first.Values()["cards"], json::array());
  EXPECT_EQ(first.Values()["card_count"], 0);

  goods(json{{"display_id", 2}});
  goods(json{{"display_id", "4"}});
  goods(json{{"display_id", -3}});
  Item next = goods(json{{"cards", "c1, c2 c3"}});
  // 1 and 2 are taken and -3 is ignored, so the lowest free number is 3, whether or not the text
  // "4" counts as taken.
  EXPECT_EQ(next.Values()["display_id"], 3);
  // Comma and blank both separate cards in a text, and the stored form is a list.
  EXPECT_EQ(next.Values()["cards"], (json{"c1", "c2", "c3"}));
  EXPECT_EQ(next.Values()["card_count"], 3);

  // An edit without cards and the other carried fields keeps them.
  auto edited = store_->UpsertItem("points-store", next.id, json{{"name", "renamed"}});
  ASSERT_TRUE(edited);
  // The edit sent only a name, so the stored list was carried over and the count worked out from
  // it again.
  EXPECT_EQ(edited->Values()["cards"], (json{"c1", "c2", "c3"}));
  EXPECT_EQ(edited->Values()["card_count"], 3);
  EXPECT_EQ(edited->Values()["display_id"], 3);
  EXPECT_TRUE(edited->Values()["self_id"].is_null());  // carried as null when the row lacked it
}

TEST_F(StoreItemsTest, MenuCustomizedRule) {
  // The source value makes this row subject to the customized rule. The row after it has no source
  // and serves as the counterexample.
  Item def = add("menu-management", json{{"source", "legacy-global-menu"}, {"source_key", "k"}, {"response", "r"}});
  Item own = add("menu-management", json{{"response", "r"}});

  // Without defaults: a response protects the row, no response carries the flag.
  auto r = store_->UpsertItem("menu-management", def.id, json{{"response", "mine"}});
  EXPECT_EQ(r->Values()["customized"], true);
  r = store_->UpsertItem("menu-management", def.id, json{{"sort", 1}});
  // This edit has no response, so the flag set by the previous edit is copied from the stored
  // values.
  EXPECT_EQ(r->Values()["customized"], true);
  r = store_->UpsertItem("menu-management", own.id, json{{"response", "x"}});
  EXPECT_FALSE(r->Values().contains("customized"));  // not a default row

  // Once a rule is set it takes the place of the fallback. It gets the stored values and may
  // change the new ones in place.
  store_->SetMenuCustomizedRule([](const json& stored, json& next) {
    // source_key still reads "k" after two edits that didn't send it, because UpsertItem carries
    // it along.
    EXPECT_EQ(stored["source_key"], "k");
    if (next.value("response", "") == "r") next.erase("customized");
  });
  r = store_->UpsertItem("menu-management", def.id, json{{"response", "r"}, {"customized", true}});
  // The caller sent customized as true, but the rule runs after the caller's values are taken and
  // so has the last word.
  EXPECT_FALSE(r->Values().contains("customized"));
}

TEST_F(StoreItemsTest, DeleteItem) {
  Item a = add("x", json::object());
  Item b = add("x", json::object());
  Item c = add("x", json::object());
  ASSERT_TRUE(store_->DeleteItem("x", b.id));
  // Removing the middle row leaves its neighbours alone, and they are listed newest first.
  EXPECT_EQ(ids(store_->Items("x")), (std::vector<std::string>{c.id, a.id}));
  auto log = store_->Logs(1)[0];
  EXPECT_EQ(log.action, "删除记录");
  EXPECT_EQ(*log.detail, (json{{"id", b.id}}));
  EXPECT_FALSE(store_->DeleteItem(" x", a.id));  // the name is used as given
}

TEST_F(StoreItemsTest, BulkOperationsThatChangeNothingDoNotSave) {
  add("x", json{{"n", 1}});
  add("x", json{{"n", 2}});
  const uint64_t rev = store_->Revision();
  // 500 is the largest limit Logs accepts, which makes this the full number of entries for so
  // short a log.
  const size_t logs = store_->Logs(500).size();
  EXPECT_EQ(*store_->DeleteItems("x", [](const Item&) { return false; }), 0);
  EXPECT_EQ(*store_->UpdateItems("x", [](json& v) {
    v["n"] = 100;  // changed, but not reported
    return false;
  }),
            0);
  // In an absent collection mutate has no row to run on, so its true is never returned and the
  // result is 0.
  EXPECT_EQ(*store_->UpdateItems("missing", [](json&) { return true; }), 0);
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(store_->Logs(500).size(), logs);
  // The unreported change was made on a copy that the store dropped.
  for (const auto& r : store_->Items("x")) EXPECT_NE(r.Values()["n"], 100);
}

TEST_F(StoreItemsTest, BulkUpdateAndDelete) {
  Item a = add("x", json{{"n", 1}});
  Item b = add("x", json{{"n", 2}});
  Item c = add("x", json{{"n", 3}});
  clock_->Advance(std::chrono::seconds(10));
  auto n = store_->UpdateItems("x", [](json& v) {
    if (v["n"] == 2) return false;
    v["n"] = v["n"].get<double>() * 10;
    return true;
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto after = store_->Item("x", a.id);
  // 1 times 10 as a double gives 10.0, which compares equal to the integer 10.
  EXPECT_EQ(after->Values()["n"], 10);
  // a was created 2 seconds before c, and the clock then moved on by 10, which makes 12.
  EXPECT_EQ(after->updated_at - a.updated_at, std::chrono::seconds(12));
  // mutate returned false for b, so its time must not move with the rest of the batch.
  EXPECT_EQ(store_->Item("x", b.id)->updated_at, b.updated_at);
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"count", 2}}));

  // The matcher selects the rows to delete, so everything except c goes.
  auto d = store_->DeleteItems(" x ", [&](const Item& row) { return row.id != c.id; });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 2);
  EXPECT_EQ(ids(store_->Items("x")), (std::vector<std::string>{c.id}));
  EXPECT_EQ(store_->Logs(1)[0].action, "批量删除记录");
}

TEST_F(StoreItemsTest, BatchEditBehindAPrecondition) {
  Item a = add("x", json{{"n", 1}});
  add("y", json{{"taken", 5}});
  // The check reads any collection as committed; its error abandons the edit.
  const uint64_t rev = store_->Revision();
  auto refused = store_->UpdateItemsIf(
      "x",
      [](const CommittedRows& rows) -> base::Status {
        for (const auto& row : rows("y")) {
          // The collection being edited is "x", but the check looks at "y". value() supplies 0 for
          // a row without the field.
          if (row.Values().value("taken", 0) == 5) return base::Fail("已被占用");
        }
        return base::Ok();
      },
      [](json& v) {
        v["n"] = 5;
        return true;
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "已被占用");
  EXPECT_EQ(store_->Revision(), rev);
  auto done = store_->UpdateItemsIf(
      "x", [](const CommittedRows& rows) { return rows("y").size() == 1 ? base::Ok() : base::Status(base::Fail("?")); },
      [](json& v) {
        v["n"] = 6;
        return true;
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1);
  // The check accepted this time, since "y" holds exactly one row, so the edit went through.
  EXPECT_EQ(store_->Item("x", a.id)->Values()["n"], 6);
}

TEST_F(StoreItemsTest, ReplaceItemsRewritesACollectionInOneSave) {
  Item first = add("x", json{{"n", 1}});
  Item second = add("x", json{{"n", 2}});
  const uint64_t rev = store_->Revision();
  using Answer = base::Result<std::optional<ItemsReplacement>>;

  // "No change": nothing saved; the rewrite saw the rows in stored order.
  std::vector<std::string> seen;
  // This rewrite answers "no change" and is used only to look at the rows it is handed.
  ASSERT_TRUE(store_->ReplaceItems(" x ", [&](const std::vector<Item>& rows, base::SystemTime, const RowIdSource&) {
    seen = ids(rows);
    return Answer(std::nullopt);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{first.id, second.id}));
  // An error abandons the rewrite and comes back as it is.
  auto refused = store_->ReplaceItems("x", [](const std::vector<Item>&, base::SystemTime, const RowIdSource&) {
    return Answer(base::Fail("不允许", base::ErrorKind::AlreadyExists));
  });
  ASSERT_FALSE(refused);
  // The error kind has to survive as well as the message, so that callers can tell the reasons
  // apart.
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::AlreadyExists));
  EXPECT_EQ(store_->Revision(), rev);

  // Drop the first row, add one with a drawn id at the store's time, and
  // record it with two audit entries: one save.
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_->ReplaceItems(
      "x", [](const std::vector<Item>& rows, base::SystemTime now, const RowIdSource& new_id) -> Answer {
        // The id source can fail, so its result is tested before use and its error becomes the
        // answer of the rewrite.
        auto id = new_id();
        if (!id) return base::Fail(id.error());
        Item fresh;
        fresh.id = *id;
        fresh.module = "x";
        fresh.values = std::make_shared<const json>(json{{"n", 3}});
        fresh.created_at = fresh.updated_at = now;
        // The first list is the complete new content of the collection: rows[1] is kept, and
        // rows[0] is dropped by leaving it out. The audit entries follow in the second list.
        ItemsReplacement out{{rows[1], fresh}, {}};
        out.logs.emplace_back("清理", nullptr);
        out.logs.emplace_back("补齐", std::make_shared<const json>(json{{"added", 1}}));
        return out;
      }));
  // A dropped row, a new row and two audit entries together move the revision by one step.
  EXPECT_EQ(store_->Revision(), rev + 1);
  auto rows = store_->Items("x");  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, second.id);
  EXPECT_EQ(rows[0].Values()["n"], 3);
  EXPECT_EQ(rows[0].id.size(), 24u);
  // The time handed to the rewrite is the store's clock, which hasn't moved since, so the two are
  // equal.
  EXPECT_EQ(rows[0].created_at, clock_->Now());
  auto logs = store_->Logs(2);
  // Entries are appended in the order of the list and read newest first, so the first one is at
  // position 1.
  EXPECT_EQ(logs[1].action, "清理");
  EXPECT_EQ(logs[0].action, "补齐");
  EXPECT_EQ(logs[0].module, "x");
  EXPECT_EQ(*logs[0].detail, (json{{"added", 1}}));

  auto msg = [](const base::Status& st) { return st ? std::string("ok") : st.error().message(); };
  EXPECT_EQ(msg(store_->ReplaceItems(" ", [](const std::vector<Item>&, base::SystemTime, const RowIdSource&) {
              return Answer(std::nullopt);
            })),
            "module 和 rewrite 不能为空");
  EXPECT_EQ(msg(store_->ReplaceItems("x", nullptr)), "module 和 rewrite 不能为空");
}

TEST_F(StoreItemsTest, LogsLimitAndCap) {
  for (int i = 0; i < 3; ++i) {
    // The first call passes a null detail, the others an object, so that both forms can be checked
    // below.
    ASSERT_TRUE(store_->AppendOperationLog("a" + std::to_string(i), "m", i == 0 ? json() : json{{"i", i}}));
  }
  auto logs = store_->Logs(2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].action, "a2");  // newest first
  // A limit of 0 falls back to 100, which covers all three entries.
  EXPECT_EQ(store_->Logs(0).size(), 3u);
  // The last of the three is the oldest, written with the null detail, and it reads back as an
  // empty object.
  EXPECT_EQ(*store_->Logs(3).back().detail, json::object());
  // The log in the file runs oldest first, so position 0 is the same entry; its empty detail is
  // left out there.
  EXPECT_FALSE(fileJSON(dir_.path() / "suite.json")["logs"][0].contains("detail"));
}

TEST(StoreLogsTest, KeepTheNewest2000) {
  TempDir dir;
  const fs::path path = dir.path() / "suite.json";
  json logs = json::array();
  // The file starts one entry below the limit, so the first append fills it and the second has to
  // push one out. Each module name is the entry's number, which shows later what was dropped.
  for (int i = 0; i < 1999; ++i) {
    logs.push_back(
        {{"id", ""}, {"action", "a"}, {"module", std::to_string(i)}, {"created_at", "2026-01-01T00:00:00Z"}});
  }
  writeText(path, json{{"logs", logs}}.dump());
  auto store = mustOpen(path);
  ASSERT_TRUE(store->AppendOperationLog("a", "1999", json()));
  EXPECT_EQ(store->Counts().logs, 2000);
  ASSERT_TRUE(store->AppendOperationLog("a", "2000", json()));
  EXPECT_EQ(store->Counts().logs, 2000);
  // Values below 1 and above 500 all give the default of 100 entries instead of the nearest bound.
  for (int limit : {0, -3, 501}) EXPECT_EQ(store->Logs(limit).size(), 100u) << limit;
  auto all = store->Logs(500);
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().module, "2000");
  // Module "0" was the oldest and has gone, while the newest is "2000". That leaves the entries 1
  // to 2000 in the file.
  EXPECT_EQ(fileJSON(path)["logs"][0]["module"], "1");
}

TEST_F(StoreItemsTest, CountsAndRevision) {
  ASSERT_TRUE(store_->UpdateSettings("s", json::object()));
  add("x", json::object());
  add("y", json::object());
  StoreCounts c = store_->Counts();
  EXPECT_EQ(c.settings, 1);
  EXPECT_EQ(c.items, 2);
  // One entry from UpdateSettings and one from each of the two inserts.
  EXPECT_EQ(c.logs, 3);
}

// The whole document as the public reads show it.
json snapshot(Store& s, std::initializer_list<const char*> collections, std::initializer_list<const char*> keys) {
  json out;
  for (const char* c : collections) {
    // A collection without rows adds no member at all, so one that appears by mistake changes the
    // result.
    for (const auto& r : s.Items(c)) {
      out["items"][c].push_back(
          {r.id, r.module, r.Values(), formatStoreTime(r.created_at), formatStoreTime(r.updated_at)});
    }
  }
  for (const char* k : keys) out["settings"][k] = s.Settings(k);
  for (const auto& e : s.Logs(500)) {
    // A missing detail is written as null, which keeps it apart from an empty object.
    out["logs"].push_back({e.id, e.action, e.module, e.detail ? *e.detail : json()});
  }
  auto c = s.Counts();
  out["counts"] = {c.settings, c.items, c.logs};
  // Counts and revision are included so that a change outside the listed names shows up as well.
  out["revision"] = s.Revision();
  return out;
}

// An update function that sets "n" to n.
ValueUpdate setN(int n) {
  // n is captured by value because the returned function outlives this call. It starts from a copy
  // of the current document, so the other members stay.
  return [n](const json& current) -> base::Result<std::optional<json>> {
    json next = current;
    next["n"] = n;
    return std::optional<json>(std::move(next));
  };
}

TEST_F(StoreItemsTest, AtomicUpdatesOfOneRowAndOneSettingsDocument) {
  // The source field is there to show that UpdateItem, unlike UpsertItem, doesn't carry it over.
  Item row = add("x", json{{"n", 1}, {"source", "s"}});
  add("x", json{{"n", 2}});
  ASSERT_TRUE(store_->UpdateSettings("doc", json{{"n", 1}, {"keep", true}}));
  clock_->Advance(std::chrono::seconds(5));

  // The function sees the committed value and its answer replaces it whole.
  json seen;
  auto updated = store_->UpdateItem(" x ", row.id, [&](const json& current) -> base::Result<std::optional<json>> {
    seen = current;
    return std::optional<json>(json{{"n", current["n"].get<double>() + 10}});
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(seen, (json{{"n", 1}, {"source", "s"}}));
  EXPECT_EQ(updated->Values(), (json{{"n", 11}}));  // nothing carried over
  EXPECT_EQ(updated->id, row.id);
  EXPECT_EQ(updated->created_at, row.created_at);
  EXPECT_EQ(updated->updated_at, clock_->Now());
  EXPECT_EQ(store_->Item("x", row.id)->Values(), (json{{"n", 11}}));
  EXPECT_EQ(store_->Logs(1)[0].action, "编辑记录");
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"id", row.id}}));

  auto doc = store_->UpdateSettingsWith(" doc ", setN(5));
  ASSERT_TRUE(doc);
  // setN copied the document before setting n, which is why keep is still there.
  EXPECT_EQ(*doc, (json{{"n", 5}, {"keep", true}}));
  EXPECT_EQ(store_->Settings("doc"), *doc);
  EXPECT_EQ(store_->Logs(1)[0].action, "更新配置");
  EXPECT_EQ(*store_->Logs(1)[0].detail, (json{{"fields", 2}}));
  // An absent document reads as an empty object; kSilent writes no entry.
  const size_t entries = store_->Logs(500).size();
  auto fresh = store_->UpdateSettingsWith("new-doc", [](const json& current) -> base::Result<std::optional<json>> {
    // An absent document must arrive as an empty object; anything else makes the function fail,
    // and the test with it.
    if (current != json::object()) return base::Fail("not empty");
    return std::optional<json>(json{{"a", "b"}});
  }, SettingsAudit::kSilent);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(store_->Settings("new-doc"), (json{{"a", "b"}}));
  EXPECT_EQ(store_->Logs(500).size(), entries);
  EXPECT_EQ(fileJSON(dir_.path() / "suite.json")["settings"]["new-doc"], (json{{"a", "b"}}));

  // "No change" and errors save nothing.
  const uint64_t rev = store_->Revision();
  auto none = [](const json&) -> base::Result<std::optional<json>> { return std::optional<json>(); };
  auto refuse = [](const json&) -> base::Result<std::optional<json>> {
    return base::Fail("不允许", base::ErrorKind::AlreadyExists);
  };
  auto same = store_->UpdateItem("x", row.id, none);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Values(), (json{{"n", 11}}));
  EXPECT_EQ(*store_->UpdateSettingsWith("doc", none), (json{{"n", 5}, {"keep", true}}));
  // The answer for an absent key is an empty object, and asking must not create the key. The
  // revision check below covers that.
  EXPECT_EQ(*store_->UpdateSettingsWith("absent", none), json::object());
  auto refused = store_->UpdateItem("x", row.id, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "不允许");
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::AlreadyExists));
  EXPECT_EQ(store_->UpdateSettingsWith("doc", refuse).error().message(), "不允许");
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(store_->UpdateItem("x", "nope", setN(1))), "记录不存在");
  // The id exists in "x" but not in "missing": ids are looked up within the named collection.
  EXPECT_EQ(msg(store_->UpdateItem("missing", row.id, setN(1))), "记录不存在");
  EXPECT_EQ(msg(store_->UpdateItem(" ", row.id, setN(1))), "module 不能为空");
  EXPECT_EQ(msg(store_->UpdateSettingsWith(" ", setN(1))), "key 不能为空");
  auto answer = [](json v) {
    return [v](const json&) -> base::Result<std::optional<json>> { return std::optional<json>(v); };
  };
  // Values must be an object, so an array as the answer is refused and the row keeps its values.
  EXPECT_FALSE(store_->UpdateItem("x", row.id, answer(json::array())));
  EXPECT_FALSE(store_->UpdateSettingsWith("doc", answer(json{{"bad", std::nan("")}})));
  // Covers every call since the revision was read: answers of "no change", errors from the
  // function, bad names and bad values.
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(store_->Settings("doc"), (json{{"n", 5}, {"keep", true}}));
  EXPECT_FALSE(store_->Settings("absent").contains("n"));
}

TEST_F(StoreItemsTest, FailedSaveLeavesTheDocumentAsItWas) {
  ASSERT_TRUE(store_->UpdateSettings("a", json{{"v", 1}}));
  ASSERT_TRUE(store_->UpdateRuntimeSettings("legacy", json{{"v", 2}}));
  ASSERT_TRUE(store_->UpdateRuntimeSettings("p/1", json::object()));
  Item x1 = add("x", json{{"n", 1}});
  add("x", json{{"n", 2}});
  Item menu = add("menu-management", json{{"source", "legacy-global-menu"}, {"response", "r"}});
  Item goods = add("points-store", json{{"cards", "a b"}});
  // "new" and "command-customization" don't exist yet. Listing them lets the comparison notice a
  // collection left behind by a failed save. The braces deduce std::initializer_list<const char*>,
  // which is what snapshot() takes.
  const auto collections = {"x", "menu-management", "points-store", "new", "command-customization"};
  const auto keys = {"a", "legacy", "scoped", "p/1", "fresh"};

  // Each operation must have something to change. One that finds nothing returns success without
  // trying to save, and the expectation of failure below would not hold. That is why the setup
  // creates "p/1", the legacy document and rows in three collections.
  const std::pair<const char*, std::function<bool()>> ops[] = {
      {"UpdateSettings",
       [&] {
         return bool(store_->UpdateSettings("a", json{{"v", 9}}));
       }},
      {"UpdateSettings new",
       [&] {
         return bool(store_->UpdateSettings("fresh", json{{"v", 9}}));
       }},
      {"UpdateRuntimeSettings", [&] { return bool(store_->UpdateRuntimeSettings("a", json::object())); }},
      {"DeleteSettings", [&] { return bool(store_->DeleteSettings("p/")); }},
      {"DeleteSettingsExact", [&] { return bool(store_->DeleteSettingsExact("a")); }},
      {"ClaimLegacyRuntimeSettings", [&] { return bool(store_->ClaimLegacyRuntimeSettings("legacy", "scoped")); }},
      {"UpsertItem create", [&] { return bool(store_->UpsertItem("x", "", json::object())); }},
      {"UpsertItem new collection", [&] { return bool(store_->UpsertItem("new", "", json::object())); }},
      {"UpsertItem edit",
       [&] {
         return bool(store_->UpsertItem("x", x1.id, json{{"n", 5}}));
       }},
      {"UpsertItem menu",
       [&] {
         return bool(store_->UpsertItem("menu-management", menu.id, json{{"response", "z"}}));
       }},
      {"UpsertItem goods",
       [&] {
         return bool(store_->UpsertItem("points-store", goods.id, json{{"cards", "q"}}));
       }},
      {"DeleteItem", [&] { return bool(store_->DeleteItem("x", x1.id)); }},
      {"UpdateItems",
       [&] {
         return bool(store_->UpdateItems("x", [](json& v) {
           v["n"] = 0;
           return true;
         }));
       }},
      {"DeleteItems", [&] { return bool(store_->DeleteItems("x", [](const Item&) { return true; })); }},
      {"AppendOperationLog",
       [&] {
         return bool(store_->AppendOperationLog("act", "m", json{{"k", 1}}));
       }},
      {"UpdateItem", [&] { return bool(store_->UpdateItem("x", x1.id, setN(7))); }},
      {"UpdateSettingsWith", [&] { return bool(store_->UpdateSettingsWith("a", setN(7))); }},
      {"UpdateSettingsWith new", [&] { return bool(store_->UpdateSettingsWith("fresh", setN(7))); }},
      {"UpdateItemsIf",
       [&] {
         return bool(store_->UpdateItemsIf("x", [](const CommittedRows&) { return base::Ok(); },
                                           [](json& v) { v["n"] = 0; return true; }));
       }},
      {"ReplaceItems",
       [&] {
         return bool(store_->ReplaceItems(
             "command-customization",
             [](const std::vector<Item>&, base::SystemTime, const RowIdSource&)
                 -> base::Result<std::optional<ItemsReplacement>> {
               // No rows are given for an empty collection, so the audit entry is the only change,
               // and it still needs a save.
               ItemsReplacement out;
               out.logs.emplace_back("批量删除记录", nullptr);
               return out;
             }));
       }},
  };
  const json before = snapshot(*store_, collections, keys);
  // The file is compared as text at the end, so any rewrite that alters a byte is noticed.
  const std::string file_before = readText(dir_.path() / "suite.json");
  for (const auto& [name, op] : ops) {
    *fail_ = true;
    // Because each operation fails, the next one starts from the same state, and a single "before"
    // serves for all of them.
    EXPECT_FALSE(op()) << name;
    *fail_ = false;
    EXPECT_EQ(snapshot(*store_, collections, keys), before) << name;
  }
  EXPECT_EQ(readText(dir_.path() / "suite.json"), file_before);
}

#ifndef NDEBUG
TEST_F(StoreItemsTest, CallingTheStoreFromACallbackIsCaught) {
  // One row is needed, since the matcher isn't called for an empty collection. The death test runs
  // the statement in a child process, so this store goes on unharmed.
  add("x", json::object());
  EXPECT_DEATH((void)store_->DeleteItems("x", [&](const Item&) { return store_->Items("x").empty(); }),
               "inside a store callback");
}
#endif

}  // namespace
}  // namespace datastore
