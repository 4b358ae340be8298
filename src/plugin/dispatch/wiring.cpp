// The wiring: the manager's construction builds every family's state and
// ties the families together; starting and closing runs their loops. It sits
// at the top because it is the one place that knows every family.
#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/sync.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/dispatch/event_lanes.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/economy/links.h"
#include "plugin/economy/state.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/joins/admission.h"
#include "plugin/joins/state.h"
#include "plugin/mail/links.h"
#include "plugin/mail/state.h"
#include "plugin/manager.h"
#include "plugin/moderation/links.h"
#include "plugin/moderation/state.h"
#include "plugin/rules/rule_index.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/dispatch_state.h"
#include "plugin/services/member_names.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/rules_state.h"
#include "plugin/services/speech_stats.h"
#include "sdk/lists.h"

namespace plugin {

namespace {

std::shared_ptr<base::TimerQueue> makeTimerQueue(const std::shared_ptr<const base::Clock>& clock, base::Logger* log) {
  return std::make_shared<base::TimerQueue>(clock, log);
}

}  // namespace

Manager::Manager(std::shared_ptr<Framework> framework, base::LoggerPtr logger, config::Config cfg,
                 ManagerOptions options)
    : config_(std::move(cfg)),
      sdk_(std::move(framework)),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>(base::LogLevel::Info)),
      clock_(options.clock ? std::move(options.clock) : base::DefaultClock()),
      timers_(options.timers ? std::move(options.timers) : makeTimerQueue(clock_, logger_.get())),
      version_(std::move(options.version)),
      dedup_(kDedupWindow, kDedupMaxEntries, kDedupShards),
      dispatch_(std::make_unique<services::DispatchState>()),
      rules_(std::make_unique<services::RulesState>(rules::newRuleIndexCache())),
      commands_(std::make_unique<services::CommandsState>()),
      moderation_(std::make_unique<moderation::State>()),
      joins_(std::make_unique<joins::State>()),
      economy_(std::make_unique<economy::State>()),
      mail_(std::make_unique<mail::State>()) {
  // The families meet only here: what a lower layer hands over to another
  // family is a callback set before any loop starts.
  moderation_->noticePipeline = [](Manager& m, EventContext& ctx, const sdk::Event& ev) {
    dispatch::handleSuiteNotice(m, ctx, ev);
  };
  moderation_->blacklistAdmission = [](Manager& m, const base::ContextPtr& ctx, std::string_view kind,
                                       const sdk::Event& ev) { joins::handleBlacklistAdmission(m, ctx, kind, ev); };
  rules_->rewardLedgers.mantouBalance = [](Manager& m, std::string_view bot, std::string_view group,
                                           std::string_view qq) {
    return economy::mantouLedgerFor(m, bot, group, qq).balance;
  };
  rules_->rewardLedgers.coinBalance = [](Manager& m, std::string_view bot, std::string_view group,
                                         std::string_view qq) {
    return economy::coinLedgerFor(m, bot, group, qq).balance;
  };
  rules_->rewardLedgers.checkinStats = [](Manager& m, std::string_view bot, std::string_view group, std::string_view qq,
                                          std::string_view date) {
    const economy::CheckinStats s = economy::checkinReplyStatsFor(m, bot, group, qq, date);
    return services::CheckinFigures{s.rank, s.total_days, s.month_days};
  };
  eventLanes_ = std::make_unique<dispatch::EventLanes>(logger_.get(), timers_.get(), clock_);
  std::tie(runtimeCtx_, runtimeCancel_) = base::WithCancel(base::Background());
  runtimeDone_ = runtimeCtx_->OnDone([this] {
    std::lock_guard lk(runtimeQueueMu_);
    runtimeQueueCv_.notify_all();
    backgroundQueueCv_.notify_all();
  });
}

Manager::~Manager() {
  mail::stopJoinEmailLane(*this);
  runtimeDone_.Reset();
  if (runtimeCancel_) runtimeCancel_();
}

base::Result<std::shared_ptr<Manager>> Manager::NewManager(std::shared_ptr<sdk::Client> client, base::LoggerPtr logger,
                                                           config::Config cfg, ManagerOptions options) {
  auto framework = ClientFramework(std::move(client), logger);
  return NewManager(std::move(framework), std::move(logger), std::move(cfg), std::move(options));
}

