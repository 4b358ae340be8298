// Damage found at a start: every intact change the journal can place comes
// back, every damaged file is kept under a name of its own, the log and
// LastRecovery say what was found, and a start cut short at any of its
// steps loses nothing that a whole start keeps.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing_log.h"
#include "datastore/journal.h"
#include "datastore/recovery_report.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

std::string raw(const fs::path& p) { return base::testing::readFile(p); }

// The files of the directory whose names hold ".corrupt", by name.
std::map<std::string, std::string> keptFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".corrupt") != std::string::npos) out[name] = raw(e.path());
  }
  return out;
}

// A journal's frames: [u32 length][u32 checksum][kind][body].
struct Frame {
  size_t offset = 0, size = 0;
  char kind = 0;
  int64_t value = -1;  // a change record's value of "n"
};
std::vector<Frame> framesOf(const std::string& j) {
  std::vector<Frame> out;
  for (size_t at = 0; at + 9 <= j.size();) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(j[at + i])) << (8 * i);
    Frame f{at, 8 + len, j[at + 8]};
    const size_t n = j.find("\"n\":", at);
    if (f.kind == 'R' && n < at + f.size) f.value = std::stoll(j.substr(n + 4, 20));
    out.push_back(f);
    at += f.size;
  }
  return out;
}
const Frame& recordOf(const std::vector<Frame>& frames, int64_t value) {
  for (const auto& f : frames) {
    if (f.value == value) return f;
  }
  ADD_FAILURE() << "no record of " << value;
  return frames.front();
}

// Changes a byte near the end of the record of value: its checksum fails.
void damageRecord(std::string& j, const std::vector<Frame>& frames, int64_t value) {
  const Frame& f = recordOf(frames, value);
  j[f.offset + f.size - 3] ^= 0x20;
}

// A damage for a copy: its journal becomes journal with the record of
// value damaged.
std::function<void(const fs::path& file)> recordDamaged(const std::string& journal, const std::vector<Frame>& frames,
                                                        int64_t value) {
  return [journal, frames, value](const fs::path& file) {
    std::string j = journal;
    damageRecord(j, frames, value);
    writeText(journalOf(file), j);
  };
}

int64_t n(const std::shared_ptr<Store>& s) {
  json doc = s->Settings("k");
  return doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : -1;
}

// The value of one key=value field of a log line ("" when absent).
std::string fieldOf(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find(' ', from) - from);
}

class StoreRecoveryTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) const { return dir_.path() / name; }

  // A store whose file holds values 1..3 (one whole write), with 4..9 only
  // in its journal, killed: its files copied to "written". The .bak holds
  // the document before value 1.
  void makeWritten() {
    const fs::path live = dir("live") / "suite.json";
    fs::create_directories(live.parent_path());
    auto store = mustOpen(live, manual());
    ASSERT_TRUE(store);
    for (int64_t v = 1; v <= 9; ++v) {
      ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
      if (v == 3) ASSERT_TRUE(checkpoint(*store, false));
    }
    crashCopy(live.parent_path(), dir("written"));
  }

  // A store stopped cleanly after values 1..3: its files copied to
  // "stopped". The journal keeps the records that bring the .bak up to the
  // file, and nothing after.
  void makeStopped() {
    const fs::path live = dir("stopped-live") / "suite.json";
    fs::create_directories(live.parent_path());
    auto store = mustOpen(live, manual());
    ASSERT_TRUE(store);
    for (int64_t v = 1; v <= 3; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    ASSERT_TRUE(store->Close());
    crashCopy(live.parent_path(), dir("stopped"));
  }

  // A store on a file with no journal and no .bak, its journal begun with
  // values 1..6, killed: its files copied to "begun". The .bak is the copy
  // of the file that start made.
  void makeBegun() {
    const fs::path live = dir("begun-live") / "suite.json";
    fs::create_directories(live.parent_path());
    {
      auto setup = mustOpen(live, manual());
      ASSERT_TRUE(setup);
      ASSERT_TRUE(setup->UpdateRuntimeSettings("other", json{{"x", 1}}));
      ASSERT_TRUE(setup->Close());
    }
    fs::remove(journalOf(live));
    fs::remove(live.string() + ".bak");
    auto store = mustOpen(live, manual());
    ASSERT_TRUE(store);
    for (int64_t v = 1; v <= 6; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    crashCopy(live.parent_path(), dir("begun"));
  }

  // Opens file whole (its value then expect), copying its directory after
  // each step of the start to "<name>-step<N>": what a kill there leaves.
  // Answers the steps.
  std::vector<std::string> openCopyingEachStep(const fs::path& file, const std::string& name, int64_t expect) {
    std::vector<std::string> steps;
    StoreOptions o = manual();
    o.after_recovery_step = [&](std::string_view step) {
      steps.emplace_back(step);
      crashCopy(file.parent_path(), dir(name + "-step" + std::to_string(steps.size())));
    };
    auto whole = mustOpen(file, o);
    EXPECT_TRUE(whole);
    if (whole) EXPECT_EQ(n(whole), expect);
    return steps;
  }

  TempDir dir_;
};

TEST_F(StoreRecoveryTest, EveryIntactRecordThatCanBePlacedComesBack) {
  makeWritten();
  makeBegun();
  makeStopped();
  const fs::path written = dir("written") / "suite.json";
  const std::string journal = raw(journalOf(written));
  const std::vector<Frame> frames = framesOf(journal);
  const std::string begun_journal = raw(journalOf(dir("begun") / "suite.json"));
  ASSERT_EQ(framesOf(begun_journal).front().kind, 'H');
  const size_t header_hash = begun_journal.find("\"sha256\":\"") + 20;

  struct Case {
    const char* name;
    const char* from;  // "written" or "begun"
    // Damages the copy (its journal's bytes j, and the files by path).
    std::function<void(std::string& j, const fs::path& file)> damage;
    int64_t expect;     // the value back
    const char* cause;  // in the report and the log
    uint64_t applied, kept_aside;
    std::vector<std::string> kept;  // file names kept as .corrupt
    bool file_replaced = false;     // by the .bak
    bool losses = false;            // a change lost or set aside
  };
  const std::vector<Case> cases = {
      {"a bad checksum in a record the file holds",
       "written",
       [&](std::string& j, const fs::path&) { damageRecord(j, frames, 2); },
       9,
       "日志中间的记录已损坏",
       6,
       0,
       {"suite.json.journal.corrupt"}},
      {"a byte of the header changed, the file named by a mark",
       "written",
       [&](std::string& j, const fs::path&) { j[30] ^= 0x20; },
       9,
       "日志头已损坏",
       6,
       0,
       {"suite.json.journal.corrupt"}},
      {"a byte of the header changed, the file named by it alone",
       "begun",
       [&](std::string& j, const fs::path&) { j[header_hash] ^= 0x01; },
       6,
       "日志头已损坏",
       6,
       0,
       {"suite.json.journal.corrupt"}},
      {"the header's length damaged",
       "begun",
       [&](std::string& j, const fs::path&) { j[2] = 0x55; },
       6,
       "日志头的长度已损坏",
       6,
       0,
       {"suite.json.journal.corrupt"}},
      {"the file changed into other valid JSON",
       "written",
       [&](std::string&, const fs::path& file) {
         std::string t = raw(file);
         const size_t at = t.find("\"n\": 3");
         ASSERT_NE(at, std::string::npos);
         t[at + 5] = '7';
         writeText(file, t);
       },
       9,
       "数据文件与日志不对应",
       9,
       0,
       {"suite.json.corrupt"},
       true},
      {"a bad length in a record only the journal holds",
       "written",
       [&](std::string& j, const fs::path&) { j[recordOf(frames, 6).offset + 3] = 0x7f; },
       9,
       "长度已损坏",
       6,
       0,
       {"suite.json.journal.corrupt"}},
      {"a wrong byte in a record only the journal holds",
       "written",
       [&](std::string& j, const fs::path&) { damageRecord(j, frames, 6); },
       5,
       "日志中间的记录已损坏",
       2,
       3,
       {"suite.json.journal.corrupt"},
       false,
       true},
      {"a record missing from the journal",
       "written",
       [&](std::string& j, const fs::path&) { j.erase(recordOf(frames, 6).offset, recordOf(frames, 6).size); },
       5,
       "日志记录的序号不连续",
       2,
       3,
       {"suite.json.journal.corrupt"},
       false,
       true},
      // Its checksum holds, but it names more log entries than there are:
      // what it did before noticing (a document "z") is undone with it.
      {"a record that checks but does not apply",
       "written",
       [&](std::string& j, const fs::path&) {
         const Frame& f = recordOf(frames, 6);
         std::string body = j.substr(f.offset + 9, f.size - 9);
         const size_t at = body.find("\"logs_kept\":") + 12;
         body.replace(at, body.find_first_not_of("0123456789", at) - at, "999999");
         body.replace(body.find("\"k\": {"), 3, "\"z\"");
         std::string frame;
         internal::appendFrame(frame, internal::kFrameChange, body);
         j.replace(f.offset, f.size, frame);
       },
       5,
       "日志中的记录无法应用",
       2,
       4,
       {"suite.json.journal.corrupt"},
       false,
       true},
      {"the last record damaged",
       "written",
       [&](std::string& j, const fs::path&) { j[j.size() - 3] ^= 0x20; },
       8,
       "日志最后一条记录校验失败",
       5,
       0,
       {"suite.json.journal.corrupt"},
       false,
       true},
      {"the header and the first record damaged",
       "begun",
       [&](std::string& j, const fs::path&) {
         j[header_hash] ^= 0x01;
         const Frame first = framesOf(begun_journal)[1];
         j[first.offset + first.size - 3] ^= 0x20;
       },
       -1,
       "日志与数据文件及其备份都不对应",
       0,
       5,
       {"suite.json.journal.corrupt"},
       false,
       true},
      {"a file and .bak the journal does not know",
       "written",
       [&](std::string&, const fs::path& file) {
         writeText(file, R"({"version": 1, "settings": {}, "items": {}, "logs": null})");
         writeText(file.string() + ".bak", R"({"version": 1, "settings": {"x": {}}, "items": {}, "logs": null})");
       },
       -1,
       "日志与数据文件及其备份都不对应",
       0,
       9,
       // The .bak, which the kept journal may need, is kept too: the .bak
       // becomes a copy of the file the new journal builds on.
       {"suite.json.journal.corrupt", "suite.json.bak.corrupt"},
       false,
       true},
  };
  auto openLogged = [](const fs::path& copy, base::testing::LogCapture& logs) {
    StoreOptions o = manual();
    o.log = logs.logger();
    return mustOpen(copy, o);
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir(c.from), dir("case" + std::to_string(++i)));
    std::string j = raw(journalOf(copy));
    c.damage(j, copy);
    writeText(journalOf(copy), j);
    const std::string file_before = raw(copy);
    const std::string bak_before = fs::exists(copy.string() + ".bak") ? raw(copy.string() + ".bak") : "";
    base::testing::LogCapture logs;
    auto back = openLogged(copy, logs);
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), c.expect);
    EXPECT_EQ(back->Settings("z"), json::object());  // nothing half applied

    // The report, and one line with the same in the log.
    const RecoveryReport r = back->LastRecovery();
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.losses, c.losses);
    EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
    EXPECT_EQ(r.cause.find(copy.parent_path().string()), std::string::npos) << r.cause;
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.kept_aside, c.kept_aside);
    EXPECT_EQ(r.kept_files, c.kept);
    const std::string line = logs.find("msg=群管数据恢复时发现损坏");
    // An error only when something was lost.
    EXPECT_NE(line.find(c.losses ? "level=ERROR" : "level=WARN"), std::string::npos) << logs.text();
    EXPECT_EQ(logs.contains("level=ERROR"), c.losses) << logs.text();
    EXPECT_NE(fieldOf(line, "cause").find(c.cause), std::string::npos) << line;
    EXPECT_EQ(fieldOf(line, "applied"), std::to_string(c.applied)) << line;
    EXPECT_EQ(fieldOf(line, "kept_aside"), std::to_string(c.kept_aside)) << line;

    // Every damaged file kept as it was; nothing else set aside.
    std::map<std::string, std::string> kept;
    for (const auto& name : c.kept) {
      kept[name] = name == "suite.json.corrupt" ? file_before : name == "suite.json.bak.corrupt" ? bak_before : j;
    }
    EXPECT_EQ(keptFiles(copy.parent_path()), kept);
    EXPECT_EQ(raw(copy), c.file_replaced ? bak_before : file_before);
    EXPECT_EQ(back->RecoveryStatus().restored, c.file_replaced);

    // A start after it finds no new damage (the journal it left is whole):
    // the report is clear, the value the same.
    back.reset();
    base::testing::LogCapture again_logs;
    auto again = openLogged(copy, again_logs);
    ASSERT_TRUE(again);
    EXPECT_EQ(n(again), c.expect);
    EXPECT_FALSE(again->LastRecovery().losses);
    EXPECT_FALSE(again->LastRecovery().found);
    EXPECT_EQ(again->LastRecovery().cause, "");
    EXPECT_FALSE(again_logs.contains("群管数据恢复时发现损坏")) << again_logs.text();
    EXPECT_EQ(keptFiles(copy.parent_path()), kept);
  }
}

