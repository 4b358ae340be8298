// Data store figures:
//  1. a save of a ~10 MB document (encode, write, fsync, renames, directory
//     fsync): median and p95 ms per save and the writer's MB/s, with the
//     encoding alone timed apart;
//  2. Items and Settings on a collection of 100,000 rows, alone and while
//     another thread saves in a loop: read latency (reads copy rows, never
//     their values), and Settings alone back to back for its tail.
// Usage: bench_store_bench [directory]  (default: a new directory in /tmp)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "datastore/store.h"
#include "datastore/store_internal.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::hexID;
using bench::msSince;

// Builds a data file for each benchmark, opens it as a store, times single calls into a vector of
// milliseconds and reduces each vector to the percentiles held here. The save part also decodes
// the file into a separate state, so that encoding can be timed without the store's other work.
// The read part runs the same measurement twice on one store, the second time against a writer
// thread. The two parts use their own subdirectories, and the second runs only if the first
// returned 0.
struct Stats {
  double p50, p95, p99, max;
};

// Sorts its own copy, so the caller's samples keep their order. The index is q times the count,
// rounded down and capped at the last element: 30 samples give indexes 15, 28 and 29 for p50, p95
// and p99. The vector must not be empty, since the cap and back() both need an element.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.95), at(0.99), v.back()};
}

// A data file shaped like a real one: group records with a handful of
// fields, some Chinese text, numbers and lists.
json groupRow(int i) {
  return {{"id", hexID(i)},
          {"module", "group-authorizations"},
          {"values",
           {{"group_id", std::to_string(700000000 + i)},
            {"self_id", "10001"},
            {"owner", std::to_string(200000000 + i)},
            {"deputies", {"30001", "30002"}},
            {"enabled", i % 3 != 0},
            {"welcome", "欢迎 <新成员> 加入本群 & 阅读群公告，第" + std::to_string(i) + "条"},
            {"warn_limit", 3},
            {"score", i * 0.25}}},
          {"created_at", "2026-12-14T09:41:03.123456789+08:00"},
          {"updated_at", "2026-12-14T09:41:03.123456789+08:00"}};
}

json smallRow(int i) {
  return {{"id", hexID(i)},
          {"module", "big"},
          {"values", {{"qq", std::to_string(100000 + i)}, {"n", i}}},
          {"created_at", "2026-12-14T09:41:03Z"},
          {"updated_at", "2026-12-14T09:41:03Z"}};
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before a caller
// opens the path or asks for its size.
void writeFile(const fs::path& path, const json& doc) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << doc.dump();
}

int saveBenchmark(const fs::path& dir) {
  const fs::path path = dir / "save" / "suite.json";
  json rows = json::array();
  for (int i = 0; i < 16700; ++i) rows.push_back(groupRow(i));
  writeFile(path, {{"version", 1}, {"items", {{"group-authorizations", rows}}}});

  auto opened = datastore::Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = *opened;
  // Writes the key once before any timing, so the timed saves below change an entry that is
  // already there.
  if (!store->UpdateRuntimeSettings("bench/tick", json{{"n", 0}})) return 1;
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;

  // Encoding alone, on the same document.
  datastore::State state;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!datastore::internal::decodeState(text, state)) return 1;
  // As a save does it: the cache and the buffer live from one save to the next.
  std::vector<double> encode, encode_cached;
  datastore::internal::EncodeCache cache;
  std::string buffer;
  // Each pass encodes the same unchanged state twice: with an empty cache and buffer, then with
  // the pair kept across passes. The fresh pair is created after the clock starts, so its setup
  // and growth count, but it is destroyed at the end of the pass, outside both timings.
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    datastore::internal::EncodeCache fresh;
    std::string scratch;
    if (!datastore::internal::encodeState(state, &fresh, scratch)) return 1;
    encode.push_back(msSince(start));
    start = Clock::now();
    if (!datastore::internal::encodeState(state, &cache, buffer)) return 1;
    // The first pass only fills the kept cache, so its time is left out and 14 of the 15 samples
    // remain.
    if (i > 0) encode_cached.push_back(msSince(start));
  }

  std::vector<double> saves;
  // Starts at 1 because the untimed update stored 0; every save therefore carries a value
  // different from the last.
  for (int i = 1; i <= 30; ++i) {
    auto start = Clock::now();
    if (!store->UpdateRuntimeSettings("bench/tick", json{{"n", i}})) return 1;
    saves.push_back(msSince(start));
  }
  Stats e = stats(encode), c = stats(encode_cached), s = stats(saves);
  std::printf("save of a %.1f MB document (%zu rows), 30 saves:\n", mb, rows.size());
  // The rate divides the file size by the median in seconds: 10 MB at a median of 50 ms is 200
  // MB/s.
  std::printf("  whole save: median %.1f ms, p95 %.1f ms, max %.1f ms; writer %.0f MB/s (median)\n", s.p50, s.p95,
              s.max, mb / (s.p50 / 1e3));
  std::printf("  encoding alone: median %.1f ms (%.0f MB/s) from scratch (first save after open), %.1f ms "
              "reusing unchanged rows; the rest is write, fsync and renames\n",
              e.p50, mb / (e.p50 / 1e3), c.p50);
  return 0;
}

