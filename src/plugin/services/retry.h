// Pauses and retries on the manager's timer queue, so on its injected clock
// and ended by the manager's close.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"

namespace plugin::services {

inline constexpr int kTaskActionTries = 3;
inline constexpr std::chrono::milliseconds kTaskRetryPause{250};

// Waits d on the manager's timer queue (its injected clock); false when ctx
// ended first or the manager is closed.
bool waitRuntimeDelay(Manager& m, const base::ContextPtr& ctx, base::Nanos d);
// Up to three calls of action, pausing 250 ms then 500 ms between them on
// the manager's timer queue (so on its clock), while repeat holds for the
// failure; the close of the manager ends the pauses. Returns the number of
// calls made and the last result.
std::pair<int, base::Status> retryWithPauses(Manager& m, const std::function<base::Status()>& action,
                                             const std::function<bool(const base::Error&)>& repeat);

}  // namespace plugin::services