// A settings key written into the file by hand (the file stays valid), as
// an editor that writes a new file and renames it does. (One that writes in
// place would change a .bak linked to the file as well.)
void editByHand(const fs::path& file) {
  json doc = json::parse(raw(file));
  doc["settings"]["hand"] = json{{"x", 1}};
  const fs::path temp = file.string() + ".edit";
  writeText(temp, doc.dump());
  fs::rename(temp, file);
}

TEST_F(StoreRecoveryTest, AFileTheJournalDoesNotNameNeverLosesItsChangesSilently) {
  // "written": values 100 in a file written whole over the settled A, then
  // 1..6 in the journal alone; "begun": a journal begun at a start on a file
  // whose journal and .bak were removed, with 1..6.
  auto prepare = [&](const std::string& name, bool begun) -> fs::path {
    const fs::path live = dir(name + "-live") / "suite.json";
    fs::create_directories(live.parent_path());
    {
      auto setup = mustOpen(live, manual());
      if (!setup) return live;
      EXPECT_TRUE(setup->UpdateRuntimeSettings("other", json{{"x", 1}}));
      EXPECT_TRUE(checkpoint(*setup, true));
      if (!begun) {
        EXPECT_TRUE(setup->UpdateRuntimeSettings("k", json{{"n", 100}}));
        EXPECT_TRUE(checkpoint(*setup, false));
      }
      EXPECT_TRUE(setup->Close());
    }
    if (begun) {
      fs::remove(journalOf(live));
      fs::remove(live.string() + ".bak");
    }
    return live;
  };
  // Files as a kill leaves them inside the next whole write, once its mark
  // is durable and before the new file takes its name: the old file has its
  // .bak name as well (bak_linked) or not yet.
  auto killInside = [&](const fs::path& live, const std::string& to, bool bak_linked) {
    bool killed = false;
    StoreOptions o = manual();
    o.replace_file = [&](const fs::path& path, std::string_view) -> base::Status {
      if (!killed) {
        if (bak_linked) {
          fs::remove(path.string() + ".bak");
          fs::create_hard_link(path, path.string() + ".bak");
        }
        crashCopy(path.parent_path(), dir(to));
        killed = true;
      }
      return base::Fail("killed");
    };
    auto store = mustOpen(live, o);
    ASSERT_TRUE(store);
    for (int64_t v = 1; v <= 6; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    EXPECT_FALSE(checkpoint(*store, false));
    ASSERT_TRUE(killed);
  };
  killInside(prepare("w1", false), "written-unlinked", false);
  killInside(prepare("w2", false), "written-linked", true);
  killInside(prepare("b1", true), "begun-linked", true);
  killInside(prepare("b2", true), "begun-nobak", false);
  // The recipe for an edit by hand: a clean stop, the journal removed, the
  // file edited; then a start, 1..6 changed, a kill before any whole write.
  {
    const fs::path live = prepare("r", false);
    fs::remove(journalOf(live));
    editByHand(live);
    auto store = mustOpen(live, manual());
    ASSERT_TRUE(store);
    for (int64_t v = 1; v <= 6; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    crashCopy(live.parent_path(), dir("recipe"));
  }

  struct Case {
    const char* name;
    const char* from;
    std::function<void(const fs::path& file)> change;
    int64_t expect;      // the value back
    bool hand_kept;      // the edit by hand is what the start runs on
    bool found, losses;  // the report
    uint64_t kept_aside;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      // The journal's last mark names a file never written: its changes are
      // in no file, and the .bak with the journal gives them back.
      {"edited after a kill inside the write, .bak not yet linked",
       "written-unlinked",
       editByHand,
       6,
       false,
       true,
       false,
       0,
       {"suite.json.corrupt"}},
      {"edited after a kill inside the write, .bak linked",
       "written-linked",
       editByHand,
       6,
       false,
       true,
       false,
       0,
       {"suite.json.corrupt"}},
      {"edited after a kill inside a begun journal's write, .bak linked",
       "begun-linked",
       editByHand,
       6,
       false,
       true,
       false,
       0,
       {"suite.json.corrupt"}},
      // Nothing matches the journal: its changes are kept aside, and said.
      {"edited after a kill inside a begun journal's write, no .bak",
       "begun-nobak",
       [](const fs::path& f) {
         editByHand(f);
         fs::remove(f.string() + ".bak");
       },
       -1,
       true,
       true,
       true,
       6,
       {"suite.json.journal.corrupt"}},
      {"the recipe's edit, then the file lost",
       "recipe",
       [](const fs::path& f) { fs::remove(f); },
       6,
       true,
       false,
       false,
       0,
       {}},
      {"the recipe's edit, then the file cut short",
       "recipe",
       [](const fs::path& f) { writeText(f, raw(f).substr(0, 40)); },
       6,
       true,
       true,
       false,
       0,
       {"suite.json.corrupt"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir(c.from), dir("decide" + std::to_string(++i)));
    c.change(copy);
    base::testing::LogCapture logs;
    StoreOptions o = manual();
    o.log = logs.logger();
    auto back = mustOpen(copy, o);
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), c.expect);
    EXPECT_EQ(back->Settings("hand").contains("x"), c.hand_kept);
    const RecoveryReport r = back->LastRecovery();
    EXPECT_EQ(r.found, c.found) << r.cause;
    EXPECT_EQ(r.losses, c.losses) << r.cause;
    EXPECT_EQ(r.kept_aside, c.kept_aside);
    EXPECT_EQ(r.kept_files, c.kept);
    EXPECT_EQ(logs.contains("level=ERROR"), c.losses) << logs.text();
    if (c.losses) EXPECT_EQ(r.cause.find("此前都已写入"), std::string::npos) << r.cause;
    // What the next journal builds on is what the .bak holds.
    EXPECT_EQ(raw(copy.string() + ".bak"), raw(copy));
  }
}

// An edit by hand after a clean stop is no damage: taken as it is, nothing
// set aside or reported, no error; the .bak follows it, so a file lost after
// changes made on the edit gives them back. Each further edit likewise.
TEST_F(StoreRecoveryTest, AnEditByHandAfterACleanStopIsNoDamage) {
  makeStopped();
  const fs::path copy = crashCopy(dir("stopped"), dir("copy"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string t = raw(copy);
    const size_t at = t.find("\"n\": ");
    ASSERT_NE(at, std::string::npos);
    t.replace(at + 5, t.find_first_of(",}\n", at + 5) - at - 5, std::to_string(70 + round));
    writeText(copy, t);
    base::testing::LogCapture logs;
    StoreOptions o = manual();
    o.log = logs.logger();
    {
      auto back = mustOpen(copy, o);
      ASSERT_TRUE(back);
      EXPECT_EQ(n(back), 70 + round);
      const RecoveryReport r = back->LastRecovery();
      EXPECT_FALSE(r.found);
      EXPECT_FALSE(r.losses);
      EXPECT_EQ(r.cause, "");
      EXPECT_TRUE(r.kept_files.empty());
      EXPECT_FALSE(logs.contains("level=ERROR")) << logs.text();
      EXPECT_FALSE(logs.contains("level=WARN")) << logs.text();
      EXPECT_LE(logs.count("level=INFO"), 1u) << logs.text();
      EXPECT_EQ(keptFiles(copy.parent_path()), (std::map<std::string, std::string>{}));
      EXPECT_EQ(raw(copy.string() + ".bak"), t);
      ASSERT_TRUE(back->UpdateRuntimeSettings("after", json{{"round", round}}));
      const fs::path killed = crashCopy(copy.parent_path(), dir("killed" + std::to_string(round)));
      fs::remove(killed);
      auto lost = mustOpen(killed, manual());
      ASSERT_TRUE(lost);
      EXPECT_EQ(n(lost), 70 + round);
      EXPECT_EQ(lost->Settings("after"), (json{{"round", round}}));
      EXPECT_FALSE(lost->LastRecovery().losses);
      ASSERT_TRUE(back->Close());
    }
  }
}

TEST_F(StoreRecoveryTest, ACleanStartReportsNothing) {
  makeWritten();
  auto back = mustOpen(crashCopy(dir("written"), dir("copy")), manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 9);
  const RecoveryReport r = back->LastRecovery();
  EXPECT_FALSE(r.losses);
  EXPECT_EQ(r.cause, "");
  EXPECT_EQ(r.applied, 6u);  // replayed after a kill: no damage
  EXPECT_EQ(r.kept_aside, 0u);
  EXPECT_TRUE(r.kept_files.empty());
}

TEST_F(StoreRecoveryTest, EveryDamagedDataFileIsKept) {
  makeWritten();
  const fs::path copy = crashCopy(dir("written"), dir("copy"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string garbage = "{ torn " + std::to_string(round);
    writeText(copy, garbage);
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), 9);
    const std::string name = "suite.json.corrupt" + (round == 0 ? std::string() : "." + std::to_string(round));
    EXPECT_EQ(back->LastRecovery().kept_files, std::vector<std::string>{name});
    EXPECT_NE(back->LastRecovery().cause.find("数据文件无法解析"), std::string::npos);
    EXPECT_EQ(raw(copy.parent_path() / name), garbage);
    ASSERT_TRUE(back->Close());
  }
  EXPECT_EQ(raw(copy.string() + ".corrupt"), "{ torn 0");
}

TEST_F(StoreRecoveryTest, AStartCutShortAtAnyStepLosesNothing) {
  makeWritten();
  const std::string journal = raw(journalOf(dir("written") / "suite.json"));
  const std::vector<Frame> frames = framesOf(journal);
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    std::vector<std::string> steps;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a damaged record the file holds",
       recordDamaged(journal, frames, 2),
       {"journal kept", "journal replaced", "opened"},
       {"suite.json.journal.corrupt"}},
      {"a file the journal does not know and a damaged header",
       [&](const fs::path& file) {
         std::string t = raw(file);
         t[t.find("\"n\": 3") + 5] = '7';
         writeText(file, t);
         std::string j = journal;
         j[30] ^= 0x20;
         writeText(journalOf(file), j);
       },
       {"journal kept", "file restored", "journal replaced", "opened"},
       {"suite.json.corrupt", "suite.json.journal.corrupt"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(++i);
    const fs::path file = crashCopy(dir("written"), dir(name));
    c.damage(file);
    const std::map<std::string, std::string> damaged = {{"suite.json", raw(file)},
                                                        {"suite.json.journal", raw(journalOf(file))}};
    // A kill after each step leaves what a copy taken there holds.
    const std::vector<std::string> steps = openCopyingEachStep(file, name, 9);
    EXPECT_EQ(steps, c.steps);
    for (size_t s = 1; s <= steps.size(); ++s) {
      SCOPED_TRACE("killed after " + steps[s - 1]);
      const fs::path cut = dir(name + "-step" + std::to_string(s)) / "suite.json";
      auto back = mustOpen(cut, manual());
      ASSERT_TRUE(back);
      EXPECT_EQ(n(back), 9);
      back.reset();
      // Each damaged file kept once, as it was.
      std::map<std::string, std::string> want;
      for (const auto& k : c.kept) want[k] = damaged.at(k.substr(0, k.size() - std::string(".corrupt").size()));
      EXPECT_EQ(keptFiles(cut.parent_path()), want);
    }
  }
}

// The files of the directory whose names hold ".corrupt", by name, for a
// report: their names.
std::vector<std::string> keptNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : keptFiles(dir)) out.push_back(name);
  return out;
}

