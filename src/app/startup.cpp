#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/endpoint.h"
#include "app/identity.h"
#include "app/reconnect.h"
#include "app/signals.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "bootstrap/admin_token.h"
#include "config/config.h"
#include "datastore/store.h"
#include "hourlyvoice/hourlyvoice.h"
#include "plugin/manager.h"
#include "plugin/monitoring/inactive.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "secretstore/store.h"
#include "suite/defaults_merge.h"
#include "suite/normalize.h"
#include "updater/updater.h"
#include "webadmin/api.h"
#include "webadmin/content.h"
#include "webadmin/server.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr auto kConsoleShutdownTimeout = std::chrono::seconds(5);
// -check-config beside a running program: config.json and the environment
// were checked, nothing that needs the data file was.
constexpr int kCheckedWithoutDataFile = 3;
// How long the way out waits for a helper thread that should already be ending.
constexpr auto kThreadExitGrace = std::chrono::seconds(1);

struct Options {
  std::string config;
  bool check_config = false;
  bool version = false;
  std::string apply_update;
  std::string update_target;
  std::string restart_config;
  bool systemd_update = false;
};

[[noreturn]] void fatal(const base::Error& err) {
  std::fflush(stdout);
  std::cout.flush();
  std::cerr << "启动失败：" << err.message() << "\n";
  std::cerr.flush();
  // Nothing on the way out runs: no destructors, no shutdown of half-built parts.
  std::_Exit(1);
}

base::LoggerPtr newLogger(const std::string& level) {
  return std::make_shared<base::Logger>(base::ParseLogLevel(level));
}

// A helper thread whose end the way out can wait for with a bound.
class BackgroundTask {
 public:
  BackgroundTask(std::string name, base::LoggerPtr log, std::function<void()> fn)
      : done_(std::make_shared<base::Event>()) {
    thread_ = std::thread([name = std::move(name), log = std::move(log), fn = std::move(fn), done = done_] {
      base::RunGuarded(name, fn, log.get());
      done->Set();
    });
  }
  ~BackgroundTask() {
    if (thread_.joinable()) thread_.detach();
  }
  // True when the thread ended within d (it is then joined).
  bool JoinWithin(std::chrono::nanoseconds d) {
    if (!thread_.joinable()) return true;
    if (!done_->WaitFor(d)) return false;
    thread_.join();
    return true;
  }

 private:
  std::shared_ptr<base::Event> done_;
  std::thread thread_;
};

// The console reaches the updater through its own interfaces; the release
// files are served from "releases" beside config.json.
class ConsoleUpdater final : public webadmin::UpdateController, public webadmin::PublicUpdateController {
 public:
  explicit ConsoleUpdater(std::shared_ptr<updater::Manager> m) : manager_(std::move(m)) {}
  base::Result<nlohmann::json> Check(const base::ContextPtr& ctx) override { return answer(manager_->Check(ctx)); }
  base::Result<nlohmann::json> Install(const base::ContextPtr& ctx) override {
    return answer(manager_->Install(ctx));
  }
  nlohmann::json Status() override { return toJSON(manager_->Status()); }
  base::Result<nlohmann::json> UpdateSettings(const webadmin::UpdateSettingsInput& in) override {
    config::Updates settings;
    settings.Enabled = in.enabled;
    settings.ManifestURL = in.manifest_url;
    settings.CheckIntervalMinutes = in.check_interval_minutes;
    settings.AutoInstall = in.auto_install;
    return answer(manager_->UpdateSettings(settings));
  }
  void ServePublicUpdate(const webadmin::Request& req, webadmin::Response& resp) override {
    webadmin::ServeReleaseFile(manager_->ConfigPath().parent_path() / "releases", req, resp);
  }

 private:
  static nlohmann::json toJSON(const updater::Status& st) { return nlohmann::json::parse(updater::StatusJSON(st)); }
  // A failed operation answers with its error only; the state that came with
  // it stays in the updater (last_error).
  static base::Result<nlohmann::json> answer(const std::pair<updater::Status, base::Status>& r) {
    if (!r.second) return base::Fail(r.second.error());
    return toJSON(r.first);
  }

  std::shared_ptr<updater::Manager> manager_;
};

