// The main reconnect loop: one framework connection at a time, a wait for the
// console while no endpoint is configured, and a growing, jittered back-off
// after each failed connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace app {

// The hint written with "等待配置" into the current service record.
inline constexpr std::string_view kWaitingForConfigHint =
    "请在 WebUI 的“对接框架 / 服务管理”中填写框架 IP 或域名、端口和服务令牌";

// The wait before reconnect attempt number attempt (below 1 counts as 1):
// 2 s doubling up to 60 s, plus a jitter of 0 to a fifth of that taken from
// the clock's nanoseconds since the epoch.
base::Nanos reconnectDelay(int64_t attempt, const base::Clock& clock);

// What the loop needs of the framework client and the plugin manager, as plain
// functions so that the loop can run against fakes.
struct LoopDeps {
  std::function<bool()> configured;
  // Success once configured; the context's error when it ends first.
  std::function<base::Status(const base::ContextPtr&)> wait_for_configuration;
  // Runs one connection to its end and returns why it ended.
  std::function<base::Error(const base::ContextPtr&)> run_connection;
  // Writes a status word and detail into the current service record, if any.
  std::function<void(std::string_view status, std::string_view detail)> mark_status;
  // Waits d or until ctx ends.
  std::function<void(const base::ContextPtr&, base::Nanos)> sleep;
  // The jitter's source (Now) and how long a connection lasted (Monotonic).
  std::shared_ptr<const base::Clock> clock;
  base::Logger* log = nullptr;
  std::string web_address;  // for the "waiting" log line
};

// Runs until ctx is cancelled. Called on one task only.
void runMainLoop(const base::ContextPtr& ctx, const LoopDeps& deps);

}  // namespace app
