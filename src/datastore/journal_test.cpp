// The journal's records and framing: a change record applied to the old
// document gives the new one, and a damaged journal is told from a torn one.
#include "datastore/journal.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "datastore/settings_split.h"
#include "datastore/store_internal.h"

namespace datastore::internal {
namespace {

// The default stamp is a fixed number, so two rows built from the same arguments encode to the
// same text. Cases that pass 1765000100 give the edited row a time 100 seconds later, so the time
// has to travel in the record as well.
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

// Tests compare documents through this text, not member by member. A failed encode is reported
// without stopping the test and yields an empty string.
std::string text(const State& s) {
  auto t = encodeState(s);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string();
}

// A function named base does not hide the base namespace, because a name before :: is looked up
// among namespaces and types only. Values are built anew on each call, so two calls share no
// pointers; tests that need unchanged values to stay identical copy one State instead of calling
// this twice.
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

// Each change runs on a copy of the old document. The record taken between the two is applied to
// the old document, and the result must encode to the same text as the changed copy.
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
         // Positions shift after the erase: with r2 gone, index 1 is r3, so the edit lands on r3
         // and the collection ends as r1, r3, r9.
         auto& r = s.items["rows"];
         r.erase(1);
         r.Mut(1) = row("r3", {{"n", 33}});
         r.push_back(row("r9", {{"n", 9}}));
       }},
      {"rows moved",
       [](State& s) {
         auto& r = s.items["rows"];
         // A copy, not a reference: the next line overwrites slot 0, and r1 must survive to be put
         // into slot 2. The order becomes r3, r2, r1 with no row's content changed, so the record
         // has to carry order too.
         const Item first = r[0];
         r.Mut(0) = r[2];
         r.Mut(2) = first;
       }},
      {"new row before old ones",
       [](State& s) {
         // The new row goes in front by way of a plain vector that is then assigned back, giving
         // r0, r1, r2, r3. A record that could merely append would replay r0 at the wrong end.
         auto v = s.items["rows"].ToVector();
         v.insert(v.begin(), row("r0", {{"n", 0}}));
         s.items["rows"] = std::move(v);
       }},
      {"duplicate id written",
       [](State& s) {
         // The collection now holds r1 twice, at index 0 and index 3, so an id alone no longer
         // says which row is meant. Both must come back, in their places.
         s.items["rows"].push_back(row("r1", {{"dup", true}}));
       }},
      {"collection emptied", [](State& s) { s.items["rows"].clear(); }},
      {"collection dropped", [](State& s) { s.items.erase("other"); }},
      {"collection created", [](State& s) { s.items["fresh"] = {row("f1", {{"z", "中文"}})}; }},
      {"log entry appended", [](State& s) { s.logs.push_back(entry("l3", "删除记录")); }},
      {"log cut at the front and appended",
       [](State& s) {
         // Dropping l1 and adding two leaves l2, l3, l4: the log loses entries at one end and
         // gains them at the other within one record.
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
    const State before = base();
    // Copying keeps the values shared between the two states, which is what lets encodeChange see
    // the untouched ones as the same by identity.
    State after = before;
    c.change(after);
    auto body = encodeChange(before, after, 7);
    ASSERT_TRUE(body) << body.error().message();
    // Read back the way recovery reads it: the old document from its text.
    State replayed;
    // The decoded state shares no values with before, so the record must be complete in itself and
    // cannot lean on pointers into the old document.
    ASSERT_TRUE(decodeState(text(before), replayed));
    // Starts at 0 so that the 7 checked below can only have come out of the record.
    uint64_t seq = 0;
    auto st = applyChange(*body, replayed, seq);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(text(replayed), text(after));
  }
}

TEST(JournalRecordTest, RecordHoldsOnlyWhatChanged) {
  State before = base();
  Rows& rows = before.items["big"];
  for (int i = 0; i < 2000; ++i) rows.push_back(row(std::to_string(100000 + i), {{"pad", std::string(100, 'x')}}));
  State after = before;
  // Ids run from 100000, so index 1000 already holds id 101000: this changes a row's content and
  // leaves its id and place alone.
  after.items["big"].Mut(1000) = row("101000", {{"pad", "changed"}});
  auto body = encodeChange(before, after, 1);
  ASSERT_TRUE(body);
  EXPECT_LT(body->size(), 2000u) << "a one-row change wrote " << body->size() << " bytes";
  // Guards the fixture: 2000 rows with 100 bytes of padding are 200000 bytes before ids and
  // punctuation, so a record under 2000 bytes cannot be holding the collection.
  EXPECT_GT(text(before).size(), 200000u);
}

