// Background work: the keyed job pool, guarded one-shot tasks and delayed
// work on the timer queue.
#include <thread>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/text.h"
#include "base/timer_queue.h"
#include "plugin/manager.h"

namespace plugin {

void Manager::startRuntimeTaskWorkers() {
  std::call_once(runtimeTaskOnce_, [this] {
    for (int i = 1; i <= kRuntimeTaskWorkers; ++i) {
      workerWg_.Add();
      goSafe(fmt::format("后台任务工作者 {}", i), [this] {
        base::ScopeExit done([this] { workerWg_.Done(); });
        runtimeTaskWorker();
      });
    }
    for (int i = 1; i <= kBackgroundTaskWorkers; ++i) {
      workerWg_.Add();
      goSafe(fmt::format("一次性任务工作者 {}", i), [this] {
        base::ScopeExit done([this] { workerWg_.Done(); });
        serveTaskQueue(backgroundQueueCv_, backgroundTasks_);
      });
    }
  });
}

void Manager::runtimeTaskWorker() { serveTaskQueue(runtimeQueueCv_, runtimeTasks_); }

void Manager::serveTaskQueue(std::condition_variable& cv, std::deque<RuntimeTaskJob>& queue) {
  for (;;) {
    RuntimeTaskJob job;
    {
      std::unique_lock lk(runtimeQueueMu_);
      cv.wait(lk, [&] { return !queue.empty() || runtimeCtx_->Done(); });
      if (runtimeCtx_->Done()) return;
      job = std::move(queue.front());
      queue.pop_front();
      runtimeQueueDepth_.store(runtimeTasks_.size() + backgroundTasks_.size(), std::memory_order_relaxed);
    }
    runGuarded(job.name, job.run);
    finishRuntimeTask(job.key);
  }
}

bool Manager::queueRuntimeTask(const std::string& key, std::string name, RuntimeTask run) {
  const std::string task = name;
  const RuntimeOffer offer = offerRuntimeTask(key, std::move(name), std::move(run));
  if (offer == RuntimeOffer::Full) {
    logger_->Warn("后台任务队列已满，本轮稍后重试",
                  {{"task", task}, {"capacity", static_cast<unsigned long>(kRuntimeTaskQueueSize)}});
  }
  return offer == RuntimeOffer::Queued;
}

bool Manager::queueBackgroundTask(std::string name, RuntimeTask run) {
  if (!run || runtimeCtx_->Done()) return false;
  startRuntimeTaskWorkers();
  // A key of its own keeps the job in the console's count of running work.
  const std::string key = "background/" + std::to_string(backgroundTaskSeq_.fetch_add(1) + 1);
  {
    std::lock_guard lk(runtimeTaskMu_);
    runtimeTaskRunning_.insert(key);
  }
  bool queued = false;
  {
    // No cap: each job stands for a recall, a time-out or a flush that was
    // already held in memory until now (mostly by a timer), and dropping it
    // would lose that work. Its workers still bound the threads.
    std::lock_guard lk(runtimeQueueMu_);
    // Checked under the queue's lock: a job is either refused here or
    // counted among the dropped ones at Close.
    if (!runtimeCtx_->Done()) {
      backgroundTasks_.push_back(RuntimeTaskJob{key, std::move(name), std::move(run)});
      runtimeQueueDepth_.store(runtimeTasks_.size() + backgroundTasks_.size(), std::memory_order_relaxed);
      queued = true;
    }
  }
  if (!queued) {
    finishRuntimeTask(key);
    return false;
  }
  backgroundQueueCv_.notify_one();
  return true;
}

void Manager::dropQueuedRuntimeTasks() {
  std::deque<RuntimeTaskJob> keyed, one_off;
  {
    std::lock_guard lk(runtimeQueueMu_);
    keyed.swap(runtimeTasks_);
    one_off.swap(backgroundTasks_);
    runtimeQueueDepth_.store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard lk(runtimeTaskMu_);
    for (const auto* queue : {&keyed, &one_off}) {
      for (const RuntimeTaskJob& job : *queue) runtimeTaskRunning_.erase(job.key);
    }
  }
  if (keyed.empty() && one_off.empty()) return;
  logger_->Warn("程序关闭，未执行的后台任务已放弃", {{"scheduled", static_cast<unsigned long>(keyed.size())},
                                                     {"one_off", static_cast<unsigned long>(one_off.size())}});
}

RuntimeOffer Manager::offerRuntimeTask(const std::string& key, std::string name, RuntimeTask run) {
  if (base::TrimSpace(key).empty() || !run) return RuntimeOffer::Refused;
  if (runtimeCtx_->Done()) return RuntimeOffer::Refused;
  // The workers start with the first job, data store or not: without the
  // console, join-request retries still go through this pool.
  startRuntimeTaskWorkers();
  {
    std::lock_guard lk(runtimeTaskMu_);
    if (!runtimeTaskRunning_.insert(key).second) return RuntimeOffer::Busy;
  }
  bool queued = false;
  {
    std::lock_guard lk(runtimeQueueMu_);
    if (runtimeTasks_.size() < kRuntimeTaskQueueSize) {
      runtimeTasks_.push_back(RuntimeTaskJob{key, std::move(name), std::move(run)});
      runtimeQueueDepth_.store(runtimeTasks_.size() + backgroundTasks_.size(), std::memory_order_relaxed);
      queued = true;
    }
  }
  if (queued) {
    runtimeQueueCv_.notify_one();
    return RuntimeOffer::Queued;
  }
  finishRuntimeTask(key);
  return RuntimeOffer::Full;
}

void Manager::finishRuntimeTask(const std::string& key) {
  std::lock_guard lk(runtimeTaskMu_);
  runtimeTaskRunning_.erase(key);
}

void Manager::goSafe(std::string name, std::function<void()> fn) {
  // The task owns a reference, so the manager outlives it even when Close
  // gave up waiting. It lets the manager go before it reports done: once a
  // wait saw every task done, no running thread can be left to end the
  // manager (and write the data file) while the process exits.
  tasksWg_->Add();
  std::thread([self = shared_from_this(), wg = tasksWg_, name = std::move(name), fn = std::move(fn)]() mutable {
    self->runGuarded(name, fn);
    fn = nullptr;  // whatever it captured goes before the manager does
    self.reset();
    wg->Done();
  }).detach();
}

bool Manager::WaitBackgroundTasks(base::Nanos d) {
  return tasksWg_->WaitFor(d);
}

uint64_t Manager::after(base::Nanos delay, std::function<void()> fn) {
  if (runtimeCtx_->Done() || !fn) return 0;
  // The entry holds the runtime context, not the manager: the queue's thread
  // must never end up destroying the manager (and perhaps the queue it runs
  // on). The context ends with Close and with the manager.
  return timers_->After(delay, [ctx = runtimeCtx_, fn = std::move(fn)] {
    if (!ctx->Done()) fn();
  });
}

uint64_t Manager::afterInBackground(base::Nanos delay, std::string name, RuntimeTask fn, RuntimeTask refused) {
  if (!fn) return 0;
  std::weak_ptr<Manager> weak = weak_from_this();
  return after(delay, [weak, name = std::move(name), fn = std::move(fn), refused = std::move(refused)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->queueBackgroundTask(name, fn) && refused) refused();
    // The reference is let go elsewhere: were it the last one, destroying
    // the manager here would end the queue this runs on.
    base::TimerQueue::Shared().After(base::Nanos::zero(), [keep = std::move(self)] {});
  });
}

bool Manager::cancelAfter(uint64_t id) { return id != 0 && timers_->Cancel(id); }

}  // namespace plugin
