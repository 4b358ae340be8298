// The plugin manager: the one runtime object of the event-handling side. It
// receives every framework event, drops foreign, repeated and unmanaged ones
// and hands the rest to the handler chains in a fixed order; it keeps the
// online-bot set in step with the framework, runs the keyed background jobs
// and the delayed work, and answers the console's status and framework
// controls.
//
// Lifecycle: NewManager once at start-up (starts nothing); AttachSuiteStore
// once when the console is enabled (starts the task workers, keyed and
// one-off, and the scheduler); the first queued job starts the task workers
// without it;
// Connected per framework connection; Close once on the way out.
// The manager is not reused after Close.
//
// Where it is defined: this header and manager.cpp are the core every family
// sees. What knows every family sits at the top, in dispatch/: construction,
// start and close (wiring.cpp, which also hands each family the callbacks
// it needs of another) and the event intake (intake.cpp).
//
// Ownership: the manager is always held by shared_ptr. Its worker threads and
// guarded background tasks keep it alive while they run, so no job ever runs
// on a destroyed manager; the timer queue's entries hold it weakly.
//
// Thread safety: every public method may be called from any thread, except
// that AttachSuiteStore and SetSecrets belong to start-up (before the first
// connection) and Close is called once. The handler families reach the
// manager through the accessors below and keep their caches in their own
// state (rulesState(), commandsState(), ...), each cache with its own lock. The only
// lock nesting allowed is a manager lock taken before the data store's lock;
// no manager lock is held across a framework call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "config/config.h"
#include "plugin/dedup_table.h"

namespace base {
class TimerQueue;
}
namespace sdk {
class Client;
struct Event;
struct Bot;
}  // namespace sdk
namespace datastore {
class Store;
}
namespace secretstore {
class Store;
}

