/*
 * Runs connections one after another until the context ends, spacing out retries. Each pass waits
 * for an endpoint if there is none, runs a connection, then either loops at once or backs off by
 * the attempt count.
 */
#include "app/reconnect.h"

#include <chrono>

namespace app {

namespace {
constexpr base::Nanos kBaseDelay = std::chrono::seconds(2);
constexpr base::Nanos kMaxDelay = std::chrono::seconds(60);
constexpr base::Nanos kStableConnection = std::chrono::seconds(120);
}  // namespace

base::Nanos reconnectDelay(int64_t attempt, const base::Clock& clock) {
  if (attempt < 1) attempt = 1;
  base::Nanos base_delay = kBaseDelay;
  // Stopping at the cap keeps a huge attempt from overflowing: attempt 6 reaches 64 s, which the
  // clamp cuts to 60.
  for (int64_t i = 1; i < attempt && base_delay < kMaxDelay; ++i) base_delay *= 2;
  if (base_delay > kMaxDelay) base_delay = kMaxDelay;
  // The extra 1 makes a full fifth reachable: 0 to 400,000,000 ns for 2 s.
  const int64_t span = base_delay.count() / 5 + 1;
  int64_t jitter = base::UnixNanos(clock.Now()) % span;
  if (jitter < 0) jitter += span;  // a clock before the epoch
  return base_delay + base::Nanos(jitter);
}

void runMainLoop(const base::ContextPtr& ctx, const LoopDeps& deps) {
  int64_t attempts = 0;
  while (!ctx->Done()) {
    if (!deps.configured()) {
      deps.mark_status("等待配置", kWaitingForConfigHint);
      deps.log->Info("等待 WebUI 配置Velmora NT WebSocket 服务", {{"webui", "http://" + deps.web_address}});
      if (!deps.wait_for_configuration(ctx)) {
        if (ctx->Done()) break;
        deps.sleep(ctx, std::chrono::seconds(1));  // never spin on an odd wake-up
        continue;
      }
    }
    const base::SteadyTime started = deps.clock->Monotonic();
    const base::Error err = deps.run_connection(ctx);
    // Resetting before the increment makes the next delay start from 2 s again.
    if (deps.clock->Monotonic() - started >= kStableConnection) attempts = 0;
    // Read again because the endpoint may have been cleared meanwhile; then neither error nor
    // attempt is recorded.
    const bool still_configured = deps.configured();
    if (still_configured) deps.mark_status("异常", err.message());
    if (ctx->Done()) break;
    if (!still_configured) continue;
    ++attempts;
    const base::Nanos delay = reconnectDelay(attempts, *deps.clock);
    deps.log->Warn("SDK 连接结束，准备重连", {{"error", err}, {"retry_in", delay}});
    deps.sleep(ctx, delay);
  }
}

}  // namespace app