// A checkpoint mark that is damaged and that the file, the header or the
// records around it prove costs nothing: whatever byte of it is changed,
// the start runs on the file as it is, loses nothing, sets nothing aside,
// says so without an error, and writes the journal back as it was.
TEST_F(StoreRecoveryTest, ADamagedMarkThatIsProvenCostsNothing) {
  makeStopped();
  makeWritten();
  const std::string stopped = raw(journalOf(dir("stopped") / "suite.json"));
  const std::string written = raw(journalOf(dir("written") / "suite.json"));
  // The frame of the mark naming the file written (in "written", the only
  // mark after the ones of the .bak).
  auto fileMark = [](const std::string& j) {
    const auto frames = framesOf(j);
    for (size_t i = frames.size(); i-- > 2;) {
      if (frames[i].kind == 'C') return frames[i];
    }
    ADD_FAILURE() << "no mark of the file";
    return frames.front();
  };
  ASSERT_EQ(framesOf(stopped).back().kind, 'C') << "a clean stop's journal ends in the stop's own mark";
  ASSERT_EQ(framesOf(written)[1].kind, 'C');
  struct Case {
    const char* name;
    const char* from;
    Frame mark;
    int64_t expect;
    uint64_t applied;
  };
  const std::vector<Case> cases = {
      {"the last mark after a clean stop", "stopped", framesOf(stopped).back(), 3, 0},
      {"the mark of the file, records after it", "written", fileMark(written), 9, 6},
      {"the mark of the .bak after the header", "written", framesOf(written)[1], 9, 6},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path from = dir(c.from) / "suite.json";
    const std::string journal = raw(journalOf(from));
    for (size_t at = c.mark.offset; at < c.mark.offset + c.mark.size; ++at) {
      SCOPED_TRACE(std::string(c.name) + ", byte " + std::to_string(at - c.mark.offset));
      const fs::path copy = crashCopy(dir(c.from), dir("mark" + std::to_string(++i)));
      std::string j = journal;
      j[at] ^= 0x20;
      writeText(journalOf(copy), j);
      const std::string file_before = raw(copy);
      base::testing::LogCapture logs;
      StoreOptions o = manual();
      o.log = logs.logger();
      auto back = mustOpen(copy, o);
      ASSERT_TRUE(back);
      EXPECT_EQ(n(back), c.expect);
      const RecoveryReport r = back->LastRecovery();
      EXPECT_TRUE(r.found);
      EXPECT_FALSE(r.losses) << r.cause;
      EXPECT_NE(r.cause.find("检查点标记已损坏"), std::string::npos) << r.cause;
      EXPECT_EQ(r.applied, c.applied);
      EXPECT_TRUE(r.kept_files.empty());
      EXPECT_FALSE(logs.contains("level=ERROR")) << logs.text();
      EXPECT_NE(logs.find("msg=群管数据恢复时发现损坏").find("level=WARN"), std::string::npos) << logs.text();
      EXPECT_EQ(keptNames(copy.parent_path()), std::vector<std::string>{});
      EXPECT_EQ(raw(copy), file_before);
      EXPECT_FALSE(back->RecoveryStatus().restored);
      EXPECT_EQ(raw(journalOf(copy)), journal) << "the journal as it was written";
      back.reset();
      auto again = mustOpen(copy, manual());
      ASSERT_TRUE(again);
      EXPECT_EQ(n(again), c.expect);
      EXPECT_FALSE(again->LastRecovery().found);
    }
  }
}

