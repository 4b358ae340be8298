/*
 * Runs SharedList and SharedMap beside std::vector and std::map through the same seeded random
 * edits, and checks how much the lists share, when their stamps move and how few elements
 * EqualRange compares. The contents overloads flatten both sides to plain values for comparison.
 * Copies taken between edits are compared with what they held at the time, so a write into a chunk
 * still shared would show up as a changed copy.
 */
#include "datastore/shared_list.h"

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/shared_map.h"

namespace datastore {
namespace {

std::vector<int> contents(const SharedList<int>& l) {
  std::vector<int> out;
  for (int v : l) out.push_back(v);
  EXPECT_EQ(out.size(), l.size());
  // Indexing finds its chunk through the list's table of chunk starts, which iteration does not
  // use, so a wrong start shows here even when the loop above reads correctly.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(l[i], out[i]) << "at " << i;
  return out;
}

// Random edits against a plain vector; every copy taken on the way must keep
// what it held (the store's readers rely on that).
TEST(SharedListTest, BehavesLikeAVectorAndCopiesNeverChange) {
  std::mt19937 rng(7);
  SharedList<int> list;
  std::vector<int> model;
  std::vector<std::pair<SharedList<int>, std::vector<int>>> copies;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    // An empty model forces an append, which keeps the rng() % model.size() below from dividing by
    // zero.
    if (op < 45 || model.empty()) {
      list.push_back(step);
      model.push_back(step);
    } else if (op < 70) {
      const size_t i = rng() % model.size();
      list.Mut(i) = -step;
      model[i] = -step;
    } else if (op < 80) {
      const size_t i = rng() % model.size();
      list.erase(i);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (op < 85) {
      // Up to 69 elements: a cut can pass a whole chunk of 64 or ask for more than the list holds,
      // so the model's count is clamped.
      const size_t n = rng() % 70;
      list.erase_front(n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
    } else if (op < 90) {
      const int mod = 2 + static_cast<int>(rng() % 9);
      std::vector<int> asked;
      const size_t removed = list.erase_if([&](int v) {
        asked.push_back(v);
        return v % mod == 0;
      });
      // Must run before the next check, whose std::erase_if removes the same elements from the
      // model.
      EXPECT_EQ(asked, model) << "each element is asked once, in order";
      EXPECT_EQ(removed, static_cast<size_t>(std::erase_if(model, [&](int v) { return v % mod == 0; })));
    } else if (op < 93) {
      for (int& v : list.MutAll()) v += 1;
      for (int& v : model) v += 1;
    } else {
      // Each copy keeps its chunks in use, so later edits to those chunks have to take the copying
      // path.
      copies.emplace_back(list, model);
    }
    if (step % 97 == 0) ASSERT_EQ(contents(list), model) << "step " << step;
  }
  EXPECT_EQ(contents(list), model);
  for (const auto& [copy, held] : copies) EXPECT_EQ(contents(copy), held);
  EXPECT_EQ(contents(SharedList<int>(model)), model);
}

TEST(SharedListTest, AnEditCopiesOnlyItsChunk) {
  std::vector<int> values(1000);
  for (int i = 0; i < 1000; ++i) values[static_cast<size_t>(i)] = i;
  const SharedList<int> before(values);
  SharedList<int> after = before;
  after.Mut(500) = -1;
  after.push_back(1000);
  size_t shared = 0;
  // 1000 values make 16 chunks, the last holding 40. Index 500 lies in chunk 7 (448 to 511), and
  // the append fits into chunk 15, so the counts stay equal and 14 chunks are shared.
  for (size_t k = 0; k < before.ChunkCount(); ++k) shared += before.SameChunk(k, after, k) ? 1 : 0;
  EXPECT_EQ(shared, before.ChunkCount() - 2) << "the edited and the last chunk are new, the rest shared";
  EXPECT_EQ(before[500], 500);
}

// Readers keep what they derived from a list while its stamp stays: every
// operation that changes the elements must move it to a stamp never seen,
// and a copy taken before must keep the old one.
TEST(SharedListTest, EveryChangeMovesTheStamp) {
  std::vector<int> values(300);
  for (int i = 0; i < 300; ++i) values[static_cast<size_t>(i)] = i;
  const SharedList<int> base(values);
  const std::vector<std::pair<const char*, std::function<void(SharedList<int>&)>>> changes = {
      {"Mut", [](SharedList<int>& l) { l.Mut(150) = -1; }},
      {"MutAll", [](SharedList<int>& l) { (void)l.MutAll(); }},
      {"push_back", [](SharedList<int>& l) { l.push_back(-1); }},
      {"clear", [](SharedList<int>& l) { l.clear(); }},
      {"erase", [](SharedList<int>& l) { l.erase(10); }},
      {"erase_front", [](SharedList<int>& l) { l.erase_front(70); }},
      {"erase_front of all", [](SharedList<int>& l) { l.erase_front(1000); }},
      {"erase_if", [](SharedList<int>& l) { l.erase_if([](int v) { return v % 7 == 0; }); }},
      {"assigned a vector",
       [](SharedList<int>& l) {
         // Goes through the implicit constructor from a vector, which draws a new stamp of its
         // own.
         l = std::vector<int>{1, 2};
       }},
  };
  // 0 is the stamp of a list never changed, so a cleared list may not fall back to it. Stamps
  // collect across all the changes, so two different results may not share one either.
  std::set<uint64_t> seen{0, base.Stamp()};
  for (const auto& [name, change] : changes) {
    SharedList<int> list = base;
    const SharedList<int> copy = list;
    change(list);
    EXPECT_TRUE(seen.insert(list.Stamp()).second) << name;
    EXPECT_EQ(copy.Stamp(), base.Stamp()) << name;
    EXPECT_EQ(contents(copy), values) << name;
  }
  // What changes nothing may keep the stamp.
  SharedList<int> list = base;
  EXPECT_EQ(list.erase_if([](int) { return false; }), 0u);
  list.erase_front(0);
  EXPECT_EQ(list.Stamp(), base.Stamp());
}

// The audit log's step: cut at the front, one entry added. The kept run is
// found equal with a look at the chunks the edit copied, not at every entry.
TEST(SharedListTest, EqualRangeLooksOnlyAtChunksNotShared) {
  std::vector<int> values(2000);
  for (int i = 0; i < 2000; ++i) values[static_cast<size_t>(i)] = i;
  const SharedList<int> before(values);
  SharedList<int> after = before;
  after.erase_front(1);
  after.push_back(2000);
  int asked = 0;
  auto eq = [&](int a, int b) {
    ++asked;
    return a == b;
  };
  EXPECT_TRUE(after.EqualRange(0, before, 1, 1999, eq));
  // The first chunk gives 63 comparisons and the last 16, so 79 in all; the 30 chunks between are
  // the same objects at the same offsets and are skipped.
  EXPECT_LE(asked, 2 * 64) << "the chunks the cut and the append copied";
  EXPECT_FALSE(after.EqualRange(0, before, 0, 1999, eq));
  // Both positions fall in the same shared chunk, but at offset 41 in after and 40 in before.
  // Equal chunk pointers alone must not count as equal elements.
  EXPECT_FALSE(after.EqualRange(1000, before, 1000, 1000, eq)) << "shifted by the cut";

  // A random cut between random places agrees with the plain comparison.
  std::mt19937 rng(11);
  SharedList<int> edited = before;
  edited.Mut(777) = -1;
  for (int round = 0; round < 500; ++round) {
    const size_t n = rng() % 300;
    // The + 1 lets a run end exactly at the last element, while at + n stays within the 2000 that
    // EqualRange asserts.
    const size_t at = rng() % (2000 - n + 1), o_at = rng() % (2000 - n + 1);
    bool plain = true;
    // The values are distinct, so a run is equal only when it is empty, or when both starts match
    // and index 777 lies outside it.
    for (size_t i = 0; i < n; ++i) plain = plain && before[at + i] == edited[o_at + i];
    EXPECT_EQ(before.EqualRange(at, edited, o_at, n, std::equal_to<int>()), plain)
        << "at " << at << " o_at " << o_at << " n " << n;
  }
}

std::vector<std::pair<std::string, int>> contents(const SharedMap<int>& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  EXPECT_EQ(out.size(), m.size());
  return out;
}

std::vector<std::pair<std::string, int>> contents(const std::map<std::string, int>& m) {
  return {m.begin(), m.end()};
}

TEST(SharedMapTest, BehavesLikeAMapAndDiffFindsEveryChange) {
  std::mt19937 rng(11);
  SharedMap<int> map;
  std::map<std::string, int> model;
  // 2400 steps over 600 keys make repeats common, so overwrites, erasures of present keys and
  // refused emplaces all get their turn. Keys sort as text: k10 comes before k2.
  auto key = [&] { return "k" + std::to_string(rng() % 600); };
  for (int round = 0; round < 40; ++round) {
    const SharedMap<int> before = map;
    const std::map<std::string, int> model_before = model;
    for (int step = 0; step < 60; ++step) {
      const std::string k = key();
      switch (rng() % 4) {
        case 0:
        case 1:
          map[k] = step;
          model[k] = step;
          break;
        case 2:
          EXPECT_EQ(map.erase(k), model.erase(k));
          break;
        default:
          // emplace must leave a present key's value alone; the negative number makes a wrong
          // overwrite visible in the round's comparison.
          EXPECT_EQ(map.emplace(k, -step), model.emplace(k, -step).second);
      }
    }
    ASSERT_EQ(contents(map), contents(model)) << "round " << round;
    ASSERT_EQ(contents(before), contents(model_before)) << "a copy kept what it held";
    // "a" sorts before every key, so its lower bound is the first entry, and "z" after every key,
    // so its lower bound is the end.
    for (const auto& probe : {std::string("k1"), std::string("k35"), std::string("k599"), std::string("a"),
                              std::string("z")}) {
      EXPECT_EQ(map.contains(probe), model.contains(probe));
      auto it = map.lower_bound(probe);
      auto mt = model.lower_bound(probe);
      if (mt == model.end()) {
        EXPECT_TRUE(it == map.end());
      } else {
        ASSERT_FALSE(it == map.end());
        EXPECT_EQ(it->first, mt->first);
      }
    }
    // Diff replays the round's changes onto the old model.
    std::map<std::string, int> replayed = model_before;
    // Diff sees only the round's two ends: a key added and erased again within the round needs no
    // call. A missed put or erase leaves replayed unlike the model.
    SharedMap<int>::Diff(
        before, map, [&](const std::string& k, int v) { replayed[k] = v; },
        [&](const std::string& k) { replayed.erase(k); });
    EXPECT_EQ(replayed, model);
  }
}

}  // namespace
}  // namespace datastore
