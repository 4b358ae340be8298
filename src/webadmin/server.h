// The operator's web console: one HTTP/1.1 listener serving the JSON API
// under /api/admin/ (behind the login), the public probes and files, and the
// embedded single-page UI on every other path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "suite/catalog.h"
#include "webadmin/api.h"
#include "webadmin/capabilities.h"
#include "webadmin/framework_turns.h"
#include "webadmin/http.h"
#include "webadmin/http_server.h"
#include "webadmin/limiter.h"
#include "webadmin/router.h"
#include "webadmin/sessions.h"

namespace datastore {
class Store;
}
namespace secretstore {
class Store;
}

namespace webadmin {

namespace internal {
class HttpServer;
}

// Called on a serving thread when serving ends with an error other than the
// shutdown. Must be safe to call from that thread.
using FailureHandler = std::function<void(const base::Error&)>;

// The bytes of the hourly chime clip of that hour; empty when there is none.
using HourlyVoiceReader = std::function<std::string_view(int hour)>;

// The time limits of the listener; their defaults are the listener's own.
struct Timeouts {
  std::chrono::milliseconds header = internal::HttpLimits{}.header;
  std::chrono::milliseconds request = internal::HttpLimits{}.request;
  std::chrono::milliseconds reply = internal::HttpLimits{}.reply;
  std::chrono::milliseconds idle = internal::HttpLimits{}.idle;
  // How long a request that waits on the framework may wait for a place
  // while the framework answers (see FrameworkAdmission).
  std::chrono::milliseconds framework_patience{1000};
};

// The limits the console's listener runs with (before Start fits the places
// to the open-file limit): the listener's defaults, the times of timeouts and
// the console's body limit. clock null: the system's.
internal::HttpLimits ConsoleHttpLimits(const Timeouts& timeouts, std::shared_ptr<const base::Clock> clock);

// Start, Shutdown and the accessors are called from one thread (the
// start-up's); set updater, failureHandler (and hourlyVoice, timeouts, clock)
// before Start. Requests are served concurrently on threads of the server.
class Server {
 public:
  // Builds the console without listening. Fails with "WebUI 管理令牌至少需要
  // 24 个字符" when the console is enabled and the trimmed token is shorter.
  // store, secrets and status may be null. Reads AdminCredentials and
  // VELMORA_PLUGIN_ADMIN_BASE_PATH once, here.
  static base::Result<std::shared_ptr<Server>> New(std::shared_ptr<datastore::Store> store,
                                                   std::shared_ptr<secretstore::Store> secrets,
                                                   std::shared_ptr<StatusProvider> status, base::LoggerPtr logger,
                                                   std::string admin_token, config::Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<UpdateController> updater;
  FailureHandler failureHandler;
  HourlyVoiceReader hourlyVoice;
  Timeouts timeouts;
  // The clock of the limiter, the login sessions and the uptime.
  std::shared_ptr<const base::Clock> clock;

  // Listens on WebAddress() of the configuration and serves on threads of its
  // own. Error: "监听群管 Web 控制台 <address>: <cause>". Call once.
  base::Status Start();
  // Stops accepting, drops idle connections, lets requests in progress
  // finish and waits up to timeout ("context deadline exceeded" when some
  // were still running; they are cut then).
  base::Status Shutdown(std::chrono::nanoseconds timeout);
  // True when no serving thread is alive (never started, or ended).
  bool Stopped() const;
  // The port bound by Start (useful when the configuration asks for port 0).
  int BoundPort() const;

  // The whole console for one request: security headers, panic guard,
  // router. Used by the listener; tests may call it directly.
  void Handle(Request& req, Response& resp);

  uint64_t WebPanics() const { return web_panics_.load(); }
  // Every catalog page under its id, built once at construction.
  const std::map<std::string, suite::Module, std::less<>>& Modules() const { return modules_; }

  // Lexical cleaning of the base path: "" or "/a/b".
  static std::string NormalizeAdminBasePath(std::string_view value);

  // The optional manager capabilities, asked of status at each request.
  // The framework's own are reached through a FrameworkTurn only.
  template <class C>
  std::shared_ptr<C> Capability() const {
    static_assert(!std::is_same_v<C, AccountController> && !std::is_same_v<C, InactiveMemberController>,
                  "framework calls take a FrameworkTurn: mark the route with frameworkRoute");
    return std::dynamic_pointer_cast<C>(status_);
  }

  // Requests holding a place at the framework and waiting for one now.
  FrameworkAdmission::Counts FrameworkCounts();
  // The most of a request's body the server reads, from its head: see
  // kMaxBodyBytes. Thread-safe.
  size_t BodyLimit(const Request& head);

 private:
  Server() = default;
  using FrameworkHandler = void (Server::*)(Request&, Response&, FrameworkTurn&);

  void buildRoutes();
  // Adds a route; login wraps it in authorize.
  void route(std::string method, std::string_view pattern, bool login, Handler h);
  // Adds a route behind the login that may call the framework: each request
  // gets a FrameworkTurn whose calls end after deadline.
  void frameworkRoute(std::string method, std::string_view pattern, FrameworkHandler h,
                      std::chrono::nanoseconds deadline = kFrameworkDeadline);
  // Runs h with turn; when h waits for a place, leaves the Resume that runs
  // it again.
  void runFramework(Request& req, Response& resp, const std::shared_ptr<FrameworkTurn>& turn, FrameworkHandler h);
  // The security headers, then fn under the panic guard.
  void guarded(Request& req, Response& resp, const std::function<void()>& fn);
  void dispatch(Request& req, Response& resp);
  FrameworkAdmission& frameworkAdmission();
  // The listener's limits, from timeouts.
  internal::HttpLimits httpLimits() const;
  // The request carries a valid session token or admin header, or the
  // console asks for none. No side effects.
  bool credentialed(const Request& req);
  bool authorized(const Request& req, Response& resp);
  // Host, Origin and body type checks that keep other sites' pages out:
  // false when resp holds the refusal.
  bool sameSiteRequest(const Request& req, Response& resp) const;
  bool managedAdminRequest(const Request& req) const;
  bool sdkConnected() const;

  void login(Request& req, Response& resp);
  void profile(Request& req, Response& resp);
  void logout(Request& req, Response& resp);
  void health(Request& req, Response& resp);
  void ready(Request& req, Response& resp);
  void runtimeConfig(Request& req, Response& resp);
  void publicUpdate(Request& req, Response& resp);
  void hourlyVoiceClip(Request& req, Response& resp);
  // Group records page.
  void listGroupAuthorizations(Request& req, Response& resp, FrameworkTurn& fw);
  void putGroupAuthorization(Request& req, Response& resp, FrameworkTurn& fw);
  // Catalog, dashboard and one page's content.
  void catalog(Request& req, Response& resp);
  void dashboard(Request& req, Response& resp);
  void getModule(Request& req, Response& resp, FrameworkTurn& fw);
  nlohmann::json templateVariableItems() const;
  nlohmann::json groupMenuBindings(const std::vector<std::string>& names) const;
  // Settings save.
  void putSettings(Request& req, Response& resp, FrameworkTurn& fw);
  void executeInactiveMemberAction(Request& req, Response& resp, FrameworkTurn& fw);

  // Framework services, accounts and the default menu (routes_runtime.cpp).
  void connectService(Request& req, Response& resp);
  void pauseService(Request& req, Response& resp);
  void accounts(Request& req, Response& resp, FrameworkTurn& fw);
  void reloginAccount(Request& req, Response& resp, FrameworkTurn& fw);
  void offlineAccount(Request& req, Response& resp, FrameworkTurn& fw);
  void accountAction(Request& req, Response& resp, FrameworkTurn& fw, const std::string& action);
  void defaultMenuItem(Request& req, Response& resp);
  // Rows of the table pages (routes_items.cpp).
  void createItem(Request& req, Response& resp, FrameworkTurn& fw);
  void editItem(Request& req, Response& resp, FrameworkTurn& fw);
  void upsertItem(Request& req, Response& resp, FrameworkTurn& fw, const std::string& id);
  void deleteItem(Request& req, Response& resp, FrameworkTurn& fw);
  // Framework service rows (routes_framework_services.cpp).
  void createService(Request& req, Response& resp);
  void editService(Request& req, Response& resp);
  void upsertService(Request& req, Response& resp, const std::string& id);
  // Plugin home profiles (routes_plugin_home.cpp).
  void pluginHome(Request& req, Response& resp, FrameworkTurn& fw);
  void putPluginHome(Request& req, Response& resp, FrameworkTurn& fw);
  // Audit log and updater (routes_update.cpp).
  void logs(Request& req, Response& resp);
  void updateStatus(Request& req, Response& resp);
  void checkUpdate(Request& req, Response& resp);
  void installUpdate(Request& req, Response& resp);
  void updateSettings(Request& req, Response& resp);

  config::Config cfg_;
  std::shared_ptr<datastore::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
  std::shared_ptr<StatusProvider> status_;
  base::LoggerPtr logger_;
  std::string username_;
  std::vector<std::array<unsigned char, 32>> password_hash_;  // admin token's first, then the password's
  std::vector<std::string> console_hosts_;  // host names the console answers to, lower case
  std::string admin_base_path_;
  std::unique_ptr<LoginLimiter> limiter_;
  // Wrong X-Velmora-Admin-Token values, apart from the logins: in managed
  // mode every request comes from the framework's one address, and a stale
  // header there must not lock the login out.
  std::unique_ptr<LoginLimiter> header_limiter_;
  std::unique_ptr<SessionTokens> sessions_;
  std::map<std::string, suite::Module, std::less<>> modules_;
  std::shared_ptr<const base::Clock> uptime_clock_;  // clock, or the real one
  base::SteadyTime started_at_;
  std::atomic<uint64_t> web_panics_{0};
  Router router_;
  std::once_flag framework_once_;
  std::shared_ptr<FrameworkAdmission> framework_;  // made at first use, from timeouts and clock
  int port_ = 0;
  std::shared_ptr<internal::HttpServer> http_;
};

}  // namespace webadmin
