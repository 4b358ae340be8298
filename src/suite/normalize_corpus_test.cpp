// Small data files as earlier releases wrote them, one per migration family
// (tests/fixtures/suite/<family>.json), each opened through Store::Open with
// the start-up normalisation. <family>.expected.json lists what the saved
// file must hold afterwards:
//   "settings": key -> the whole document under that key
//   "settings_absent": keys that must be gone
//   "items": collection -> rows; each given row member must be equal, and
//            the collection must have exactly that many rows; a row with
//            "subset": true only needs the objects given inside its values
//   "items_absent": collections that must be gone
//   "logs": entries, compared member by member like rows
//   "migrations": the whole object
// Opening the result again must change nothing: no save, same bytes.
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/testing_store.h"
#include "suite/normalize.h"

namespace suite {

using datastore::StoreOptions;

namespace {

using namespace datastore::testing;
using nlohmann::json;

// The fixtures sit in the source tree; tests run in the build directory,
// which lies inside it.
fs::path fixtureDir() {
  for (fs::path start : {fs::current_path(), fs::absolute(fs::path(__FILE__)).parent_path()}) {
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
      fs::path candidate = p / "tests" / "fixtures" / "suite";
      if (fs::is_directory(candidate)) return candidate;
      if (p == p.parent_path()) break;
    }
  }
  return {};
}

// Every member given in want, recursively through objects, holds in got.
void expectSubset(const json& want, const json& got, const std::string& where) {
  if (!want.is_object()) {
    EXPECT_EQ(got, want) << where;
    return;
  }
  ASSERT_TRUE(got.is_object()) << where << ": " << got;
  for (const auto& [key, value] : want.items()) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << where << "." << key << " is missing";
      continue;
    }
    expectSubset(value, *it, where + "." + key);
  }
}

void expectMembers(const json& want, const json& got, const std::string& where) {
  ASSERT_TRUE(got.is_object()) << where << ": " << got;
  const bool subset = want.value("subset", false);
  for (const auto& [key, value] : want.items()) {
    if (key == "subset") continue;
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << where << "." << key << " is missing";
      continue;
    }
    if (subset && key == "values") {
      expectSubset(value, *it, where + ".values");
    } else {
      EXPECT_EQ(*it, value) << where << "." << key;
    }
  }
}

void expectRows(const json& want, const json& got, const std::string& where) {
  ASSERT_TRUE(got.is_array()) << where << ": " << got;
  ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump(2);
  for (size_t i = 0; i < want.size(); ++i) expectMembers(want[i], got[i], where + "[" + std::to_string(i) + "]");
}

void expectDocument(const json& want, const json& file) {
  const json& settings = file.at("settings");
  if (auto it = want.find("settings"); it != want.end()) {
    for (const auto& [key, doc] : it->items()) {
      auto got = settings.find(key);
      if (got == settings.end()) {
        ADD_FAILURE() << "settings." << key << " is missing";
        continue;
      }
      EXPECT_EQ(*got, doc) << "settings." << key << " is\n" << got->dump(2);
    }
  }
  for (const auto& key : want.value("settings_absent", json::array())) {
    EXPECT_FALSE(settings.contains(key.get<std::string>())) << "settings." << key;
  }
  const json& items = file.at("items");
  if (auto it = want.find("items"); it != want.end()) {
    for (const auto& [name, rows] : it->items()) {
      auto got = items.find(name);
      if (got == items.end()) {
        ADD_FAILURE() << "items." << name << " is missing";
        continue;
      }
      expectRows(rows, *got, "items." + name);
    }
  }
  for (const auto& name : want.value("items_absent", json::array())) {
    EXPECT_FALSE(items.contains(name.get<std::string>())) << "items." << name;
  }
  if (auto it = want.find("logs"); it != want.end()) {
    expectRows(*it, file.at("logs"), "logs");
  }
  if (auto it = want.find("migrations"); it != want.end()) {
    EXPECT_EQ(file.value("migrations", json()), *it);
  }
}

TEST(NormalizeCorpusTest, LegacyFilesOpenToTheExpectedDocumentAndStayPut) {
  setenv("TZ", "UTC", 1);
  tzset();
  const fs::path fixtures = fixtureDir();
  ASSERT_FALSE(fixtures.empty()) << "tests/fixtures/suite not found above " << fs::current_path();

  StoreOptions options;
  options.normalize = ensureBuiltInSettingsLocked;
  for (const char* family : {"builtin_settings", "join_switches", "module_settings", "group_records", "tasks",
                             "goods", "points_to_coins", "question_answers", "retired_modules", "legacy_tips"}) {
    SCOPED_TRACE(family);
    const fs::path input = fixtures / (std::string(family) + ".json");
    const fs::path expected = fixtures / (std::string(family) + ".expected.json");
    ASSERT_TRUE(fs::exists(input)) << input;
    ASSERT_TRUE(fs::exists(expected)) << expected;

    TempDir dir;
    const fs::path path = dir.path() / "suite.json";
    fs::copy_file(input, path);
    {
      auto store = mustOpen(path, options);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->Revision(), 1u) << "the legacy file was not rewritten";
    }
    json file = fileJSON(path);
    expectDocument(json::parse(readText(expected)), file);

    const std::string bytes = readText(path);
    const std::string backup = readText(path.string() + ".bak");
    EXPECT_EQ(backup, readText(input)) << "the previous generation is the legacy file";
    auto again = mustOpen(path, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Revision(), 0u) << "the second open changed something";
    EXPECT_EQ(readText(path), bytes);
    EXPECT_EQ(readText(path.string() + ".bak"), backup);
  }
}

}  // namespace
}  // namespace suite
