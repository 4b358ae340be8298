// The update manager: state, manifest check, settings and the periodic check.
#include <exception>
#include <typeinfo>

#include "base/guarded.h"
#include "base/json.h"
#include "base/text.h"
#include "updater/updater.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Check returns this without storing it in last_error, since the refusal says nothing about the
// work in progress.
constexpr std::string_view kBusy = "更新任务正在执行";

// An unset time becomes an instant in year 1, so the JSON field is still present and parses as RFC
// 3339.
std::string timeText(const std::optional<base::SystemTime>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string("0001-01-01T00:00:00Z");
}

}  // namespace

// Empty release texts and an empty last_error are left out; flags, times and settings are written
// in every case.
std::string StatusJSON(const Status& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("current_version").String(s.current_version);
  if (!s.latest_version.empty()) w.Key("latest_version").String(s.latest_version);
  w.Key("available").Bool(s.available);
  w.Key("checking").Bool(s.checking);
  w.Key("installing").Bool(s.installing);
  w.Key("last_checked_at").String(timeText(s.last_checked_at));
  if (!s.last_error.empty()) w.Key("last_error").String(s.last_error);
  if (!s.release_name.empty()) w.Key("release_name").String(s.release_name);
  if (!s.release_notes.empty()) w.Key("release_notes").String(s.release_notes);
  if (!s.release_url.empty()) w.Key("release_url").String(s.release_url);
  w.Key("published_at").String(timeText(s.published_at));
  w.Key("settings").BeginObject();
  w.Key("enabled").Bool(s.settings.Enabled);
  w.Key("manifest_url").String(s.settings.ManifestURL);
  w.Key("check_interval_minutes").Int(s.settings.CheckIntervalMinutes);
  w.Key("auto_install").Bool(s.settings.AutoInstall);
  w.EndObject();
  w.EndObject();
  auto out = w.Finish();
  // If the writer reports an error, the caller still gets a valid JSON object.
  return out ? *out : std::string("{}");
}

std::shared_ptr<Manager> Manager::New(fs::path config_path, std::string current_version, config::Updates settings,
                                      base::LoggerPtr logger, RestartHook restart, Environment env) {
  std::shared_ptr<Manager> m(new Manager());
  m->configPath_ = std::move(config_path);
  // Trimmed once here, because Check compares this value with the release tag.
  m->current_ = std::string(base::TrimSpace(current_version));
  m->settings_ = settings;
  m->status_.current_version = m->current_;
  m->status_.settings = settings;
  // A null logger is replaced, so later calls need no null test.
  m->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  m->restart_ = std::move(restart);
  // Fills the gaps a caller left in env. An empty env.sleep stays empty, because sleep() handles
  // that case itself.
  if (!env.clock) env.clock = base::DefaultClock();
  if (!env.startCommand) env.startCommand = StartProcess;
  if (env.os.empty()) env.os = std::string(BuildOS());
  if (env.arch.empty()) env.arch = std::string(BuildArch());
  m->env_ = std::move(env);
  return m;
}

// Gathers the loose settings into config::Updates and uses the default Environment.
std::shared_ptr<Manager> Manager::New(fs::path config_path, std::string current_version, bool enabled,
                                      std::string manifest_url, int64_t check_interval_minutes, bool auto_install,
                                      base::LoggerPtr logger, RestartHook restart_hook) {
  config::Updates s;
  s.Enabled = enabled;
  s.ManifestURL = std::move(manifest_url);
  s.CheckIntervalMinutes = check_interval_minutes;
  s.AutoInstall = auto_install;
  return New(std::move(config_path), std::move(current_version), s, std::move(logger), std::move(restart_hook));
}

Status Manager::Status() const {
  std::lock_guard lk(mu_);
  // Qualified because inside the class Status names this method. The caller gets a copy that later
  // checks do not alter.
  updater::Status s = status_;
  s.settings = settings_;
  return s;
}

// Works in three steps: claim the checking flag under the lock, fetch without it, then lock again
// to store the result. The flag keeps a second check out while the lock is free.
std::pair<Status, base::Status> Manager::Check(const base::ContextPtr& ctx) {
  config::Updates settings;
  {
    std::lock_guard lk(mu_);
    if (status_.checking || status_.installing) return {status_, base::Fail(std::string(kBusy))};
    settings = settings_;
    status_.checking = true;
    status_.last_error.clear();
  }
  // Runs on a copy of the settings and without mu_, so Status() can answer during a slow request.
  auto release = fetchManifest(ctx, settings);
  std::lock_guard lk(mu_);
  status_.checking = false;
  status_.last_checked_at = env_.clock->Now();
  if (!release) {
    // The release fields stay as the last good check left them, so available may be true while
    // last_error is set.
    status_.last_error = release.error().message();
    return {status_, base::Fail(release.error())};
  }
  release_ = *release;
  status_.latest_version = std::string(base::TrimSpace(release_.tag_name));
  status_.release_name = std::string(base::TrimSpace(release_.name));
  status_.release_notes = std::string(base::TrimSpace(release_.body));
  status_.release_url = std::string(base::TrimSpace(release_.html_url));
  status_.published_at = release_.published_at;
  // A result of 1 means the tag is newer: v1.02 against 1.01 is offered, v1.01 or 1.00 is not.
  status_.available = CompareVersions(release_.tag_name, current_) == 1;
  return {status_, base::Ok()};
}