// A clean stop's last mark, damaged beyond what its bytes tell: the .bak
// and the records rebuild the file exactly, so the bytes where its mark
// goes held that mark and cost nothing. Damage that may hold more than the
// mark still counts as a loss, but the file, intact, is never set aside.
TEST_F(StoreRecoveryTest, AFileTheBackupAndJournalRebuildIsNeverSetAside) {
  makeStopped();
  const fs::path from = dir("stopped") / "suite.json";
  const std::string journal = raw(journalOf(from));
  const Frame mark = framesOf(journal).back();
  struct Case {
    const char* name;
    std::function<void(std::string& j)> damage;
    bool losses;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"the mark zeroed", [&](std::string& j) { std::fill(j.begin() + mark.offset, j.end(), '\0'); }, false, {}},
      {"its checksum and its text changed",
       [&](std::string& j) {
         j[mark.offset + 5] ^= 0x01;
         j[mark.offset + 20] ^= 0x01;
       },
       false,
       {}},
      {"the mark damaged and bytes after it",
       [&](std::string& j) {
         j[mark.offset + 20] ^= 0x01;
         j += "trailing bytes";
       },
       true,
       {"suite.json.journal.corrupt"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir("stopped"), dir("rebuilt" + std::to_string(++i)));
    std::string j = journal;
    c.damage(j);
    writeText(journalOf(copy), j);
    const std::string file_before = raw(copy);
    base::testing::LogCapture logs;
    StoreOptions o = manual();
    o.log = logs.logger();
    auto back = mustOpen(copy, o);
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), 3);
    const RecoveryReport r = back->LastRecovery();
    EXPECT_EQ(r.losses, c.losses) << r.cause;
    EXPECT_EQ(logs.contains("level=ERROR"), c.losses) << logs.text();
    EXPECT_EQ(r.cause.find("已改用备份"), std::string::npos) << r.cause;
    EXPECT_EQ(r.kept_files, c.kept);
    EXPECT_EQ(keptNames(copy.parent_path()), c.kept);
    EXPECT_EQ(raw(copy), file_before);
    if (!c.losses) EXPECT_EQ(raw(journalOf(copy)), journal);
  }
}

