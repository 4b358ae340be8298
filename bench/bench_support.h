// Small pieces several benchmarks share: a framework that answers at once,
// the process's memory figures, timing and row ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugin/framework.h"

namespace bench {

// Answers in process at once: every group has the given member list, a sent
// message gets its handle, group info a name and size; anything else null.
// Counts the calls, in all and by action.
class InstantFramework final : public plugin::Framework {
 public:
  explicit InstantFramework(nlohmann::json members) : members_(std::move(members)) {}

  base::Result<nlohmann::json> Call(const base::ContextPtr&, std::string_view action,
                                    const nlohmann::json& params) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu);
      ++actions[std::string(action)];
    }
    if (action == "get_group_member_list") return members_;
    if (action == "send_group_msg") return nlohmann::json{{"msg_seq", 1}, {"msg_random", 2}};
    if (action == "get_group_info") {
      return nlohmann::json{{"group_id", params.value("group_id", nlohmann::json("")).dump()},
                            {"group_name", "测试群"},
                            {"member_count", 300}};
    }
    return nlohmann::json(nullptr);
  }
  bool Connected() const override { return true; }
  void SetEndpoint(std::string, std::string) override {}
  void ClearEndpoint() override {}
  nlohmann::json OverviewMetrics() override { return nlohmann::json::object(); }
  void CountDroppedEvent() override {}

  // Calls of one action so far.
  uint64_t count(const std::string& action) {
    std::lock_guard lk(mu);
    auto it = actions.find(action);
    return it == actions.end() ? 0 : it->second;
  }

  std::atomic<uint64_t> calls{0};
  std::mutex mu;
  std::map<std::string, uint64_t> actions;  // guarded by mu

 private:
  const nlohmann::json members_;
};

// A field of /proc/self/status in KiB, key with its colon ("VmRSS:",
// "VmHWM:"); -1 when absent.
inline long procStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A row id as the data store writes them: 24 hex digits.
inline std::string hexID(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024llx", static_cast<long long>(i));
  return buf;
}

}  // namespace bench