// Loads the whole configuration first so that its other sections survive the save. Status() takes
// mu_ itself, so these early returns have to come before the lock.
std::pair<Status, base::Status> Manager::UpdateSettings(const config::Updates& settings) {
  auto cfg = config::Load(configPath_);
  if (!cfg) return {Status(), base::Fail(cfg.error())};
  cfg->Updates = settings;
  if (auto st = config::Save(configPath_, *cfg); !st) return {Status(), st};
  // Reads the file back because values may be normalised, as when an interval of 0 becomes 60.
  // Memory then matches the disk.
  auto reloaded = config::Load(configPath_);
  if (!reloaded) return {Status(), base::Fail(reloaded.error())};
  std::lock_guard lk(mu_);
  settings_ = reloaded->Updates;
  status_.settings = settings_;
  return {status_, base::Ok()};
}

// False means the wait was ended by the context, and Run then returns.
bool Manager::sleep(const base::ContextPtr& ctx, base::Nanos d) const {
  if (env_.sleep) return env_.sleep(ctx, d);
  return ctx->SleepFor(d);
}

void Manager::guardedCheck(const base::ContextPtr& ctx) {
  // An exception can leave Check before it resets checking, which would block later checks, so the
  // flag is cleared here. Logging happens after the lock is released, so a log sink may call
  // Status().
  auto contain = [&](const std::string& what) {
    {
      std::lock_guard lk(mu_);
      status_.checking = false;
      status_.last_error = "在线更新任务异常: " + what;
    }
    logger_->Error("在线更新任务异常，已隔离", {{"panic", what}, {"stack", base::CurrentStackText()}});
  };
  try {
    auto [status, err] = Check(ctx);
    if (!err) {
      logger_->Warn("检查程序更新失败", {{"error", err.error()}});
      return;
    }
    if (!status.available) return;
    logger_->Info("发现Quorlin群管新版本", {{"current", status.current_version}, {"latest", status.latest_version}});
    if (!status.settings.AutoInstall) return;
    auto [installed, install_err] = Install(ctx);
    if (!install_err) logger_->Warn("自动安装程序更新失败", {{"error", install_err.error()}});
  } catch (const std::exception& e) {
    contain(e.what());
  } catch (...) {
    contain("unknown exception");
  }
}

void Manager::Run(const base::ContextPtr& ctx_in) {
  const base::ContextPtr ctx = ctx_in ? ctx_in : base::Background();
  config::Updates settings;
  {
    std::lock_guard lk(mu_);
    // Read once: a later change of Enabled or the interval does not reach a loop already running,
    // while Check picks up the current settings itself.
    settings = settings_;
  }
  if (!settings.Enabled) return;
  // Intervals below 15 minutes are raised to 15, so 5 or 0 gives 15 and 20 stays 20.
  const base::Nanos interval = std::chrono::minutes(std::max<int64_t>(settings.CheckIntervalMinutes, 15));
  const base::SystemTime start = env_.clock->Now();
  // Every check runs on this task, so two never overlap. Ticks fall at
  // start + k*interval; one that falls during a check runs when it ends,
  // the ones after it are dropped.
  guardedCheck(ctx);
  base::SystemTime taken = start;
  while (!ctx->Done()) {
    // Clamped at zero in case the clock has been set back to before start.
    const auto elapsed = std::max(base::Nanos(0), std::chrono::duration_cast<base::Nanos>(taken - start));
    // First tick after the last check began. With an interval of 20 and a first check lasting 50
    // minutes, next is 20, already past, so a check runs at 50; then 50 / 20 + 1 = 3 gives 60.
    const base::SystemTime next = start + (elapsed / interval + 1) * interval;
    const base::SystemTime now = env_.clock->Now();
    if (now < next) {
      if (!sleep(ctx, std::chrono::duration_cast<base::Nanos>(next - now))) return;
      // Reads the clock again after waking, so a sleep that ends early is simply resumed.
      continue;
    }
    // Taken before the check, so a tick that passes while it runs is still due afterwards.
    taken = now;
    guardedCheck(ctx);
  }
}

}  // namespace updater
