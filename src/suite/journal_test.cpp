// The journal's records and framing: a change record applied to the old
// document gives the new one, and a damaged journal is told from a torn one.
#include "suite/journal.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "suite/store_internal.h"

namespace suite::internal {
namespace {

// The time is a fixed default and not the clock, so a test run is repeatable; a case passes
// another time when the edit should change it too.
Item row(const std::string& id, json values, int64_t t = 1765000000) {
  return newRow(id, "m", share(std::move(values)), base::FromUnixSeconds(t));
}

OperationLog entry(const std::string& id, const std::string& action) {
  OperationLog e;
  e.id = id;
  e.action = action;
  e.module = "m";
  e.created_at = base::FromUnixSeconds(1765000000);
  return e;
}

// States are compared through this encoded text. A failed encoding is reported here and gives an
// empty string, so the calling test can go on.
std::string text(const State& s) {
  auto t = encodeState(s);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string();
}

// The common starting document. Three rows give the cases a first, a middle and a last one to work
// on, and the second collection must come through changes to the first untouched.
State base() {
  State s;
  s.settings["a"] = share(json{{"x", 1}});
  s.settings["b"] = share(json{{"y", "two"}});
  s.items["rows"] = {row("r1", {{"n", 1}}), row("r2", {{"n", 2}}), row("r3", {{"n", 3}})};
  s.items["other"] = {row("o1", {{"k", true}})};
  s.logs = {entry("l1", "新增记录"), entry("l2", "编辑记录")};
  s.logs_null = false;
  return s;
}

TEST(JournalRecordTest, AppliedRecordGivesTheNewDocument) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](State&) {}},
      {"setting changed", [](State& s) { s.settings["a"] = share(json{{"x", 2}}); }},
      {"setting added and one deleted",
       [](State& s) {
         s.settings.erase("b");
         s.settings["c"] = share(json::object());
       }},
      {"row edited in place", [](State& s) { s.items["rows"].Mut(1) = row("r2", {{"n", 22}}, 1765000100); }},
      {"row appended", [](State& s) { s.items["rows"].push_back(row("r4", {{"n", 4}})); }},
      {"first row deleted", [](State& s) { s.items["rows"].erase(0); }},
      {"middle deleted, one edited, one appended",
       [](State& s) {
         auto& r = s.items["rows"];
         r.erase(1);
         // After the erase the rows are r1 and r3, so index 1 is now r3 and this is an edit in
         // place, not a change of id.
         r.Mut(1) = row("r3", {{"n", 33}});
         r.push_back(row("r9", {{"n", 9}}));
       }},
      {"rows moved",
       [](State& s) {
         auto& r = s.items["rows"];
         // A copy, because the next line overwrites slot 0. The order ends as r3, r2, r1 with no
         // row changed in itself.
         const Item first = r[0];
         r.Mut(0) = r[2];
         r.Mut(2) = first;
       }},
      {"new row before old ones",
       [](State& s) {
         // Inserting at the front shifts every old row by one: the result is r0, r1, r2, r3, an
         // order that a record of appended rows alone could not express.
         auto v = s.items["rows"].ToVector();
         v.insert(v.begin(), row("r0", {{"n", 0}}));
         s.items["rows"] = std::move(v);
       }},
      {"duplicate id written",
       [](State& s) {
         // r1 now stands at positions 0 and 3 with different values, so an id alone does not tell
         // which row is meant; both must survive the replay.
         s.items["rows"].push_back(row("r1", {{"dup", true}}));
       }},
      {"collection emptied", [](State& s) { s.items["rows"].clear(); }},
      {"collection dropped", [](State& s) { s.items.erase("other"); }},
      {"collection created", [](State& s) { s.items["fresh"] = {row("f1", {{"z", "中文"}})}; }},
      {"log entry appended", [](State& s) { s.logs.push_back(entry("l3", "删除记录")); }},
      {"log cut at the front and appended",
       [](State& s) {
         // Drops l1, so the log reads l2, l3, l4 after the two appends.
         s.logs.erase_front(1);
         s.logs.push_back(entry("l3", "删除记录"));
         s.logs.push_back(entry("l4", "删除记录"));
       }},
      {"log replaced", [](State& s) { s.logs = {entry("x1", "批量删除记录")}; }},
      {"log emptied", [](State& s) { s.logs.clear(); }},
      {"migrations and version",
       [](State& s) {
         s.migrations["m1"] = true;
         s.version = 3;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is worked out from the difference of the two states, so the change goes to a copy
    // and before keeps the old content.
    const State before = base();
    State after = before;
    c.change(after);
    auto body = encodeChange(before, after, 7);
    ASSERT_TRUE(body) << body.error().message();
    // Read back the way recovery reads it: the old document from its text.
    State replayed;
    ASSERT_TRUE(decodeState(text(before), replayed));
    uint64_t seq = 0;
    auto st = applyChange(*body, replayed, seq);
    ASSERT_TRUE(st) << st.error().message();
    // The sequence number given to encodeChange has to come back out of the record.
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(text(replayed), text(after));
  }
}

