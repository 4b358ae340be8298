// The 运行状态 report on one bot account and the host: layout and the number,
// size and duration formats it uses. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"

namespace sdk {
struct Bot;
struct RuntimeHostStatus;
struct Event;
}  // namespace sdk

namespace plugin::services {

inline constexpr std::string_view kFrameworkName = "Velmora NT";
inline constexpr std::string_view kProgramName = "Quorlin群管";
// The system this build runs on.
inline constexpr std::string_view kBuildSystem = "linux";

// "linux" → "Linux", "darwin" → "macOS", "windows" → "Windows"; others
// trimmed as they are; empty → "未知".
std::string frameworkSystemName(std::string_view name);
// Online time (seconds, milliseconds or a Unix time) as "1天1小时1分1秒";
// "框架未提供" when it does not parse or is below 1.
std::string formatRuntimeDuration(std::string_view online_time, base::SystemTime now);
// "1,234,567"; a text that does not parse counts as 0.
std::string formatGroupedInteger(std::string_view text);
// "512 B", "1.5 KB", "200 KB".
std::string formatRuntimeBytes(int64_t bytes);
// "<used> / <total> (12.5%)", or "暂不可用" when total is 0.
std::string formatRuntimeUsage(uint64_t used, uint64_t total);
// The whole report.
std::string formatRuntimeStatus(const sdk::Bot& bot, const sdk::RuntimeHostStatus& host,
                                std::string_view version, base::SystemTime now);

// The report for one bot account: its record from the framework (15 s from
// ctx; the error is returned as it is) and a fresh host sample.
base::Result<std::string> runtimeStatus(Manager& m, const base::ContextPtr& ctx, std::string_view self_id);
// The 运行状态 command: the report, or "获取运行状态失败：" and the cause.
void handleRuntimeStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);

}  // namespace plugin::services
