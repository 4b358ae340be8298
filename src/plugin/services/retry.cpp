/*
 * Waits on the manager's timer queue instead of sleeping, and builds the retry loop on that wait.
 */
#include "plugin/services/retry.h"

#include <memory>

#include "base/sync.h"
#include "plugin/manager.h"

namespace plugin::services {

bool waitRuntimeDelay(Manager& m, const base::ContextPtr& ctx, base::Nanos d) {
  if (d <= base::Nanos::zero()) return !ctx->Done();
  auto passed = std::make_shared<base::Event>();
  // The callback shares ownership of the event, so a timer firing after the wait gave up still has
  // a valid one to set.
  uint64_t id = m.after(d, [passed] { passed->Set(); });
  if (id == 0) return false;
  if (passed->Wait(*ctx)) return true;
  m.cancelAfter(id);
  return false;
}

std::pair<int, base::Status> retryWithPauses(Manager& m, const std::function<base::Status()>& action,
                                             const std::function<bool(const base::Error&)>& repeat) {
  base::Status last = base::Ok();
  for (int call = 1; call <= kTaskActionTries; ++call) {
    last = action();
    if (last) return {call, base::Ok()};
    if (call == kTaskActionTries || !repeat(last.error())) return {call, last};
    // The pause grows with the call number: 250 ms after the first failure, 500 ms after the
    // second.
    if (!waitRuntimeDelay(m, m.runtimeContext(), kTaskRetryPause * call)) return {call, last};
  }
  return {kTaskActionTries, last};
}

}  // namespace plugin::services