// A collection over many chunks: the record looks only at the chunks that
// differ, and must still replay to the same document, also where an id
// repeats in a chunk it skipped.
TEST(JournalRecordTest, ChangesAmongManyChunksReplay) {
  // Row ids follow their index, b0 to b699, so a case can name a row by its position. The ten
  // extra settings are s0 to s9.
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
  // The size bounds show that a small change stays small; the three repeated-id cases have none,
  // since there the record may hold the whole collection. The erase_if case matches four-character
  // ids with a 2 after the b, which is b200 to b299, so 100 rows go at once.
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
         // Index 650 takes the id b3, which also stands at index 3, far from the edit. A record
         // that looked just at the differing rows would miss the repeat.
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
         s.items["big"].Mut(0) = row("b600", {{"n", 0}});
       },
       0},
      {"settings among many",
       [](State& s) {
         s.settings.erase("s3");
         // Three kinds of change in one record: s3 is deleted, s77 is new because the fixture
         // stops at s9, and s5 goes from 5 to 55.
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
    // Deleting a repeated id needs the repeat in the old document, so this case moves one step on:
    // its first change becomes the starting point and the deletion becomes the change recorded.
    if (std::string(c.name) == "a deleted id repeats in a skipped chunk") {
      // b600 stands twice in after; now delete one of them.
      State later = after;
      // The earlier edit replaced row 0 in place, so index 600 is still the original b600. The
      // copy at index 0 remains, and replay must not remove that one instead.
      later.items["big"].erase(600);
      before = after;
      after = later;
    }
    auto body = encodeChange(before, after, 9);
    ASSERT_TRUE(body) << body.error().message();
    if (c.max_bytes > 0) EXPECT_LT(body->size(), c.max_bytes) << "the record wrote " << body->size() << " bytes";
    State replayed;
    ASSERT_TRUE(decodeState(text(before), replayed));
    uint64_t seq = 0;
    auto st = applyChange(*body, replayed, seq);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(text(replayed), text(after));
  }
}

// An empty list gives an empty string, which the scan test relies on to get offset 0 for the first
// frame.
std::string frames(const std::vector<std::string>& bodies) {
  std::string out;
  for (const auto& b : bodies) appendFrame(out, kFrameChange, b);
  return out;
}

