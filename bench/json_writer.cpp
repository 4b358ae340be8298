// Times the JSON writer against nlohmann's dump(2) on a ~10 MB document shaped
// like the data file: many small records with texts, numbers and nesting.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

// Builds one document in memory, then serialises it with both writers in turn, five rounds each,
// and prints the best time and the throughput of each. Building stays outside the timing, and both
// writers indent by 2, so they do comparable work. The texts mix Chinese, quotes and a newline, so
// escaping and multi-byte characters are exercised too.
nlohmann::json makeDocument(size_t target_bytes) {
  nlohmann::json items = nlohmann::json::array();
  nlohmann::json doc = {{"version", 1}, {"settings", {{"prefix", "/"}, {"enabled", true}}}};
  size_t approx = 0;
  for (int i = 0; approx < target_bytes; ++i) {
    nlohmann::json item = {
        {"id", "5f2a9c0d1e3b4a6f7c8d9e0" + std::to_string(i % 10)},
        {"group_id", 100000000 + i},
        {"user_id", 2000000000ULL + static_cast<unsigned long long>(i)},
        {"text", "欢迎新成员加入本群，请先阅读群公告 <rules> & \"notes\"\n第" + std::to_string(i) + "条"},
        {"score", i * 0.25},
        {"tags", {"alpha", "beta", "gamma"}},
        {"meta", {{"created_at", "2026-12-14T09:41:03+08:00"}, {"count", i}, {"ok", i % 2 == 0}}},
    };
    // A fixed estimate per item instead of a measured size: 10485760 / 330 ends the loop after
    // 31776 items.
    approx += 330;
    items.push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  return doc;
}

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  nlohmann::json doc = makeDocument(10u << 20);
  std::string ours, theirs;
  double best_ours = 1e9, best_theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    // The minimum over the rounds drops those slowed by other load; starting at 1e9 seconds lets
    // the first round replace it.
    best_ours = std::min(best_ours, seconds([&] { ours = base::WriteJSON(doc, 2).value(); }));
    best_theirs = std::min(best_theirs, seconds([&] { theirs = doc.dump(2); }));
  }
  const double mb = static_cast<double>(ours.size()) / 1e6;
  std::printf("document: %.1f MB (indented)\n", mb);
  std::printf("JsonWriter(2): %.1f ms, %.0f MB/s\n", best_ours * 1e3, mb / best_ours);
  std::printf("dump(2):       %.1f ms, %.0f MB/s\n", best_theirs * 1e3,
              static_cast<double>(theirs.size()) / 1e6 / best_theirs);
  return 0;
}
