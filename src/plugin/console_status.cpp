// What the console asks of the manager: the status map, the framework's
// accounts and groups, logging an account out and in again, and switching or
// pausing the framework service.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <charconv>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/console_status.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "sdk/lists.h"

namespace plugin {

namespace {

// Counted in bytes, after surrounding blanks are trimmed off; a token of exactly 4096 bytes still
// passes.
constexpr size_t kMaxServiceTokenBytes = 4096;

// An empty account list in the configuration admits every account; otherwise the trimmed id has to
// be enabled there. The group list, offline and relogin calls ask this before they contact the
// framework.
bool botListed(const config::Config& cfg, std::string_view self_id) {
  return cfg.BotUINs.empty() || cfg.BotEnabled(base::TrimSpace(self_id));
}

// Blanks around the code are ignored, so " 1 " reads as online. An empty or unknown code falls
// through to the offline text.
std::string frameworkStatusText(std::string_view status) {
  const std::string_view s = base::TrimSpace(status);
  if (s == "1") return "在线";
  if (s == "2") return "等待";
  return "离线";
}

// Carries the status both raw and as display text. The caller passes the time in, so that one
// listing measures every account's online duration against the same instant.
nlohmann::json accountMap(const sdk::Bot& bot, base::SystemTime now) {
  return nlohmann::json{
      {"self_id", bot.SelfID},
      {"nickname", bot.Nickname},
      {"status", bot.Status},
      {"framework_status", frameworkStatusText(bot.Status)},
      {"protocol_id", bot.ProtocolID},
      {"device_profile_id", bot.DeviceProfileID},
      {"login_time", bot.LoginTime},
      {"online_time", bot.OnlineTime},
      {"online_duration_seconds", frameworkOnlineDuration(bot.Status, bot.OnlineTime, now)},
      {"level", bot.Level},
      {"friend_count", bot.FriendCount},
      {"group_count", bot.GroupCount},
      {"received", bot.Received},
      {"sent", bot.Sent},
      {"extra_info", bot.ExtraInfo},
  };
}

}  // namespace

// Example: with the clock at 1,700,003,600, an online time of 1700000000000 is first cut to
// 1,700,000,000 and then gives 3600. A plain "3600" passes both thresholds untouched and also
// gives 3600.
int64_t frameworkOnlineDuration(std::string_view status, std::string_view online_time, base::SystemTime now) {
  if (base::TrimSpace(status) != "1") return 0;
  // Go's ParseInt takes a "+".
  int64_t v = base::ParseWholeText(online_time, {.trim = true, .plus = true, .min = 1}).value_or(0);
  // Text that is not a positive whole number has become 0 by now and reports no duration.
  if (v <= 0) return 0;
  // This has to come before the next test: a millisecond stamp, once divided, is still above
  // 999,999,999 and so goes on to be subtracted from the clock.
  if (v > 999'999'999'999) v /= 1000;
  if (v > 999'999'999) v = base::UnixSeconds(now) - v;
  // A start time ahead of the local clock would come out negative; it counts as 0.
  return v < 0 ? 0 : v;
}

// Builds on the SDK's own metrics and adds the manager's figures under "stability", keeping other
// keys already there. Works without an SDK or a data store: the overview then starts empty, or the
// recovery fields are left out. The two locks are taken one after the other, never nested, so the
// figures are not one atomic snapshot.
nlohmann::json Manager::WebStatus() {
  const size_t online = onlineBotCount();
  nlohmann::json overview = sdk_ ? sdk_->OverviewMetrics() : nlohmann::json::object();
  // Indexing a JSON array or scalar by key throws, so any other shape is replaced by an empty
  // object, here and for "stability" below.
  if (!overview.is_object()) overview = nlohmann::json::object();
  // A reference into overview: it must not be used once overview is moved into the result.
  nlohmann::json& stability = overview["stability"];
  if (!stability.is_object()) stability = nlohmann::json::object();
  {
    std::shared_lock lk(stabilityMu_);
    // Panics caught below the plugin (SDK threads, timers) count too.
    stability["background_panics"] = backgroundPanics() + base::GuardedPanicCount();
    stability["last_failure"] = lastStabilityFailure_;
    // A default time means no failure was recorded; the key is then absent rather than holding a
    // meaningless date.
    if (lastStabilityFailureAt_ != base::SystemTime{}) {
      stability["last_failure_at"] = base::FormatRFC3339(lastStabilityFailureAt_);
    }
  }
  {
    std::lock_guard lk(runtimeTaskMu_);
    stability["task_running"] = static_cast<int64_t>(runtimeTaskRunning_.size());
  }
  stability["task_queue_depth"] = static_cast<int64_t>(runtimeQueueDepth_.load(std::memory_order_relaxed));
  stability["task_workers"] = kRuntimeTaskWorkers;
  if (suiteStore_) {
    const datastore::RecoveryInfo rec = suiteStore_->RecoveryStatus();
    stability["data_recovered"] = rec.restored;
    if (rec.at != datastore::kZeroTime) stability["data_recovered_at"] = base::FormatRFC3339(rec.at);
  }
  return nlohmann::json{{"online_bots", static_cast<int64_t>(online)},
                        {"sdk_connected", sdk_ != nullptr && sdk_->Connected()},
                        {"version", version_},
                        {"overview", std::move(overview)}};
}

// Fetches the accounts, reconciles the manager with them, then returns the enabled ones. A failure
// in either of the first two steps fails the whole call.
base::Result<std::vector<nlohmann::json>> Manager::FrameworkAccounts(const base::ContextPtr& ctx) {
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  // Runs cancel on every way out, early error returns included.
  base::ScopeExit end_ctx(cancel);
  auto bots = sdk_->Bots(call_ctx);
  if (!bots) return base::Fail(bots.error());
  // Gets the full list, before the filter below, and the caller's context rather than the one with
  // the call deadline.
  if (auto st = reconcileBots(ctx, *bots); !st) return base::Fail(st.error());
  const base::SystemTime t = now();
  std::vector<nlohmann::json> out;
  for (const sdk::Bot& bot : *bots) {
    if (!config_.BotEnabled(bot.SelfID)) continue;
    out.push_back(accountMap(bot, t));
  }
  return out;
}

base::Result<std::vector<nlohmann::json>> Manager::FrameworkGroups(const base::ContextPtr& ctx,
                                                                   std::string_view self_id) {
  if (!botListed(config_, self_id)) return base::Fail("当前租户无权访问该机器人账号");
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  base::ScopeExit end_ctx(cancel);
  auto groups = sdk_->Groups(call_ctx, self_id);
  if (!groups) return base::Fail(groups.error());
  std::vector<nlohmann::json> out;
  out.reserve(groups->size());
  for (const sdk::Group& g : *groups) {
    out.push_back(
        nlohmann::json{{"group_id", g.GroupID}, {"group_name", g.GroupName}, {"member_count", g.MemberCount}});
  }
  return out;
}

base::Result<nlohmann::json> Manager::OfflineFrameworkAccount(const base::ContextPtr& ctx, std::string_view self_id) {
  if (!botListed(config_, self_id)) return base::Fail("当前租户无权控制该机器人账号");
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  base::ScopeExit end_ctx(cancel);
  auto reply = sdk_->OfflineAccount(call_ctx, self_id);
  return reply;
}

// Looks the account up first, takes it offline if needed, then logs it in. The three framework
// calls share one deadline, so a slow lookup leaves less time for the login.
base::Result<nlohmann::json> Manager::ReloginFrameworkAccount(const base::ContextPtr& ctx, std::string_view self_id) {
  if (!botListed(config_, self_id)) return base::Fail("当前租户无权控制该机器人账号");
  auto [call_ctx, cancel] = WithCallDeadline(ctx);
  base::ScopeExit end_ctx(cancel);
  auto bots = sdk_->Bots(call_ctx);
  if (!bots) return base::Fail(bots.error());
  // Points into bots, which therefore has to stay alive and unchanged until the status has been
  // read.
  const sdk::Bot* account = nullptr;
  for (const sdk::Bot& bot : *bots) {
    if (bot.SelfID == self_id) {
      account = &bot;
      break;
    }
  }
  if (account == nullptr) {
    return base::Fail(fmt::format("框架节点中不存在账号 {}", self_id));
  }
  // Only the status "0" skips the offline step; a waiting or unknown status goes through it. If
  // that step fails, no login is tried.
  if (base::TrimSpace(account->Status) != "0") {
    auto off = sdk_->OfflineAccount(call_ctx, self_id);
    if (!off) return base::Fail(off.error());
  }
  return sdk_->LoginAccount(call_ctx, self_id);
}

// Checks address and token in full before touching the SDK, so a refused call leaves the current
// endpoint as it was.
base::Status Manager::ActivateService(std::string_view ws_url, std::string_view token) {
  const std::string_view address = base::TrimSpace(ws_url);
  // The parsed result only views the characters of ws_url; the pieces are copied into a new string
  // below.
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return base::Fail("WebSocket 地址无效", base::ErrorKind::InvalidArgument);
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::AsciiLower(std::string_view(u.scheme()));
  if ((scheme != "ws" && scheme != "wss") || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) {
    return base::Fail("WebSocket 地址无效", base::ErrorKind::InvalidArgument);
  }
  const std::string_view trimmed_token = base::TrimSpace(token);
  if (trimmed_token.empty() || trimmed_token.size() > kMaxServiceTokenBytes) {
    return base::Fail("框架令牌无效", base::ErrorKind::InvalidArgument);
  }
  // Only the scheme is lower-cased; host, port, path, query and fragment keep their spelling and
  // percent-encoding.
  std::string normalized = scheme + "://" + std::string(u.encoded_host_and_port()) + std::string(u.encoded_path());
  if (u.has_query()) normalized += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) normalized += "#" + std::string(u.encoded_fragment());
  sdk_->SetEndpoint(std::move(normalized), std::string(trimmed_token));
  return base::Ok();
}

// The endpoint is cleared first, and the stored status follows as a best effort: its failure is
// logged and the pause still returns success.
base::Status Manager::PauseService() {
  if (sdk_) sdk_->ClearEndpoint();
  MarkServiceStatus("已暂停", "");
  return base::Ok();
}

// Does nothing without a data store or a current service row. A failed write is only logged, so
// callers cannot tell whether the status was stored.
void Manager::MarkServiceStatus(std::string_view status, std::string_view detail) {
  if (!suiteStore_) return;
  auto row = suiteStore_->CurrentService();
  if (!row) return;
  if (auto st = suiteStore_->UpdateServiceStatus(row->id, status, detail); !st) {
    logger_->Warn("写入服务状态失败", {{"service_id", row->id}, {"status", status}, {"error", st.error()}});
  }
}

}  // namespace plugin