// A document of counters held apart (as "speech-stats" is): its text is the
// whole document's, each change records only the entries it touched, and
// replaying the records gives the same document, whichever way it changed.
TEST(JournalRecordTest, SplitDocumentRecordsChangedEntriesAndReplays) {
  json counts = json::object();
  // Values cycle through 0.0 to 6.0 as doubles, and the number in the key is 10000 + i, so the
  // entry for 10005 starts as 5.0. The cases below pick their keys from this range, 10000 to
  // 12999.
  for (int i = 0; i < 3000; ++i) counts["1|2|" + std::to_string(10000 + i) + "|2026-01-01"] = double(i % 7);
  counts["a<b&\u4e2d|x"] = 1.5;  // escapes and non-ASCII in keys
  const json whole{{"counts", counts}, {"updated_at", "t0"}, {"z", {{"n", 1}}}};
  State start = base();
  // The assertion after this matters: if the document were held whole, the cases would pass or
  // fail without testing split storage.
  start.settings["speech"] = holdSettings(whole);
  ASSERT_TRUE(start.settings["speech"].Split());
  // The split document is written as the whole one would be.
  State plain = base();
  plain.settings["speech"] = share(whole);
  ASSERT_EQ(text(start), text(plain));

  struct Case {
    const char* name;
    std::function<SettingsValue(const SettingsValue&)> change;
    size_t max_record;
  };
  const std::vector<Case> cases = {
      {"patched",
       [](const SettingsValue& v) {
         // One patch covers an overwrite (10005 from 5.0 to 99), an insert (99999 lies beyond the
         // generated keys), a removal (10007), the removal of a key that does not exist, and a new
         // value for a member outside counts.
         return patchSettings(v, "counts", json{{"1|2|10005|2026-01-01", 99}, {"1|2|99999|2026-01-02", 1}},
                              {"1|2|10007|2026-01-01", "absent"}, json{{"updated_at", "t1"}});
       },
       1000},
      {"every entry removed",
       [](const SettingsValue& v) {
         std::vector<std::string> all;
         // The document needs a name: the loop below walks a reference into it, and a temporary
         // could be destroyed before the first iteration.
         const json doc = wholeSettings(v);
         for (const auto& [k, e] : doc["counts"].items()) all.push_back(k);
         return patchSettings(v, "counts", json::object(), all, json::object());
       },
       200000},
      {"rewritten whole with one change",
       [](const SettingsValue& v) {
         json doc = wholeSettings(v);
         doc["counts"]["1|2|10001|2026-01-01"] = 42;
         doc.erase("z");
         // The old value is passed along with the rebuilt document. Every entry was copied out and
         // back, yet the record must stay under 1000 bytes, so entries that did not change have to
         // be recognised as such.
         return holdSettings(std::move(doc), v);
       },
       1000},
      {"a second member grows",
       [](const SettingsValue& v) {
         json doc = wholeSettings(v);
         // The member more does not exist yet; indexing creates it as an object, which then grows
         // to 600 entries beside counts.
         for (int i = 0; i < 600; ++i) doc["more"]["k" + std::to_string(i)] = i;
         return holdSettings(std::move(doc), v);
       },
       200000},
      {"patched into a plain document",
       [](const SettingsValue&) {
         // Ignores the value it is given and patches a small plain document, so the record
         // replaces the large split one with a document of another shape.
         return patchSettings(SettingsValue(share(json{{"counts", {{"k", 1}}}, {"x", 1}})), "counts", json{{"j", 2}},
                              {}, json{{"y", 2}});
       },
       200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State before = start;
    State after = before;
    after.settings["speech"] = c.change(before.settings["speech"]);
    // The same document held whole: the text both must give.
    State expect = before;
    // Built from the changed value itself, so the comparison is between two ways of holding one
    // document.
    expect.settings["speech"] = share(wholeSettings(after.settings["speech"]));
    ASSERT_EQ(text(after), text(expect));

    auto body = encodeChange(before, after, 7);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_LT(body->size(), c.max_record) << "the record holds " << body->size() << " bytes";
    // Replays first onto a copy that still shares the split values with before; the later pass
    // starts from decoded text, where nothing is shared.
    State replayed = before;
    uint64_t seq = 0;
    ASSERT_TRUE(applyChange(*body, replayed, seq));
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(text(replayed), text(expect));
    // And once more from the document as the file gives it back.
    State reread;
    ASSERT_TRUE(decodeState(text(before), reread));
    ASSERT_TRUE(applyChange(*body, reread, seq));
    EXPECT_EQ(text(reread), text(expect));
  }
}

TEST(JournalRecordTest, MalformedMergeListIsDamage) {
  State before = base();
  json counts = json::object();
  for (int i = 0; i < 600; ++i) counts["k" + std::to_string(i)] = i;
  before.settings["speech"] = holdSettings(json{{"counts", counts}});
  State after = before;
  after.settings["speech"] = patchSettings(before.settings["speech"], "counts", json{{"k1", 5}}, {}, json::object());
  auto body = encodeChange(before, after, 3);
  ASSERT_TRUE(body);
  // The loop below replaces exactly this fragment, and replace would throw if find returned npos.
  // It also proves that the record took the merged form.
  ASSERT_NE(body->find("\"settings_merged\":{\"speech\":{\"counts\":[]}}"), std::string::npos) << *body;
  // The replacements remain valid JSON, so the refusal has to come from checking shapes and names:
  // a number in the list, an object in place of the list, an array in place of the object, and a
  // document the state does not have.
  for (const char* bad :
       {"\"settings_merged\":{\"speech\":{\"counts\":[1]}}", "\"settings_merged\":{\"speech\":{\"counts\":{}}}",
        "\"settings_merged\":[]", "\"settings_merged\":{\"nothere\":{\"counts\":[]}}"}) {
    std::string damaged = *body;
    damaged.replace(damaged.find("\"settings_merged\":{\"speech\":{\"counts\":[]}}"),
                    std::string_view("\"settings_merged\":{\"speech\":{\"counts\":[]}}").size(), bad);
    // A fresh copy per variant, because a failed apply may leave the state partly changed.
    State s = before;
    uint64_t seq = 0;
    EXPECT_FALSE(applyChange(damaged, s, seq)) << bad;
  }
}

TEST(JournalScanTest, TellsTornTailFromDamage) {
  // Bodies as the store writes them: JSON objects.
  const std::vector<std::string> bodies = {R"({"seq":1})", R"({"seq":2,"k":"second record"})", R"({"seq":3})",
                                           R"({"seq":4,"k":"last"})"};
  const std::string whole = frames(bodies);
  // Offset of frame i, found by framing the bodies before it; at(4) is the length of the whole
  // text. A frame adds 9 bytes to its body (4 length, 4 checksum, 1 kind), so the offsets are 0,
  // 18, 56, 74 and the end is 103.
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
    std::vector<size_t> frames;    // the frames that check (by index in whole)
    std::vector<size_t> repaired;  // of those, the ones found by their checksum alone
    size_t damaged = 0;            // the damaged bytes' frame (4: after the last)
    bool one_frame = false;
  };
  // Outside the valid indexes 0 to 4, so it can mean both "no damaged bytes" and, further down, "a
  // repaired offset that was not expected".
  const size_t none = 99;
  // Frame 2 has length 10; setting its top byte to 1 makes it 16777226, far past the end, while
  // frame 1's length drops from 30 to 3. Changing a body byte leaves the length right, hence
  // one_frame; zeroing the frame destroys the length too, hence not. Zeros alone after the last
  // frame count as torn, but 8 zeros followed by text are damage of 15 bytes, from 103 to 118.
  const std::vector<Case> cases = {
      // A file the filesystem grew before a power cut but never filled.
      {"zeros after the last whole frame",
       [](std::string& t) { t.append(4096, '\0'); },
       JournalScan::kTorn,
       {0, 1, 2, 3},
       {},
       none},
      {"last frame written in full but with a wrong byte",
       [](std::string& t) { t.back() ^= 0x20; },
       JournalScan::kDamaged,
       {0, 1, 2},
       {},
       3,
       true},
      // A length damaged alone: the checksum still covers the frame up to
      // the next one, so it counts (and so does everything after it).
      {"length of a middle frame damaged",
       [&](std::string& t) { t[at(2) + 3] = 0x01; },
       JournalScan::kDamaged,
       {0, 1, 2, 3},
       {2},
       none},
      {"length of a middle frame cut down",
       [&](std::string& t) { t[at(1)] = 0x03; },
       JournalScan::kDamaged,
       {0, 1, 2, 3},
       {1},
       none},
      // Damage inside a frame: the frames after it still count.
      {"a byte changed in a middle frame",
       [&](std::string& t) { t[at(1) + 12] ^= 0x20; },
       JournalScan::kDamaged,
       {0, 2, 3},
       {},
       1,
       true},
      {"a middle frame zeroed",
       [&](std::string& t) { std::fill(t.begin() + at(1), t.begin() + at(2), '\0'); },
       JournalScan::kDamaged,
       {0, 2, 3},
       {},
       1},
      {"zero length, then bytes",
       [&](std::string& t) { t.append(8, '\0').append("garbage"); },
       JournalScan::kDamaged,
       {0, 1, 2, 3},
       {},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = whole;
    c.change(t);
    // The frame bodies are views into t, so t must stay alive and unchanged while s is being
    // checked.
    auto s = scanJournal(t);
    EXPECT_EQ(s.tail, c.tail);
    ASSERT_EQ(s.frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(s.frames[i].body, bodies[c.frames[i]]) << i;
      EXPECT_EQ(s.frames[i].offset, at(c.frames[i])) << i;
    }
    std::vector<size_t> repaired;
    // Turns offsets back into frame indexes; the cases damage the length of frame 1 or 2 alone, so
    // any other offset becomes none and fails the comparison.
    for (size_t offset : s.repaired) repaired.push_back(offset == at(1) ? 1 : offset == at(2) ? 2 : none);
    EXPECT_EQ(repaired, c.repaired);
    if (c.damaged == none) {
      EXPECT_TRUE(s.damage.empty());
    } else {
      ASSERT_EQ(s.damage.size(), 1u);
      EXPECT_EQ(s.damage[0].offset, c.damaged == 4 ? whole.size() : at(c.damaged));
      // Damage must reach exactly to the next frame's start, or to the end of the text for
      // appended bytes, so no good frame is swallowed and no bad byte goes unreported.
      EXPECT_EQ(s.damage[0].offset + s.damage[0].size, c.damaged == 4 ? t.size() : at(c.damaged + 1));
      EXPECT_EQ(s.damage[0].one_frame, c.one_frame);
    }
    // The end of the last frame that checks, even with damage before it: 74 when the last frame is
    // bad, 103 when a middle one is.
    EXPECT_EQ(s.good_bytes, at(c.frames.back() + 1));
  }
}

TEST(JournalScanTest, MarksRoundTrip) {
  uint64_t seq = 0;
  std::string hash;
  ASSERT_TRUE(decodeMark(encodeMark(42, sha256Hex("abc")), seq, hash));
  EXPECT_EQ(seq, 42u);
  // Fixed known digests, here and for the CRC below, catch what a round trip cannot: a changed
  // hash would still agree with itself but no longer match files already on disk.
  EXPECT_EQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Refused in turn: no JSON at all, missing members, an array, a negative sequence number, and a
  // mark without its hash.
  for (const char* bad : {"", "{}", "[1]", R"({"seq":-1,"sha256":"x"})", R"({"seq":1})"}) {
    EXPECT_FALSE(decodeMark(bad, seq, hash)) << bad;
  }
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace datastore::internal