int readBenchmark(const fs::path& dir) {
  const fs::path path = dir / "read" / "suite.json";
  json rows = json::array();
  for (int i = 0; i < 100000; ++i) rows.push_back(smallRow(i));
  json settings = json::object();
  for (int i = 0; i < 50; ++i) settings["field" + std::to_string(i)] = "value " + std::to_string(i);
  writeFile(path, {{"version", 1}, {"settings", {{"s", settings}}}, {"items", {{"big", rows}}}});
  auto opened = datastore::Store::Open(path);
  if (!opened) return 1;
  auto store = *opened;
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;

  // Reads for three seconds with Items and Settings in turn, then for one second with Settings
  // alone. The writer, if there is one, runs through both stretches, so its save count covers them
  // together.
  auto measure = [&](bool with_saves) {
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::thread writer;
    // The reads start only once a first save has succeeded, so thread start-up is not measured as
    // time under load.
    if (with_saves) {
      writer = std::thread([&] {
        for (int n = 0; !done.load(); ++n) {
          if (store->UpdateRuntimeSettings("bench/tick", json{{"n", n}})) saves.fetch_add(1);
        }
      });
      while (saves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> items, sets;
    const auto until = Clock::now() + std::chrono::seconds(3);
    // The deadline is checked between passes, so a pass that has begun is finished and its times
    // are kept, even past the three seconds.
    while (Clock::now() < until) {
      auto start = Clock::now();
      auto got = store->Items("big");
      items.push_back(msSince(start));
      // Checked after the sample is taken, so it costs no measured time; a read during a save must
      // still return the full row count.
      if (got.size() != 100000) std::abort();
      start = Clock::now();
      auto s = store->Settings("s");
      sets.push_back(msSince(start));
    }
    // Settings alone, back to back: enough reads for a tail figure.
    std::vector<double> sets_only;
    const auto settings_until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settings_until) {
      auto start = Clock::now();
      auto s = store->Settings("s");
      sets_only.push_back(msSince(start));
      if (s.size() != 50) std::abort();
    }
    // The flag must be set before the join, because the writer loops until it sees it. The join
    // also comes before the captured locals go out of scope and before the save count is printed.
    done = true;
    if (writer.joinable()) writer.join();
    Stats i = stats(items), s = stats(sets), so = stats(sets_only);
    std::printf("  %s: Items p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu reads); Settings p50 %.3f ms, p99 %.3f ms, "
                "max %.2f ms%s\n",
                with_saves ? "while saving" : "alone       ", i.p50, i.p99, i.max, items.size(), s.p50, s.p99, s.max,
                with_saves ? (", " + std::to_string(saves.load()) + " saves").c_str() : "");
    std::printf("                Settings back to back: p50 %.3f ms, p99 %.3f ms, max %.2f ms (%zu reads)\n", so.p50,
                so.p99, so.max, sets_only.size());
  };
  std::printf("reads on a collection of 100,000 rows (file %.1f MB):\n", mb);
  measure(false);
  measure(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's
    // writable buffer, and tmpl then holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  int rc = saveBenchmark(dir);
  if (rc == 0) rc = readBenchmark(dir);
  // Only a directory made here is removed, also after a failed benchmark; one named on the command
  // line keeps its data files.
  if (argc <= 1) fs::remove_all(dir);
  return rc;
}