TEST(JournalRecordTest, RecordHoldsOnlyWhatChanged) {
  State before = base();
  Rows& rows = before.items["big"];
  // The ids run from 100000 to 101999, so the row at index 1000 has the id 101000, and the edit
  // below keeps the id and changes only the values.
  for (int i = 0; i < 2000; ++i) rows.push_back(row(std::to_string(100000 + i), {{"pad", std::string(100, 'x')}}));
  State after = before;
  after.items["big"].Mut(1000) = row("101000", {{"pad", "changed"}});
  auto body = encodeChange(before, after, 1);
  ASSERT_TRUE(body);
  EXPECT_LT(body->size(), 2000u) << "a one-row change wrote " << body->size() << " bytes";
  // The padding alone makes 2000 times 100 bytes, which shows that the small record above does not
  // owe its size to a small document.
  EXPECT_GT(text(before).size(), 200000u);
}

// A collection over many chunks: the record looks only at the chunks that
// differ, and must still replay to the same document, also where an id
// repeats in a chunk it skipped.
TEST(JournalRecordTest, ChangesAmongManyChunksReplay) {
  // Builds a new document per call, with 700 rows b0 to b699 whose index equals the number in
  // their id; the cases below rely on that.
  auto big = [] {
    State s = base();
    Rows& rows = s.items["big"];
    for (int i = 0; i < 700; ++i) rows.push_back(row("b" + std::to_string(i), {{"n", i}}));
    for (int i = 0; i < 10; ++i) s.settings["s" + std::to_string(i)] = share(json{{"i", i}});
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    size_t max_bytes;  // of the record; 0: no bound (whole collection)
  };
  // The erase_if case picks ids of four characters with a 2 after the b, which are b200 to b299,
  // one hundred rows. Its limit is higher than that of the single deletion because the record has
  // to account for each of them.
  const std::vector<Case> cases = {
      {"edit in a middle chunk",
       [](State& s) {
         s.items["big"].Mut(350) = row("b350", {{"n", -1}}, 1765000100);
       },
       600},
      {"append",
       [](State& s) {
         s.items["big"].push_back(row("new", {{"n", 1}}));
       },
       600},
      {"delete in a middle chunk", [](State& s) { s.items["big"].erase(300); }, 600},
      {"a whole chunk's rows deleted",
       [](State& s) { s.items["big"].erase_if([](const Item& r) { return r.id.size() == 4 && r.id[1] == '2'; }); },
       4000},
      {"edit and append together",
       [](State& s) {
         s.items["big"].Mut(10) = row("b10", {{"n", 10.5}});
         s.items["big"].push_back(row("tail", {{"n", 2}}));
       },
       900},
      {"an edited id repeats in a skipped chunk",
       [](State& s) {
         // Slot 650 loses b650 and takes the id that row 3 already has, far away in the
         // collection.
         s.items["big"].Mut(650) = row("b3", {{"dup", true}});
       },
       0},
      {"an appended id repeats in a skipped chunk",
       [](State& s) {
         s.items["big"].push_back(row("b5", {{"n", 5}}));
       },
       0},
      {"a deleted id repeats in a skipped chunk",
       [](State& s) {
         // b0 is gone and b600 stands at positions 0 and 600. This only prepares the duplicate;
         // the loop below deletes one of the two.
         s.items["big"].Mut(0) = row("b600", {{"n", 0}});
       },
       0},
      {"settings among many",
       [](State& s) {
         // A deletion, an addition and a change of value in one record, while the other settings
         // stay out of it.
         s.settings.erase("s3");
         s.settings["s77"] = share(json{{"x", 1}});
         s.settings["s5"] = share(json{{"i", 55}});
       },
       600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State before = big();
    State after = before;
    c.change(after);
    if (std::string(c.name) == "a deleted id repeats in a skipped chunk") {
      // b600 stands twice in after; now delete one of them.
      State later = after;
      // Removes the second b600 and leaves the one in slot 0. The states are then shifted by one
      // step, so that the record under test starts from the document with the duplicate and ends
      // at the one without it.
      later.items["big"].erase(600);
      before = after;
      after = later;
    }
    auto body = encodeChange(before, after, 9);
    ASSERT_TRUE(body) << body.error().message();
    if (c.max_bytes > 0) EXPECT_LT(body->size(), c.max_bytes) << "the record wrote " << body->size() << " bytes";
    State replayed;
    // The replay starts from decoded text and not from a copy of before, so it shares nothing in
    // memory with the states the record was made from.
    ASSERT_TRUE(decodeState(text(before), replayed));
    uint64_t seq = 0;
    auto st = applyChange(*body, replayed, seq);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(text(replayed), text(after));
  }
}

std::string frames(const std::vector<std::string>& bodies) {
  std::string out;
  for (const auto& b : bodies) appendFrame(out, kFrameChange, b);
  return out;
}

TEST(JournalScanTest, TellsTornTailFromDamage) {
  // Bodies as the store writes them: JSON objects.
  const std::vector<std::string> bodies = {R"({"seq":1})", R"({"seq":2,"k":"second record"})", R"({"seq":3})",
                                           R"({"seq":4,"k":"last"})"};
  const std::string whole = frames(bodies);
  // The byte offset at which frame i starts, which is the size of the i frames before it: at(0) is
  // 0 and at(4) is the whole length.
  auto at = [&](size_t i) { return frames({bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(i)}).size(); };
  auto clean = scanJournal(whole);
  EXPECT_EQ(clean.tail, JournalScan::kClean);
  ASSERT_EQ(clean.frames.size(), 4u);
  EXPECT_EQ(clean.frames[1].body, bodies[1]);
  EXPECT_EQ(clean.good_bytes, whole.size());

  // Every cut inside the last frame is a torn append: the first three stand.
  for (size_t cut = at(3) + 1; cut < whole.size(); ++cut) {
    auto s = scanJournal(std::string_view(whole).substr(0, cut));
    EXPECT_EQ(s.tail, JournalScan::kTorn) << cut;
    EXPECT_EQ(s.frames.size(), 3u) << cut;
    EXPECT_EQ(s.good_bytes, at(3)) << cut;
  }

  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    JournalScan::Tail tail;
    size_t frames;
  };
  // Offsets are counted from the start of a frame, so at(1) hits the second frame and at(2) the
  // third. The expected count is the number of whole frames before the damage. Zeros up to the end
  // count as a torn tail, but zeros with other bytes after them count as damage, and so does a
  // wrong byte in a last frame of full length.
  const std::vector<Case> cases = {
      // A file the filesystem grew before a power cut but never filled.
      {"zeros after the last whole frame", [](std::string& t) { t.append(4096, '\0'); }, JournalScan::kTorn, 4},
      {"last frame written in full but with a wrong byte", [](std::string& t) { t.back() ^= 0x20; },
       JournalScan::kDamaged, 3},
      {"length of a middle frame damaged", [&](std::string& t) { t[at(2) + 3] = 0x01; }, JournalScan::kDamaged, 2},
      {"length of a middle frame cut down", [&](std::string& t) { t[at(1)] = 0x03; }, JournalScan::kDamaged, 1},
      {"a byte changed in a middle frame", [&](std::string& t) { t[at(1) + 12] ^= 0x20; }, JournalScan::kDamaged, 1},
      {"a middle frame zeroed", [&](std::string& t) { std::fill(t.begin() + at(1), t.begin() + at(2), '\0'); },
       JournalScan::kDamaged, 1},
      {"zero length, then bytes", [&](std::string& t) { t.append(8, '\0').append("garbage"); }, JournalScan::kDamaged,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = whole;
    c.change(t);
    auto s = scanJournal(t);
    EXPECT_EQ(s.tail, c.tail);
    EXPECT_EQ(s.frames.size(), c.frames);
    // The good length ends with the last whole frame, so bytes added after the fourth one are not
    // part of it.
    EXPECT_EQ(s.good_bytes, c.frames == 4 ? whole.size() : at(c.frames));
  }
}

TEST(JournalScanTest, MarksRoundTrip) {
  uint64_t seq = 0;
  std::string hash;
  ASSERT_TRUE(decodeMark(encodeMark(42, sha256Hex("abc")), seq, hash));
  EXPECT_EQ(seq, 42u);
  // The published SHA-256 test value for "abc", which checks sha256Hex as well as the round trip.
  EXPECT_EQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In turn: empty text, an object without the keys, an array, a negative sequence number, and a
  // mark without its hash.
  for (const char* bad : {"", "{}", "[1]", R"({"seq":-1,"sha256":"x"})", R"({"seq":1})"}) {
    EXPECT_FALSE(decodeMark(bad, seq, hash)) << bad;
  }
  // The well-known check value of CRC-32 over these nine digits; another polynomial or bit order
  // would give a different number.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace suite::internal
