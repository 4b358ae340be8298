// The task scheduler's loop: a 15-second tick on the manager's timer queue
// (its injected clock) wakes one loop that runs the three scans in order.
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "plugin/chime/links.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/scheduled/tasks.h"

namespace plugin::dispatch {
namespace {

// The ticker: each timer entry offers its time into a one-slot channel and
// arms the next one. A tick that finds the slot full is dropped, so slow
// scans never cause a burst of late scans.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  explicit Ticker(Manager& m) : m_(m) {}

  void Start() {
    std::lock_guard lk(mu_);
    armLocked();
  }
  // After Stop returns no entry touches the manager any more.
  void Stop() {
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      id = id_;
    }
    m_.cancelAfter(id);
  }
  base::Slot<base::SystemTime>& Ticks() { return ticks_; }

 private:
  void armLocked() {
    if (stopped_) return;
    std::weak_ptr<Ticker> self = weak_from_this();
    id_ = m_.after(scheduled::kTickInterval, [self] {
      if (auto t = self.lock()) t->fire();
    });
  }
  void fire() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    (void)ticks_.Offer(m_.now());
    armLocked();
  }

  Manager& m_;  // outlives the ticker's use: Stop runs before the loop returns
  base::Slot<base::SystemTime> ticks_;
  std::mutex mu_;  // guards id_, stopped_
  uint64_t id_ = 0;
  bool stopped_ = false;
};

}  // namespace

void suiteTaskLoop(Manager& m, const base::ContextPtr& ctx) {
  auto ticker = std::make_shared<Ticker>(m);
  ticker->Start();
  while (auto t = ticker->Ticks().Take(*ctx)) {
    if (ctx->Done()) break;
    if (!m.suiteStore() || !m.sdk().Connected()) continue;
    // A failing scan costs its tick, never the loop.
    m.runGuarded("任务调度器", [&] {
      scheduled::runScheduled(m, *t);
      scheduled::runInterval(m, *t);
      chime::runHourly(m, *t);
    });
  }
  ticker->Stop();
}

}  // namespace plugin::dispatch
