// Precompiled for every source of a clang build (see the top CMakeLists.txt).
// Most of a source's front-end time here is the standard library, nlohmann
// and the type traits nlohmann instantiates for each value type; making them
// once per build directory halves the compile time of a typical file.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

// Never called: instantiating these here keeps the instantiations in the
// precompiled header (-fpch-instantiate-templates), so files reuse them.
namespace zv_pch_warm {
template <std::size_t N>
inline void jsonFromLiteral() {
  char s[N] = {};
  nlohmann::json j = s;
  nlohmann::json k = {{s, 1}, {s, s}};
  (void)(j == s);
  (void)k;
}
template <std::size_t... I>
inline void jsonFromLiterals(std::index_sequence<I...>) {
  (jsonFromLiteral<I + 1>(), ...);
}
inline void json() {
  jsonFromLiterals(std::make_index_sequence<40>{});
  std::string str;
  int i = 0;
  long l = 0;
  long long ll = 0;
  unsigned u = 0;
  double d = 0;
  bool b = false;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::string> vs;
  std::vector<int> vi;
  std::vector<std::int64_t> v64;
  std::map<std::string, std::string> ms;
  std::vector<nlohmann::json> vj;
  nlohmann::json j = nlohmann::json::parse(str);
  j = nlohmann::json::parse(str, nullptr, false);
  j = str;
  j = std::string_view(str);
  j = i;
  j = l;
  j = ll;
  j = u;
  j = d;
  j = b;
  j = i64;
  j = u64;
  j = vs;
  j = vi;
  j = v64;
  j = ms;
  j = vj;
  j = nlohmann::json::object();
  j = nlohmann::json::array();
  j = nullptr;
  j["a"] = 1;
  j.push_back(j);
  j.emplace_back(str);
  (void)j.dump();
  (void)j.dump(2);
  (void)j.get<std::string>();
  (void)j.get<int>();
  (void)j.get<std::int64_t>();
  (void)j.get<std::uint64_t>();
  (void)j.get<double>();
  (void)j.get<bool>();
  (void)j.get<std::vector<std::string>>();
  (void)j.value("a", 0);
  (void)j.value("a", std::string());
  (void)j.value("a", false);
  (void)j.contains("a");
  (void)j.find("a");
  (void)j.at("a");
  (void)j.size();
  for (auto& [key, value] : j.items()) {
    (void)key;
    (void)value;
  }
  (void)(j == j);
  (void)(j == str);
  (void)(j == i);
}
}  // namespace zv_pch_warm