base::Result<std::shared_ptr<Manager>> Manager::NewManager(std::shared_ptr<Framework> framework, base::LoggerPtr logger,
                                                           config::Config cfg, ManagerOptions options) {
  return std::shared_ptr<Manager>(
      new Manager(std::move(framework), std::move(logger), std::move(cfg), std::move(options)));
}

void Manager::AttachSuiteStore(std::shared_ptr<datastore::Store> store) {
  suiteStore_ = std::move(store);
  services::loadSpeechStats(*this);
  // The first look-ups on a large file would otherwise build the lookups and
  // indexes while a member waits for the answer. One-off work: it holds the
  // store, not the manager, and a Close before it started drops it.
  if (suiteStore_) {
    queueBackgroundTask("数据索引预建", [store = suiteStore_] { store->PrepareLookups(services::allRowKeys()); });
  }
  startRuntimeTaskWorkers();
  std::call_once(runtimeSchedulerOnce_, [this] {
    workerWg_.Add();
    goSafe("任务调度器", [this] {
      base::ScopeExit done([this] { workerWg_.Done(); });
      dispatch::suiteTaskLoop(*this, runtimeContext());
    });
  });
}

base::Status Manager::Connected(const base::ContextPtr& conn_ctx) {
  const base::ContextPtr ctx = conn_ctx ? conn_ctx : base::Background();
  MarkServiceStatus("正常", "");
  // A connection that is already ending is no failure worth a warning.
  if (auto st = syncBots(ctx); !st && !ctx->Done()) {
    logger_->Warn("框架已连接，但首次同步机器人失败；将自动重试", {{"error", st.error()}});
  }
  goSafe("机器人状态同步", [this, ctx] { botSyncLoop(ctx); });
  goSafe("入群事件补偿检测", [this, ctx] { moderation::joinMemberPollLoop(*this, ctx); });
  return base::Ok();
}

void Manager::botSyncLoop(const base::ContextPtr& ctx) {
  // The timer only wakes this loop; the synchronisation itself runs here, so
  // it never overlaps itself and the next wait counts from its end.
  auto wake = std::make_shared<base::Event>();
  auto arm = [&](base::Nanos d) {
    wake->Reset();
    return after(d, [wake] { wake->Set(); });
  };
  uint64_t timer = arm(kFirstBotSyncDelay);
  while (wake->Wait(*ctx)) {
    if (auto st = syncBots(ctx); !st && !ctx->Done()) {
      logger_->Warn("同步机器人失败，保留已有运行状态", {{"error", st.error()}});
    }
    timer = arm(kBotSyncInterval);
  }
  cancelAfter(timer);
}

base::Status Manager::syncBots(const base::ContextPtr& ctx) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx ? ctx : base::Background(), kBotSyncTimeout);
  base::ScopeExit end_ctx(cancel);
  auto bots = sdk_ ? sdk_->Bots(call_ctx) : base::Result<std::vector<sdk::Bot>>(base::Fail("框架客户端未配置"));
  if (!bots) return base::FailWrap("枚举节点 Bot", bots.error());
  return reconcileBots(ctx, *bots);
}

base::Status Manager::reconcileBots(const base::ContextPtr& ctx, const std::vector<sdk::Bot>& bots) {
  if (ctx) {
    if (auto err = ctx->Err()) return base::Fail(*err);
  }
  std::unordered_set<std::string> next;
  for (const sdk::Bot& bot : bots) {
    if (!config_.BotEnabled(bot.SelfID)) continue;
    services::rememberBotName(*this, bot.SelfID, bot.Nickname);
    next.insert(bot.SelfID);
  }
  std::unique_lock lk(mu_);
  bots_.swap(next);
  return base::Ok();
}

bool Manager::Close() {
  if (runtimeCancel_) runtimeCancel_();
  // The event running on a lane ends with the runtime context; the ones
  // waiting behind it are not handled any more.
  if (const size_t dropped = eventLanes_->close(); dropped > 0) {
    logger_->Warn("程序关闭，等待图片检查的群事件已放弃", {{"events", static_cast<unsigned long>(dropped)}});
  }
  const bool all_stopped = workerWg_.WaitFor(kCloseWait);
  if (!all_stopped) logger_->Warn("后台任务未在 3 秒内全部退出，继续执行安全关闭");
  dropQueuedRuntimeTasks();
  // A lane job still running past the wait counts nothing after this write.
  services::closeSpeechStats(*this);
  mail::stopJoinEmailLane(*this);
  {
    std::unique_lock lk(mu_);
    bots_ = {};
  }
  return all_stopped;
}

}  // namespace plugin