namespace plugin {

class Framework;
class EventContext;
namespace services {
struct DispatchState;
struct RulesState;
struct CommandsState;
}  // namespace services
namespace moderation {
struct State;
}
namespace joins {
struct State;
}
namespace economy {
struct State;
}
namespace mail {
struct State;
}
namespace dispatch {
class EventLanes;
}

// Fixed sizes of the background work.
inline constexpr int kRuntimeTaskWorkers = 8;
// One-off work has workers of its own, so that keyed jobs stuck on a slow
// framework never hold up a recall or a time-out. With the keyed workers, the
// eight event shards and the eight picture-lane workers (kEventLaneWorkers)
// they make 32, the framework client's calls in flight.
inline constexpr int kBackgroundTaskWorkers = 8;
inline constexpr size_t kRuntimeTaskQueueSize = 512;
inline constexpr std::chrono::seconds kDedupWindow{180};
// Distinct events remembered at most (about a minute at 10,000 events/s).
inline constexpr size_t kDedupMaxEntries = size_t{1} << 20;
inline constexpr size_t kDedupShards = 16;
inline constexpr std::chrono::seconds kCloseWait{3};
inline constexpr std::chrono::seconds kFirstBotSyncDelay{5};
inline constexpr std::chrono::seconds kBotSyncInterval{15};
inline constexpr std::chrono::seconds kBotSyncTimeout{15};

// What start-up (or a test) may set beyond the specified arguments.
struct ManagerOptions {
  // The program version shown by WebStatus.
  std::string version;
  // Time of every decision (dedup expiry, last failure, online durations);
  // the real clock when null.
  std::shared_ptr<const base::Clock> clock;
  // Delayed work (bot synchronisation, recalls, time-outs). When null the
  // manager makes its own queue on clock.
  std::shared_ptr<base::TimerQueue> timers;
};

// A keyed background job's body.
using RuntimeTask = std::function<void()>;
// Why a keyed job was or was not taken.
enum class RuntimeOffer { Queued, Busy, Full, Refused };
// Test probe: called with a handler link's name each time an event is handed
// to that link; it may throw to act as a failing handler.
using EventProbe = std::function<void(std::string_view link, const sdk::Event& ev)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Copies cfg, creates every table and the runtime context; starts nothing
  // and never fails.
  static base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<sdk::Client> client,
                                                           base::LoggerPtr logger, config::Config cfg,
                                                           ManagerOptions options = {});
  // The same over any framework (tests).
  static base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Framework> framework,
                                                           base::LoggerPtr logger, config::Config cfg,
                                                           ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- lifecycle (start-up) ----

  // Sets the data store, loads the speech counters, starts the task workers
  // and the task scheduler (each at most once per manager).
  void AttachSuiteStore(std::shared_ptr<datastore::Store> store);
  void SetSecrets(std::shared_ptr<secretstore::Store> secrets);
  // The framework client's callback after each authentication: marks the
  // service "正常", synchronises the bots at once, then 5 s later and 15 s
  // after each synchronisation until conn_ctx ends, and starts the
  // connection's member polling. Always succeeds.
  base::Status Connected(const base::ContextPtr& conn_ctx);
  // The framework client's event callback (up to eight shard workers at once).
  // A message with pictures to check, and every later event of its group
  // until that work is done, is handled on the group's lane instead
  // (dispatch/event_lanes.h), so that the call returns at once.
  void HandleEvent(sdk::Event ev);
  // Ends the runtime context, waits at most 3 s for the workers and the
  // scheduler, writes the speech counters and empties the online-bot set.
  // Returns false when some worker was still running after the wait.
  bool Close();
  // Waits up to d until no guarded background task (workers, scheduler,
  // per-connection loops, one-shot tasks) runs any more; true when none does.
  // For the way out, after Close and after the last connection ended.
  bool WaitBackgroundTasks(base::Nanos d);

  // ---- console: status provider ----

  // {"online_bots", "sdk_connected", "version", "overview"} with the task
  // pool, panic and data-recovery figures under overview.stability. Never
  // fails.
  nlohmann::json WebStatus();

  // ---- console: account controller (the console bounds each call) ----

  // One map per framework bot that bot_uins allows: self_id, nickname,
  // status, framework_status ("在线"/"等待"/"离线"), protocol_id,
  // device_profile_id, login_time, online_time, online_duration_seconds
  // (integer), level, friend_count, group_count, received, sent, extra_info.
  // Also refreshes the online-bot set.
  base::Result<std::vector<nlohmann::json>> FrameworkAccounts(const base::ContextPtr& ctx);
  // {group_id, group_name, member_count} per group of the bot, in the
  // framework's order. "当前租户无权访问该机器人账号" outside bot_uins.
  base::Result<std::vector<nlohmann::json>> FrameworkGroups(const base::ContextPtr& ctx,
                                                            std::string_view self_id);
  // The framework's reply data. "当前租户无权控制该机器人账号" outside bot_uins.
  base::Result<nlohmann::json> OfflineFrameworkAccount(const base::ContextPtr& ctx, std::string_view self_id);
  // Logs the account out (unless its status is "0") and in again.
  // "框架节点中不存在账号 <id>" when the framework does not list it.
  base::Result<nlohmann::json> ReloginFrameworkAccount(const base::ContextPtr& ctx, std::string_view self_id);

  // ---- console: service connector ----

  // Points the client at another service: "WebSocket 地址无效",
  // "框架令牌无效".
  base::Status ActivateService(std::string_view ws_url, std::string_view token);
  // Clears the client's token and marks the current service "已暂停". Never
  // fails.
  base::Status PauseService();
  // Writes status and detail into the current service row; nothing without a
  // data store or a current row; a failed write is ignored.
  void MarkServiceStatus(std::string_view status, std::string_view detail);

  // ---- background work ----

  // Offers a keyed job to the task workers (starting them on first use);
  // never blocks. False when the key is blank, run is empty, the manager is
  // closed, the key is queued or running, or the 512 slots are full (logged
  // "后台任务队列已满，本轮稍后重试").
  bool queueRuntimeTask(const std::string& key, std::string name, RuntimeTask run);
  // The same, telling why a job was not taken: Busy (the key is queued or
  // running), Full (the slots are full; not logged here), Refused (blank key,
  // empty run or closed manager).
  RuntimeOffer offerRuntimeTask(const std::string& key, std::string name, RuntimeTask run);
  // Queues one-off work that a timer or a handler starts (recalls, time-outs,
  // flushes) for the one-off workers (never behind keyed jobs), under a key
  // of its own; never blocks. Its queue has no cap (the workers bound the
  // threads), so a job waits rather than being dropped. False only when run
  // is empty or the manager is closed. run must not own the manager: capture
  // a weak_ptr.
  bool queueBackgroundTask(std::string name, RuntimeTask run);
  // Starts fn as a new guarded thread and returns at once: only for the few
  // long-lived loops (one-off work goes to queueBackgroundTask). fn must
  // derive its contexts from runtimeContext(); the task keeps the manager
  // alive while it runs.
  void goSafe(std::string name, std::function<void()> fn);
  // Runs fn under the panic guard named name on the calling thread.
  void runGuarded(std::string_view name, const std::function<void()>& fn);
  // Runs fn after delay on the timer queue, unless the manager has been
  // closed or destroyed by then (0 and nothing scheduled when it is closed
  // already). fn runs on the queue's thread and must be short: hand real work
  // to queueBackgroundTask or queueRuntimeTask. fn must not own the manager: capture a
  // weak_ptr (weak_from_this) when it needs it.
  uint64_t after(base::Nanos delay, std::function<void()> fn);
  // after, then queueBackgroundTask: for delayed work that calls the
  // framework or the disk. Same rules for fn as queueBackgroundTask. When
  // it is refused (the manager closed meanwhile), refused (if any) runs on
  // the timer thread instead and must be short.
  uint64_t afterInBackground(base::Nanos delay, std::string name, RuntimeTask fn, RuntimeTask refused = nullptr);
  bool cancelAfter(uint64_t id);
  // The manager's runtime context; ends with Close.
  base::ContextPtr runtimeContext() const;

  // ---- what the handler families use ----

  const config::Config& config() const { return config_; }
  // The program version (ManagerOptions::version).
  const std::string& version() const { return version_; }
  // sdk() needs a framework client; a manager built without one has none.
  bool hasSdk() const { return sdk_ != nullptr; }
  Framework& sdk() const { return *sdk_; }
  base::Logger& logger() const { return *logger_; }
  const base::LoggerPtr& loggerPtr() const { return logger_; }
  // Null without the console. Set once before any event.
  const std::shared_ptr<datastore::Store>& suiteStore() const { return suiteStore_; }
  const std::shared_ptr<secretstore::Store>& secrets() const { return secrets_; }
  const base::Clock& clock() const { return *clock_; }
  base::SystemTime now() const;

  services::DispatchState& dispatchState() const { return *dispatch_; }
  services::RulesState& rulesState() const { return *rules_; }
  services::CommandsState& commandsState() const { return *commands_; }
  moderation::State& moderationState() const { return *moderation_; }
  joins::State& joinsState() const { return *joins_; }
  economy::State& economyState() const { return *economy_; }
  mail::State& mailState() const { return *mail_; }

  // The online-bot set.
  bool botOnline(std::string_view self_id) const;
  std::vector<std::string> onlineBots() const;
  size_t onlineBotCount() const;

  // Panics caught by the guard since start.
  uint64_t backgroundPanics() const { return backgroundPanics_.load(std::memory_order_relaxed); }

  // ---- bot synchronisation ----

  // Lists the framework's bots (15 s time-out from ctx) and reconciles.
  // Error "枚举节点 Bot: <cause>"; the set is then unchanged.
  base::Status syncBots(const base::ContextPtr& ctx);
  // Replaces the online-bot set by the listed bots that bot_uins allows and
  // remembers their nicknames; ctx's error (and no change) when it ended.
  base::Status reconcileBots(const base::ContextPtr& ctx, const std::vector<sdk::Bot>& bots);

  // ---- intake (exposed for tests and benchmarks) ----

  bool duplicate(const sdk::Event& ev);
  size_t dedupEntries() const { return dedup_.Size(); }
  // Set before the first event (tests).
  void SetEventProbe(EventProbe probe) { probe_ = std::move(probe); }

 private:
  Manager(std::shared_ptr<Framework> framework, base::LoggerPtr logger, config::Config cfg,
          ManagerOptions options);

  // parent (Background when null) may end the event's context sooner.
  void handleEvent(const sdk::Event& ev, const base::ContextPtr& parent = nullptr);
  // Hands ev to its group's picture lane when the group has one, or when ev
  // has pictures to check (opening it); false: handle it here and now.
  bool toEventLane(sdk::Event& ev);
  void startEventLaneWorkers();
  // Called when an event is handed to a handler link.
  void reach(std::string_view link, const sdk::Event& ev);
  void addOnlineBot(const std::string& self_id);
  void recordPanic(std::string_view name, const std::string& what);
  void botSyncLoop(const base::ContextPtr& ctx);
  void startRuntimeTaskWorkers();
  void runtimeTaskWorker();
  void finishRuntimeTask(const std::string& key);
  // At Close, once the workers were told to stop: empties both queues and
  // logs how many jobs were never run.
  void dropQueuedRuntimeTasks();

  struct RuntimeTaskJob {
    std::string key;
    std::string name;
    RuntimeTask run;
  };
  // A worker's loop over one of the two queues (guarded by runtimeQueueMu_),
  // woken by cv; returns once the runtime context has ended.
  void serveTaskQueue(std::condition_variable& cv, std::deque<RuntimeTaskJob>& queue);

  const config::Config config_;
  std::shared_ptr<Framework> sdk_;
  base::LoggerPtr logger_;
  std::shared_ptr<secretstore::Store> secrets_;  // set once at start-up
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<base::TimerQueue> timers_;
  const std::string version_;

  mutable std::shared_mutex mu_;  // guards bots_
  std::unordered_set<std::string> bots_;

  DedupTable dedup_;  // its own locks (dedupMu, one per shard)

  std::shared_ptr<datastore::Store> suiteStore_;  // set once before any event

  // The handler families' caches, each with its own locks.
  std::unique_ptr<services::DispatchState> dispatch_;
  std::unique_ptr<services::RulesState> rules_;
  std::unique_ptr<services::CommandsState> commands_;
  std::unique_ptr<moderation::State> moderation_;
  std::unique_ptr<joins::State> joins_;
  std::unique_ptr<economy::State> economy_;
  std::unique_ptr<mail::State> mail_;

  std::atomic<uint64_t> backgroundPanics_{0};
  mutable std::shared_mutex stabilityMu_;  // guards the two fields below
  std::string lastStabilityFailure_;
  base::SystemTime lastStabilityFailureAt_{};

  base::ContextPtr runtimeCtx_;
  base::CancelFunc runtimeCancel_;
  base::Context::Registration runtimeDone_;  // wakes the workers at Close
  std::once_flag runtimeTaskOnce_;
  std::once_flag runtimeSchedulerOnce_;

  // runtimeTasks: the queue of waiting keyed jobs (at most 512).
  std::mutex runtimeQueueMu_;  // guards runtimeTasks_, backgroundTasks_
  std::condition_variable runtimeQueueCv_;
  std::deque<RuntimeTaskJob> runtimeTasks_;
  // One-off work (queueBackgroundTask): no cap, its own workers.
  std::condition_variable backgroundQueueCv_;
  std::deque<RuntimeTaskJob> backgroundTasks_;
  std::atomic<size_t> runtimeQueueDepth_{0};
  std::atomic<uint64_t> backgroundTaskSeq_{0};  // keys of queueBackgroundTask

  mutable std::mutex runtimeTaskMu_;  // guards runtimeTaskRunning_
  std::unordered_set<std::string> runtimeTaskRunning_;

  // Groups whose pictures are being checked, off the shard workers; its
  // workers start with the first lane.
  std::unique_ptr<dispatch::EventLanes> eventLanes_;
  std::once_flag eventLaneOnce_;

  // runtimeWorkerWG: running workers (both kinds), scheduler and event-lane
  // workers.
  base::WaitGroup workerWg_;

  // Guarded background tasks alive (goSafe). Its own object: a task reports
  // done only after it let the manager go, which may end the manager.
  std::shared_ptr<base::WaitGroup> tasksWg_ = std::make_shared<base::WaitGroup>();

  EventProbe probe_;
};

}  // namespace plugin