// A loss is shown even when the start that found it is cut short: killed
// after any step from the report on, the next start reports it (the
// damage found again or not), and so does every start until one run has
// shown it; the start after that one reports none.
TEST_F(StoreRecoveryTest, ALossStaysReportedUntilARunHasShownIt) {
  makeWritten();
  const std::string journal = raw(journalOf(dir("written") / "suite.json"));
  const std::vector<Frame> frames = framesOf(journal);
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    const char* cause;
    int64_t expect;
    uint64_t kept_aside;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a damaged record only the journal holds",
       recordDamaged(journal, frames, 6),
       "日志中间的记录已损坏",
       5,
       3,
       {"suite.json.journal.corrupt"}},
      {"the last record damaged",
       [&](const fs::path& file) {
         std::string j = journal;
         j[j.size() - 3] ^= 0x20;
         writeText(journalOf(file), j);
       },
       "日志最后一条记录校验失败",
       8,
       0,
       {"suite.json.journal.corrupt"}},
      {"a journal naming neither file",
       [&](const fs::path& file) {
         writeText(file, R"({"version": 1, "settings": {}, "items": {}, "logs": null})");
         writeText(file.string() + ".bak", R"({"version": 1, "settings": {"x": {}}, "items": {}, "logs": null})");
       },
       "日志与数据文件及其备份都不对应",
       -1,
       9,
       {"suite.json.journal.corrupt", "suite.json.bak.corrupt"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "loss" + std::to_string(++i);
    const fs::path file = crashCopy(dir("written"), dir(name));
    c.damage(file);
    const std::vector<std::string> steps = openCopyingEachStep(file, name, c.expect);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "report kept") << "the report is on disk before anything is set aside";
    EXPECT_EQ(steps.back(), "opened");
    auto reported = [&](const RecoveryReport& r) {
      EXPECT_TRUE(r.found);
      EXPECT_TRUE(r.losses);
      EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
      EXPECT_EQ(r.kept_aside, c.kept_aside) << "a cut start's steps done again count once";
      EXPECT_EQ(r.kept_files, c.kept);
    };
    for (size_t s = 1; s <= steps.size(); ++s) {
      SCOPED_TRACE("killed after " + steps[s - 1]);
      const fs::path cut = dir(name + "-step" + std::to_string(s)) / "suite.json";
      {
        // Started, and stopped without a look at the report: still there.
        base::testing::LogCapture logs;
        StoreOptions lo = manual();
        lo.log = logs.logger();
        auto unseen = mustOpen(cut, lo);
        ASSERT_TRUE(unseen);
        EXPECT_NE(logs.find("尚未显示过").find("level=ERROR"), std::string::npos) << logs.text();
      }
      auto back = mustOpen(cut, manual());
      ASSERT_TRUE(back);
      EXPECT_EQ(n(back), c.expect);
      reported(back->LastRecovery());
      EXPECT_FALSE(fs::exists(cut.string() + ".recovery")) << "shown";
      reported(back->LastRecovery());  // for the rest of the run
      back.reset();
      auto after = mustOpen(cut, manual());
      ASSERT_TRUE(after);
      EXPECT_EQ(n(after), c.expect);
      EXPECT_FALSE(after->LastRecovery().found) << after->LastRecovery().cause;
    }
  }
}