// The console's view of the plugin manager: its status, its framework
// accounts and its service switch, all forwarded as they are.
class ConsoleManager final : public webadmin::StatusProvider,
                             public webadmin::AccountController,
                             public webadmin::ServiceConnector,
                             public webadmin::InactiveMemberController {
 public:
  explicit ConsoleManager(std::shared_ptr<plugin::Manager> m) : manager_(std::move(m)) {}
  nlohmann::json WebStatus() override { return manager_->WebStatus(); }
  base::Result<std::vector<nlohmann::json>> FrameworkAccounts(const base::ContextPtr& ctx) override {
    return manager_->FrameworkAccounts(ctx);
  }
  base::Result<std::vector<nlohmann::json>> FrameworkGroups(const base::ContextPtr& ctx,
                                                            const std::string& bot) override {
    return manager_->FrameworkGroups(ctx, bot);
  }
  base::Result<nlohmann::json> OfflineFrameworkAccount(const base::ContextPtr& ctx, const std::string& bot) override {
    return manager_->OfflineFrameworkAccount(ctx, bot);
  }
  base::Result<nlohmann::json> ReloginFrameworkAccount(const base::ContextPtr& ctx, const std::string& bot) override {
    return manager_->ReloginFrameworkAccount(ctx, bot);
  }
  base::Status ActivateService(const std::string& websocket_url, const std::string& token) override {
    return manager_->ActivateService(websocket_url, token);
  }
  base::Status PauseService() override { return manager_->PauseService(); }
  base::Result<nlohmann::json> ExecuteInactiveMemberAction(const base::ContextPtr& ctx, const std::string& bot,
                                                           const std::string& group, const std::string& action,
                                                           int64_t days, int64_t limit, bool confirmed) override {
    return plugin::monitoring::ExecuteInactiveMemberAction(*manager_, ctx, bot, group, action, days, limit, confirmed);
  }

 private:
  std::shared_ptr<plugin::Manager> manager_;
};

// Merges the built-in default menus, prompts and commands into the data store,
// in that order, logging each positive count. Any failure ends the start.
void mergeDefaults(datastore::Store& store, base::Logger& log) {
  struct Step {
    std::pair<int, base::Status> (*merge)(datastore::Store&);
    std::string_view message;
  };
  const Step steps[] = {
      {&suite::EnsureDefaultGlobalMenus, "已同步Lumatra群管全局菜单"},
      {&suite::EnsureDefaultGlobalPrompts, "已同步Lumatra群管全局提示"},
      {&suite::EnsureDefaultGlobalCommands, "已同步Lumatra群管全局指令"},
  };
  for (const Step& step : steps) {
    auto [added, status] = step.merge(store);
    if (!status) fatal(status.error());
    if (added > 0) log.Info(step.message, {{"added", added}});
  }
}

struct ConsoleStack {
  std::shared_ptr<datastore::Store> store;
  // Set instead of everything else when a check found the data file (or its
  // directory) held by another process.
  std::optional<datastore::DataFileInUse> data_file_holder;
  std::shared_ptr<secretstore::Store> secrets;
  std::string admin_token;  // never logged
  bool token_created = false;
};

// A check does not wait for the data file: a running program holds it for
// its whole life.
// A password that no login body can carry would fail every login without a
// word: the operator hears it at the start (never the password itself).
void warnUnusableAdminPassword(const config::Config& cfg, base::Logger& log) {
  const config::AdminLogin creds = cfg.AdminCredentials();
  if (creds.password.empty()) return;
  const size_t body = webadmin::ShortestLoginBodyBytes(creds.username, creds.password);
  if (body <= webadmin::kMaxLoginBodyBytes) return;
  log.Warn("WebUI 管理密码过长，登录请求装不下，无法用它登录；请设置更短的密码或用管理令牌登录",
           {{"env", "ZEVER_UDIZAVAVER_ADMIN_PASSWORD"},
            {"login_body_bytes", static_cast<unsigned long>(body)},
            {"max_login_body_bytes", static_cast<unsigned long>(webadmin::kMaxLoginBodyBytes)}});
}

ConsoleStack openConsoleStack(const fs::path& data_file, const fs::path& config_dir, const base::LoggerPtr& log,
                              bool checking) {
  ConsoleStack stack;
  datastore::StoreOptions options;
  options.log = log;
  options.normalize = suite::ensureBuiltInSettingsLocked;
  options.menu_customized = suite::applyMenuCustomizedRule;
  if (checking) options.lock_wait = std::chrono::milliseconds(0);
  auto store = datastore::Store::Open(data_file, std::move(options));
  if (!store && checking) {
    if (const auto* in_use = store.error().As<datastore::DataFileInUse>()) {
      stack.data_file_holder = *in_use;
      return stack;
    }
  }
  if (!store) fatal(store.error());
  stack.store = *store;

  mergeDefaults(*stack.store, *log);

  auto secrets = secretstore::Store::Open(data_file.parent_path() / "service-secrets.json", log.get());
  if (!secrets) fatal(secrets.error());
  stack.secrets = *secrets;

  auto managed = managedSecret("VELMORA_PLUGIN_ADMIN_TOKEN_FILE");
  if (!managed) fatal(managed.error());
  if (!managed->empty()) {
    stack.admin_token = *managed;
  } else {
    auto token = bootstrap::LoadOrCreateAdminToken(config_dir / "admin.token");
    if (!token) fatal(token.error());
    stack.admin_token = token->token;
    stack.token_created = token->created;
    if (token->exposed) {
      log->Warn("WebUI 管理令牌文件可被其他用户访问，请将权限改为 0600",
                {{"path", (config_dir / "admin.token").string()}, {"mode", fmt::format("{:04o}", token->mode)}});
    }
  }
  return stack;
}

}  // namespace