// A report whose start opened and that no run has shown yet is older damage:
// what the next start finds is new, and the records kept aside add up (a
// start cut short before it opened is redone, and counts once: above).
TEST_F(StoreRecoveryTest, DamageFoundAfterAnUnshownOpenedReportAddsUp) {
  makeWritten();
  const std::string journal = raw(journalOf(dir("written") / "suite.json"));
  const fs::path first = crashCopy(dir("written"), dir("first"));
  recordDamaged(journal, framesOf(journal), 6)(first);
  {
    // Opened, nobody looks at the report, and it goes on to 10..15: killed.
    auto unseen = mustOpen(first, manual());
    ASSERT_TRUE(unseen);
    ASSERT_EQ(n(unseen), 5);
    for (int64_t v = 10; v <= 15; ++v) ASSERT_TRUE(unseen->UpdateRuntimeSettings("k", json{{"n", v}}));
    crashCopy(first.parent_path(), dir("second"));
  }
  const fs::path second = dir("second") / "suite.json";
  auto report = internal::decodeReport(raw(second.string() + ".recovery"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stage, internal::ReportStage::kOpened);
  const std::string later = raw(journalOf(second));
  recordDamaged(later, framesOf(later), 11)(second);

  auto back = mustOpen(second, manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 10);
  const RecoveryReport r = back->LastRecovery();
  EXPECT_TRUE(r.losses);
  EXPECT_EQ(r.kept_aside, 3u + 4u);
  EXPECT_EQ(r.kept_files, (std::vector<std::string>{"suite.json.journal.corrupt", "suite.json.journal.corrupt.1"}));
}

TEST_F(StoreRecoveryTest, AnUnreadableReportStillSaysALoss) {
  makeStopped();
  const fs::path copy = crashCopy(dir("stopped"), dir("copy"));
  writeText(copy.string() + ".recovery", "{ torn");
  auto back = mustOpen(copy, manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 3);
  const RecoveryReport r = back->LastRecovery();
  EXPECT_TRUE(r.losses);
  EXPECT_NE(r.cause.find("恢复报告无法读取"), std::string::npos) << r.cause;
  back.reset();
  auto after = mustOpen(copy, manual());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->LastRecovery().found);
}

TEST(RecoveryReportTest, ReadsBackWhatItWroteAndRefusesTheRest) {
  for (auto stage : {internal::ReportStage::kFound, internal::ReportStage::kOpened}) {
    internal::DurableReport r;
    r.report = {true, true, "日志中间的记录已损坏；日志记录的序号不连续", 2, 3, {"a.corrupt", "b.corrupt"}};
    r.stage = stage;
    auto back = internal::decodeReport(internal::encodeReport(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stage, stage);
    EXPECT_TRUE(back->report.found);
    EXPECT_TRUE(back->report.losses);
    EXPECT_EQ(back->report.cause, r.report.cause);
    EXPECT_EQ(back->report.applied, 2u);
    EXPECT_EQ(back->report.kept_aside, 3u);
    EXPECT_EQ(back->report.kept_files, r.report.kept_files);
  }
  for (const char* bad : {"", "{", "[]", R"({"losses": true})",
                          R"({"losses":true,"cause":"x","applied":1,"kept_aside":-1,"kept_files":[],"stage":"found"})",
                          R"({"losses":true,"cause":"x","applied":1,"kept_aside":0,"kept_files":[1],"stage":"found"})",
                          R"({"losses":true,"cause":"x","applied":1,"kept_aside":0,"kept_files":[],"stage":"new"})"}) {
    EXPECT_FALSE(internal::decodeReport(bad)) << bad;
  }
}

TEST(RecoveryReportTest, ACarriedReportMergesWithWhatAStartFinds) {
  const RecoveryReport carried{true, true, "日志中间的记录已损坏", 2, 3, {"suite.json.journal.corrupt"}};
  const RecoveryReport nothing{};
  const RecoveryReport again{true, true, "日志中间的记录已损坏；数据文件无法解析，已改用备份", 6, 3,
                             {"suite.json.journal.corrupt", "suite.json.corrupt"}};
  const RecoveryReport newer{true, false, "日志头已损坏", 4, 1, {"suite.json.journal.corrupt.1"}};
  struct Case {
    const char* name;
    bool opened;
    const RecoveryReport& now;
    std::string cause;
    uint64_t applied, kept_aside;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"nothing found now", false, nothing, carried.cause, 2, 3, carried.kept_files},
      {"the same found again by a start redoing a cut one", false, again,
       "日志中间的记录已损坏；数据文件无法解析，已改用备份", 6, 3, again.kept_files},
      {"new damage after a start that opened", true, newer, "日志中间的记录已损坏；日志头已损坏", 4, 4,
       {"suite.json.journal.corrupt", "suite.json.journal.corrupt.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveryReport m = internal::mergeReports(carried, c.opened, c.now);
    EXPECT_TRUE(m.found);
    EXPECT_TRUE(m.losses);
    EXPECT_EQ(m.cause, c.cause);
    EXPECT_EQ(m.applied, c.applied);
    EXPECT_EQ(m.kept_aside, c.kept_aside);
    EXPECT_EQ(m.kept_files, c.kept);
  }
}

}  // namespace
}  // namespace datastore