int runProgram(const std::string& program_name, const std::vector<std::string>& args) {
  Options opt;
  base::FlagSet flags(program_name);
  flags.String("config", &opt.config, "配置文件路径（默认使用程序目录/config.json）");
  flags.Bool("check-config", &opt.check_config, "检查配置文件和框架地址后退出");
  flags.Bool("version", &opt.version, "显示版本后退出");
  flags.String("apply-update", &opt.apply_update, "内部更新参数");
  flags.String("update-target", &opt.update_target, "内部更新目标");
  flags.String("restart-config", &opt.restart_config, "内部更新重启配置");
  flags.Bool("systemd-update", &opt.systemd_update, "内部 systemd 更新参数");
  switch (flags.Parse(args, std::cerr)) {
    case base::FlagSet::Outcome::Ok:
      break;
    case base::FlagSet::Outcome::Help:
      return 0;
    case base::FlagSet::Outcome::Error:
      return 2;
  }

  if (!base::TrimSpace(opt.apply_update).empty()) {
    auto applied = updater::Apply(opt.apply_update, opt.update_target, opt.restart_config, opt.systemd_update);
    if (!applied) fatal(applied.error());
    return 0;
  }
  if (opt.version) {
    std::cout << fmt::format("{} {} ({})\n", kProductName, kVersion, kAuthor);
    std::cout.flush();
    return 0;
  }

  auto config_path = resolveConfigPath(opt.config);
  if (!config_path) fatal(config_path.error());
  updater::CleanupHelpers(*config_path);
  auto loaded = config::LoadOrCreate(*config_path);
  if (!loaded) fatal(loaded.error());
  config::Config cfg = loaded->config;
  const bool config_created = loaded->created;
  if (auto st = applyManagedWebAdmin(cfg); !st) fatal(st.error());
  const base::LoggerPtr log = newLogger(cfg.LogLevel);

  const fs::path config_dir = config_path->parent_path();
  fs::path spool_file = config_dir / "data" / "sdk-event-spool.json";
  fs::path metrics_file;
  fs::path data_file;
  ConsoleStack stack;
  if (cfg.WebAdmin.Enabled) {
    warnUnusableAdminPassword(cfg, *log);
    data_file = config::ResolvePath(config_dir, cfg.WebAdmin.DataFile);
    metrics_file = data_file.parent_path() / "overview-metrics.json";
    spool_file = data_file.parent_path() / "sdk-event-spool.json";
    stack = openConsoleStack(data_file, config_dir, log, opt.check_config);
  }

  auto endpoint = resolveEndpoint(cfg, stack.store.get(), stack.secrets.get(), log.get());
  if (!endpoint) fatal(endpoint.error());
  if (opt.check_config && stack.data_file_holder) {
    const datastore::DataFileInUse& held = *stack.data_file_holder;
    log->Warn(held.directory ? "配置检查未完成：群管数据目录正被另一个进程使用"
                              : "配置检查未完成：群管数据文件正被另一个进程使用",
              {{"holder_pid", held.holder_pid},
               {"data_file", data_file.string()},
               {"held_file", held.held_file},
               {"checked", "config.json、托管环境变量与令牌文件、config.json 与环境变量给出的框架地址"},
               {"not_checked", "群管数据文件（含 WebUI 中保存的框架服务）、服务令牌存储、WebUI 管理令牌"}});
    log->Flush();
    return kCheckedWithoutDataFile;
  }
  if (opt.check_config) {
    log->Info("配置检查通过", {{"sdk_configured", !endpoint->token.empty()}});
    log->Flush();
    return 0;
  }

  // The single shutdown switch: signals, the updater's restart hook and the
  // console's failure handler all pull it; only the first pull counts.
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::tie(ctx, stop) = base::WithCancel(base::Background());
  SignalWatcher signal_watcher(stop);

  auto update_manager =
      updater::Manager::New(*config_path, std::string(kVersion), cfg.Updates.Enabled, cfg.Updates.ManifestURL,
                            cfg.Updates.CheckIntervalMinutes, cfg.Updates.AutoInstall, log, stop);

  sdk::ClientConfig client_config;
  client_config.URL = endpoint->url;
  client_config.Token = endpoint->token;
  client_config.Name = std::string(kProductName);
  client_config.Version = std::string(kVersion);
  client_config.Author = std::string(kAuthor);
  client_config.MetricsFile = metrics_file.string();
  client_config.EventSpoolFile = spool_file.string();
  std::shared_ptr<sdk::Client> client = sdk::Client::NewClient(log, client_config);

  plugin::ManagerOptions manager_options;
  manager_options.version = std::string(kVersion);
  auto made = plugin::Manager::NewManager(client, log, cfg, std::move(manager_options));
  if (!made) fatal(made.error());
  std::shared_ptr<plugin::Manager> manager = *made;

  std::shared_ptr<webadmin::Server> console;
  if (cfg.WebAdmin.Enabled) {
    manager->AttachSuiteStore(stack.store);
    manager->SetSecrets(stack.secrets);
    auto server = webadmin::Server::New(stack.store, stack.secrets, std::make_shared<ConsoleManager>(manager), log,
                                        stack.admin_token, cfg);
    if (!server) fatal(server.error());
    console = *server;
    console->updater = std::make_shared<ConsoleUpdater>(update_manager);
    console->hourlyVoice = [](int hour) { return hourlyvoice::Read(hour).value_or(std::string_view()); };
    console->failureHandler = [log, stop](const base::Error& err) {
      log->Error("Web 控制台异常退出，程序将交由服务管理器重启", {{"error", err}});
      stop();
    };
    if (auto st = console->Start(); !st) fatal(st.error());
    if (config_created || stack.token_created) {
      std::cout << fmt::format("{} 首次运行初始化\nWebUI：http://{}\n用户名：admin\n管理令牌：{}\n", kProductName,
                               cfg.WebAddress(), stack.admin_token);
      std::cout.flush();
    }
  }

  BackgroundTask update_task("更新检查", log, [update_manager, ctx] { update_manager->Run(ctx); });

  LoopDeps deps;
  deps.configured = [client] { return client->Configured(); };
  deps.wait_for_configuration = [client](const base::ContextPtr& c) { return client->WaitForConfiguration(c); };
  deps.run_connection = [client, manager](const base::ContextPtr& c) {
    return client->RunConnection(
        c, [manager](const base::ContextPtr& conn_ctx) { return manager->Connected(conn_ctx); },
        [manager](sdk::Event&& event) { manager->HandleEvent(std::move(event)); });
  };
  deps.mark_status = [manager](std::string_view status, std::string_view detail) {
    manager->MarkServiceStatus(status, detail);
  };
  deps.sleep = [](const base::ContextPtr& c, base::Nanos d) { c->WaitFor(d); };
  deps.clock = base::DefaultClock();
  deps.log = log.get();
  deps.web_address = cfg.WebAddress();
  runMainLoop(ctx, deps);

  // Orderly shutdown.
  bool threads_left = false;
  if (console) {
    if (auto st = console->Shutdown(kConsoleShutdownTimeout); !st) {
      log->Warn("关闭 Web 控制台失败", {{"error", st.error()}});
    }
    threads_left = threads_left || !console->Stopped();
  }
  // A background job still running after the bounded wait keeps its thread.
  threads_left = !manager->Close() || threads_left;
  stop();
  threads_left = !manager->WaitBackgroundTasks(kThreadExitGrace) || threads_left;
  threads_left = !update_task.JoinWithin(kThreadExitGrace) || threads_left;
  // The data file takes every change before the process ends (and before a
  // program started by the updater reads it). When it cannot be written the
  // journal keeps the changes for the next start, and the stop is no safe
  // one: the exit code says so to the service manager.
  int code = 0;
  if (stack.store) {
    if (auto st = stack.store->Close(); !st) {
      log->Error("退出时群管数据文件写入失败，修改仍保存在日志中，下次启动时恢复",
                 {{"path", stack.store->Path().string()},
                  {"journal", stack.store->Path().string() + ".journal"},
                  {"error", st.error()}});
      code = 1;
    }
  }
  if (code == 0) log->Info(fmt::format("{}已安全退出", kProductName));
  if (threads_left) {
    // A thread that may not be waited for is still running: leave without
    // running destructors under its feet.
    log->Flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  log->Flush();
  return code;
}

}  // namespace app
