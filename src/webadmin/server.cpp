/*
 * Builds the console's server and takes each request from the raw target to a handler. Handle runs
 * dispatch inside guarded, which sets the security headers and turns exceptions into a 500;
 * dispatch parses the target, applies the Host and Origin rules and only then asks the router.
 * Routes registered with login pass through authorized first, and framework routes also carry a
 * turn that may park the request and run its handler again. New prepares everything but the
 * socket; a clock, the timeouts and the failure handler must be set before Start, which reads
 * them.
 */
#include "webadmin/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <execinfo.h>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "webadmin/api.h"
#include "webadmin/content.h"
#include "webadmin/http_server.h"
#include "webadmin/routes_ui.h"
#include "webadmin/target.h"

namespace webadmin {

namespace {

// Scripts load only from the console's own origin, so values for the page are served as the script
// file /runtime-config.js and not written inline. Inline styles are allowed.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https://q1.qlogo.cn; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

// Secrets are kept and compared as digests, which gives inputs of different length the same 32
// bytes to compare.
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are not secret (the token's length is fixed); the content is.
  if (a.size() != b.size()) return false;
  // Unlike memcmp, its time does not depend on where the first difference lies.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool digestEqual(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Tries the addresses of the host in turn and returns the first socket that binds and listens. The
// caller owns the descriptor; on failure it gets the error of the last attempt.
base::Result<int> listenOn(const std::string& host, int64_t port, const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // Checked before the lookup, so this return has no address list to free.
  if (port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port", base::ErrorKind::InvalidArgument);
  }
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Fail("listen tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc), base::ErrorKind::Io);
  }
  // Stands only if the list yields no attempt at all; each failed attempt overwrites it.
  base::Error last("listen tcp " + address + ": no usable address", base::ErrorKind::Io);
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Close-on-exec keeps a child process from inheriting the listening socket and holding the
    // port.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::SystemError("listen tcp", address + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // errno is read before close, which may overwrite it.
      last = base::SystemError("listen tcp", address + ": bind", errno);
      ::close(fd);
      // Without the reset, a failure on the last address would leave the loop with a closed
      // descriptor that looks valid below.
      fd = -1;
      continue;
    }
    if (::listen(fd, 512) != 0) {
      last = base::SystemError("listen tcp", address + ": listen", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::Fail(last);
  return fd;
}

// A Host header or the authority of an Origin: host in lower case (an IPv6
// address without its brackets) and the port text, which may be empty.
struct Authority {
  std::string host;
  std::string port;
};

// Splits "[::1]:8080" into "::1" and "8080", and "Host:80" into "host" and "80". Returns nullopt
// for text that is not a plain host with an optional numeric port.
std::optional<Authority> splitAuthority(std::string_view v) {
  v = base::TrimSpace(v);
  std::string_view host, port;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    in6_addr a6{};
    // Brackets may hold an IPv6 address and nothing else.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    const size_t colon = v.rfind(':');
    // Without a colon rfind gives npos, and substr then keeps the whole text as the host.
    host = v.substr(0, colon);
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
    // An IPv6 address without brackets is refused: in "::1" the last group could not be told from
    // a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes, so "host" and "host:" give the same result; callers then use the
  // scheme's default.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return Authority{base::AsciiLower(host), std::string(port)};
}

// An address literal cannot be rebound to another machine by DNS, and a
// page whose origin it is can only come from the console itself.
bool addressLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Brings a configured name into the form splitAuthority produces, lower case and without brackets,
// because the two are compared as plain strings.
std::string hostName(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return base::AsciiLower(v);
}

// True when origin is the page's own origin for a request whose Host is own.
bool sameOrigin(std::string_view origin, const Authority& own) {
  origin = base::TrimSpace(origin);
  std::string_view default_port;
  if (base::StartsWith(origin, "http://")) {
    origin.remove_prefix(7);
    default_port = "80";
  } else if (base::StartsWith(origin, "https://")) {
    origin.remove_prefix(8);
    default_port = "443";
  } else {
    return false;  // "null" and every other scheme
  }
  // An origin has no path, query, fragment or user part; text with one of them is not taken apart
  // further.
  if (origin.find_first_of("/?#@") != std::string_view::npos) return false;
  auto o = splitAuthority(origin);
  if (!o || o->host != own.host) return false;
  const std::string_view op = o->port.empty() ? default_port : std::string_view(o->port);
  const std::string_view hp = own.port.empty() ? default_port : std::string_view(own.port);
  return op == hp;
}

// The prefix is optional: a header without "Bearer " is taken whole as the token. A missing header
// gives an empty view.
std::string_view bearerOf(const Request& req) {
  std::string_view v = req.Header("Authorization").value_or("");
  if (base::StartsWith(v, "Bearer ")) v.remove_prefix(7);
  return base::TrimSpace(v);
}

// Asks the socket itself, since with a configured port of 0 the system chooses one. Returns 0 when
// the port cannot be read.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Returns up to 32 frames, one per line, or an empty string if the symbols cannot be allocated.
std::string stackText() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  // The names lie in the same block as the array, so this one free releases them all.
  std::free(names);
  return out;
}

}  // namespace

// Gives "" for no base path, otherwise a path with a leading and no trailing slash: "console/"
// becomes "/console". The page's references rely on this, as they put the path directly before
// their own "/".
std::string Server::NormalizeAdminBasePath(std::string_view value) {
  std::string cleaned = CleanPath("/" + std::string(base::TrimSpace(value)));
  return cleaned == "/" ? std::string() : cleaned;
}

// Checks the token, takes over the configuration and builds the routes. Environment variables are
// read here once, so later changes to them have no effect on this server.
base::Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<datastore::Store> store,
                                                  std::shared_ptr<secretstore::Store> secrets,
                                                  std::shared_ptr<StatusProvider> status, base::LoggerPtr logger,
                                                  std::string admin_token, config::Config cfg) {
  const std::string token(base::TrimSpace(admin_token));
  // The length is counted after trimming, so padding with spaces does not help. A disabled console
  // is built with a shorter token as well.
  if (cfg.WebAdmin.Enabled && token.size() < 24) {
    return base::Fail("WebUI 管理令牌至少需要 24 个字符", base::ErrorKind::InvalidArgument);
  }
  std::shared_ptr<Server> s(new Server());
  // Must be taken before cfg is moved from on the next line.
  const config::AdminLogin creds = cfg.AdminCredentials();
  s->cfg_ = std::move(cfg);
  s->store_ = std::move(store);
  s->secrets_ = std::move(secrets);
  s->status_ = std::move(status);
  s->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  s->username_ = creds.username;
  // The admin token's digest must stay at index 0: managedAdminRequest compares the header with
  // that entry alone.
  s->password_hash_.push_back(sha256(token));
  // A configured password under 10 bytes is not added, which leaves the admin token as the only
  // password for login.
  if (creds.password.size() >= 10 && creds.password != token) s->password_hash_.push_back(sha256(creds.password));
  // The names sameSiteRequest accepts in a Host header besides address literals. A console reached
  // by another DNS name answers 421 until that name is listed here.
  s->console_hosts_.push_back("localhost");
  if (std::string h = hostName(s->cfg_.WebAdmin.Host); !h.empty()) s->console_hosts_.push_back(std::move(h));
  if (const char* managed = std::getenv("VELMORA_PLUGIN_ADMIN_HOST"); managed != nullptr) {
    if (std::string h = hostName(managed); !h.empty()) s->console_hosts_.push_back(std::move(h));
  }
  const char* base_path = std::getenv("VELMORA_PLUGIN_ADMIN_BASE_PATH");
  s->admin_base_path_ = NormalizeAdminBasePath(base_path ? base_path : "");
  // Two limiters, so that wrong admin headers do not lock the login form for the same address, nor
  // the other way round.
  s->limiter_ = std::make_unique<LoginLimiter>(base::DefaultClock());
  s->header_limiter_ = std::make_unique<LoginLimiter>(base::DefaultClock());
  s->sessions_ = std::make_unique<SessionTokens>(base::DefaultClock());
  for (auto& m : suite::Catalog()) {
    // Copied out first, because the module is moved from in the same call that needs its ID.
    std::string id = m.ID;
    s->modules_.emplace(std::move(id), std::move(m));
  }
  s->uptime_clock_ = base::DefaultClock();
  s->started_at_ = s->uptime_clock_->Monotonic();
  s->buildRoutes();
  return s;
}

// The HTTP server's callbacks hold a bare this, so it is stopped before the members they use are
// destroyed.
Server::~Server() {
  if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
}

// With login set, the handler is wrapped so that it runs only once authorized agrees; on refusal
// authorized has already written the answer.
void Server::route(std::string method, std::string_view pattern, bool login, Handler h) {
  if (login) {
    router_.Handle(std::move(method), pattern, [this, h = std::move(h)](Request& req, Response& resp) {
      if (authorized(req, resp)) h(req, resp);
    });
  } else {
    router_.Handle(std::move(method), pattern, std::move(h));
  }
}

// Registers a handler that needs a turn at the framework. The login check comes first, so a
// request without a credential makes no claim on the admission.
void Server::frameworkRoute(std::string method, std::string_view pattern, FrameworkHandler h,
                            std::chrono::nanoseconds deadline) {
  route(std::move(method), pattern, true, [this, h, deadline](Request& req, Response& resp) {
    // The deadline is paired with the request's arrival time, not with the moment the handler gets
    // to run.
    auto turn = std::make_shared<FrameworkTurn>(frameworkAdmission().NewClaim(deadline, req.arrived), status_, req.ctx);
    runFramework(req, resp, turn, h);
  });
}

// Runs the handler, then either ends the turn or leaves a Resume in the response. A resumed
// handler starts again from its first line with the same turn, so whatever it did before it had to
// wait is done twice.
void Server::runFramework(Request& req, Response& resp, const std::shared_ptr<FrameworkTurn>& turn,
                          FrameworkHandler h) {
  (this->*h)(req, resp, *turn);
  // Here, on the handler thread, rather than wherever the last reference
  // goes.
  if (!turn->Waiting()) return turn->End();
  auto resume = std::make_shared<Resume>();
  resume->within = turn->WaitLeft();
  // The callbacks share ownership of the turn, which keeps it alive while no handler is running.
  resume->on_wait = [turn](std::function<void()> wake) { turn->OnPlace(std::move(wake)); };
  resume->then = [this, turn, h](Request& req, Response& resp) {
    // Handle's guard has returned by then, so the second run needs its own. Parsing, the same-site
    // check and the login check are not repeated.
    guarded(req, resp, [&] { runFramework(req, resp, turn, h); });
  };
  resp.resume = std::move(resume);
}

// Created on first use and never resized. Start calls it once the limits are final; call_once
// covers first calls from several threads.
FrameworkAdmission& Server::frameworkAdmission() {
  std::call_once(framework_once_, [this] {
    // Half of the handler threads: the other half is the login's, the
    // probes', the page's and every other route's.
    framework_ = FrameworkAdmission::New(std::max(1, httpLimits().handler_threads / 2), kFrameworkLine,
                                         clock ? clock : base::DefaultClock());
  });
  return *framework_;
}

FrameworkAdmission::Counts Server::FrameworkCounts() { return frameworkAdmission().Current(); }

// The third argument of route says whether a login is needed. A route that passes false is open to
// anyone who can reach the port, apart from the Host and Origin rules.
void Server::buildRoutes() {
  auto bind = [this](void (Server::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& resp) { (this->*fn)(req, resp); };
  };
  route("POST", "/api/admin/login", false, bind(&Server::login));
  route("GET", "/api/admin/profile", true, bind(&Server::profile));
  route("POST", "/api/admin/logout", true, bind(&Server::logout));
  route("GET", "/updates/{file}", false, bind(&Server::publicUpdate));
  route("HEAD", "/updates/{file}", false, bind(&Server::publicUpdate));
  route("GET", "/api/health", false, bind(&Server::health));
  route("GET", "/api/ready", false, bind(&Server::ready));
  route("GET", "/api/public/hourly-voice/{file}", false, bind(&Server::hourlyVoiceClip));
  // Needs no login because the page loads it through a script tag, which sends no bearer token.
  route("GET", "/runtime-config.js", false, bind(&Server::runtimeConfig));
  frameworkRoute("GET", "/api/admin/group-authorizations", &Server::listGroupAuthorizations);
  frameworkRoute("PUT", "/api/admin/group-authorizations/{group_id}", &Server::putGroupAuthorization);
  route("GET", "/api/admin/catalog", true, bind(&Server::catalog));
  route("GET", "/api/admin/dashboard", true, bind(&Server::dashboard));
  frameworkRoute("GET", "/api/admin/modules/{module}", &Server::getModule);
  frameworkRoute("PUT", "/api/admin/modules/{module}/settings", &Server::putSettings);
  // The deadline also bounds the action itself.
  frameworkRoute("POST", "/api/admin/modules/inactive-members/execute", &Server::executeInactiveMemberAction,
                 std::chrono::seconds(60));
  route("POST", "/api/admin/services/{id}/connect", true, bind(&Server::connectService));
  route("POST", "/api/admin/services/pause", true, bind(&Server::pauseService));
  frameworkRoute("POST", "/api/admin/modules/{module}/items", &Server::createItem);
  frameworkRoute("PUT", "/api/admin/modules/{module}/items/{id}", &Server::editItem);
  frameworkRoute("DELETE", "/api/admin/modules/{module}/items/{id}", &Server::deleteItem);
  // This path also fits the {module} pattern registered above, so which handler runs depends on
  // the choice made by router_.Match.
  route("POST", "/api/admin/modules/services/items", true, bind(&Server::createService));
  route("PUT", "/api/admin/modules/services/items/{id}", true, bind(&Server::editService));
  frameworkRoute("GET", "/api/admin/accounts", &Server::accounts);
  // The longer and shorter deadlines are set per action; routes without one use the default from
  // the declaration.
  frameworkRoute("POST", "/api/admin/accounts/{self_id}/relogin", &Server::reloginAccount, std::chrono::seconds(80));
  frameworkRoute("POST", "/api/admin/accounts/{self_id}/offline", &Server::offlineAccount, std::chrono::seconds(25));
  route("GET", "/api/admin/modules/menu-management/items/{id}/default", true, bind(&Server::defaultMenuItem));
  frameworkRoute("GET", "/api/admin/plugin-home", &Server::pluginHome);
  frameworkRoute("PUT", "/api/admin/plugin-home/{self_id}", &Server::putPluginHome);
  route("GET", "/api/admin/logs", true, bind(&Server::logs));
  route("GET", "/api/admin/update", true, bind(&Server::updateStatus));
  route("POST", "/api/admin/update/check", true, bind(&Server::checkUpdate));
  route("POST", "/api/admin/update/install", true, bind(&Server::installUpdate));
  route("PUT", "/api/admin/update/settings", true, bind(&Server::updateSettings));
  // The catch-all, for any method. An unknown GET path under /api/ therefore gets the console page
  // and not a 404.
  route("", "/", false, [this](Request& req, Response& resp) { ServeConsoleUI(req, resp, admin_base_path_); });
}

void Server::Handle(Request& req, Response& resp) {
  guarded(req, resp, [&] { dispatch(req, resp); });
}

// The steps depend on their order: sameSiteRequest reads the parsed path, and no handler, login
// included, may run before it has agreed.
void Server::dispatch(Request& req, Response& resp) {
  Target t = ParseTarget(req.target);
  if (t.verdict == Target::Verdict::BadRequest) return PlainError(resp, 400, "400 Bad Request");
  if (t.verdict == Target::Verdict::NotFound) return NotFound(resp);
  req.path = std::move(t.path);
  req.query = std::move(t.query);
  if (!sameSiteRequest(req, resp)) return;
  // Match also fills req.params, from which handlers read parts such as {file}.
  const Handler* h = router_.Match(req.method, t.segments, req.params);
  if (h == nullptr) return NotFound(resp);
  (*h)(req, resp);
}

// Wraps both the first run and a resumed one. The cache rule below looks at the raw target, since
// req.path is not set yet when a request comes in.
void Server::guarded(Request& req, Response& resp, const std::function<void()>& fn) {
  // securityHeaders: before anything else, on every answer.
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.Set("X-Frame-Options", "DENY");
  resp.Set("Referrer-Policy", "no-referrer");
  resp.Set("Content-Security-Policy", kContentSecurityPolicy);
  // API answers carry tokens and settings: never kept by a cache.
  if (base::StartsWith(req.target, "/api/")) resp.Set("Cache-Control", "no-store");
  // Taken before the handler runs, so that an error answer can go back to exactly these headers.
  const Headers security = resp.headers;
  // recoverRequests: a failing handler costs its own request only.
  try {
    fn();
  } catch (...) {
    // Reported by health as web_panics.
    web_panics_.fetch_add(1);
    std::string what = "unknown";
    try {
      // Rethrown inside the handler to get at the exception's type and text; anything not derived
      // from std::exception stays "unknown".
      throw;
    } catch (const std::exception& e) {
      what = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
    }
    logger_->Error("Web 请求异常，已隔离",
                   {{"method", req.method}, {"path", req.path}, {"panic", what}, {"stack", stackText()}});
    // Drops whatever the handler had written before it failed, so that no half-made body or header
    // is mixed into the 500.
    resp.Reset();
    resp.headers = security;
    WriteError(resp, 500, "控制台请求发生异常，请稍后重试");
  }
}

// Returns false only after writing the answer itself, so the caller just stops. The Host is
// checked for pages and API alike, the Origin and the content type only for changes under /api/.
bool Server::sameSiteRequest(const Request& req, Response& resp) const {
  const std::string& path = req.path;
  // Probes and the files fetched by the framework and by other
  // installations are public and reached by whatever name points here.
  if (path == "/api/health" || path == "/api/ready" || base::StartsWith(path, "/api/public/hourly-voice/") ||
      base::StartsWith(path, "/updates/")) {
    return true;
  }
  // A page whose DNS name was rebound to this address sends its own name:
  // only the console's names and address literals are answered. Clients
  // without a Host header are not browsers.
  std::optional<Authority> own;
  // Without a Host header own stays empty: reads pass, but a change that carries an Origin is
  // refused below, as there is nothing to compare it with.
  if (auto host = req.Header("Host")) {
    own = splitAuthority(*host);
    if (!own || !(addressLiteral(own->host) ||
                  std::find(console_hosts_.begin(), console_hosts_.end(), own->host) != console_hosts_.end())) {
      PlainError(resp, 421, "421 Misdirected Request");
      return false;
    }
  }
  if (!base::StartsWith(path, "/api/")) return true;
  const std::string& m = req.method;
  // Other methods pass, so a handler that changes something must not be registered under GET.
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return true;
  // Another site's page may send a request but not read the answer: refuse
  // what it sends, and accept bodies only of a type that a cross-site page
  // cannot send without asking first.
  if (auto origin = req.Header("Origin"); origin && !(own && sameOrigin(*origin, *own))) {
    WriteError(resp, 403, "拒绝跨站请求");
    return false;
  }
  // An oversized body counts as a body even if none of it was kept. A change without a body, such
  // as a plain DELETE, needs no content type.
  if (!req.body.empty() || req.body_too_large) {
    std::string_view type = req.Header("Content-Type").value_or("");
    // Cuts parameters off: "application/json; charset=utf-8" is compared as "application/json".
    if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
    if (!base::EqualFold(base::TrimSpace(type), "application/json")) {
      WriteError(resp, 415, "请求内容必须是 JSON（application/json）");
      return false;
    }
  }
  return true;
}

// True when the header carries the admin token itself. The operator's password is not accepted
// here, though login takes either.
bool Server::managedAdminRequest(const Request& req) const {
  auto h = req.Header("X-Velmora-Admin-Token");
  if (!h) return false;
  std::string_view v = base::TrimSpace(*h);
  if (v.empty()) return false;
  return digestEqual(sha256(v), password_hash_[0]);
}

// Decides without writing an answer or counting a failure, which lets BodyLimit use it too. With
// RequireLogin off, every request counts as credentialed.
bool Server::credentialed(const Request& req) {
  if (!cfg_.WebAdmin.RequireLogin || managedAdminRequest(req)) return true;
  const std::string_view v = bearerOf(req);
  return !v.empty() && sessions_->Valid(v);
}

// Works on the request's head, before dispatch has run, so it parses the target itself. The login
// path keeps the small limit even with a valid credential.
size_t Server::BodyLimit(const Request& head) {
  // A login carries a name and a password, from whoever sends it.
  if (!credentialed(head) || ParseTarget(head.target).path == "/api/admin/login") return kMaxLoginBodyBytes;
  return kMaxBodyBytes;
}

bool Server::authorized(const Request& req, Response& resp) {
  // A valid credential always passes, whatever failed before from the same
  // address: the limiter only slows down guessing.
  if (credentialed(req)) return true;
  const std::string_view v = bearerOf(req);
  // The header is the admin token itself: a wrong one that decided the
  // answer counts like a failed login (of its own limiter).
  if (auto h = req.Header("X-Velmora-Admin-Token"); h && !base::TrimSpace(*h).empty()) {
    // Allowed is asked before the failure is recorded, so an address already over the limit gets
    // 429 at once, without the delay.
    if (!header_limiter_->Allowed(req.remote_ip)) {
      WriteError(resp, 429, "尝试次数过多，请稍后重试");
      return false;
    }
    header_limiter_->RecordFailure(req.remote_ip);
    resp.delay = std::chrono::milliseconds(250);
  }
  // A missing or expired session gets a plain 401 and is not counted; only a wrong admin header
  // is.
  WriteError(resp, 401, v.empty() ? "需要登录" : "会话已失效");
  return false;
}

// Checks the limiter before reading the body, and the name and password together, so that the 401
// does not tell which of them was wrong.
void Server::login(Request& req, Response& resp) {
  const std::string& ip = req.remote_ip;
  if (!limiter_->Allowed(ip)) return WriteError(resp, 429, "尝试次数过多，请稍后重试");
  nlohmann::json in;
  if (!Decode(req, resp, {{"username", FieldKind::String}, {"password", FieldKind::String}}, in)) return;
  const std::string name = in.value("username", "");
  const std::string password = in.value("password", "");
  bool name_ok = constantTimeEqual(name, username_);
  const auto digest = sha256(password);
  bool password_ok = false;
  // The comparison stands left of the || so that it runs for each digest; the other way round, a
  // match would skip the rest and show in the time taken.
  for (const auto& h : password_hash_) password_ok = digestEqual(digest, h) || password_ok;
  if (!name_ok || !password_ok) {
    // Counted for its address also when refused below: the refusal tells a
    // guesser as much as the 401 would.
    limiter_->RecordFailure(ip);
    // Without a failure answer to take, the reply is an immediate 429 in place of the delayed 401.
    if (!limiter_->TakeFailureAnswer()) return WriteError(resp, 429, "尝试次数过多，请稍后重试");
    resp.delay = LoginLimiter::kFailureDelay;
    return WriteError(resp, 401, "用户名或密码错误");
  }
  auto token = sessions_->Issue();
  // The address's failures are kept in this case; they are forgotten only once a token exists.
  if (!token) return WriteError(resp, 500, "控制台请求发生异常，请稍后重试");
  limiter_->Forget(ip);
  WriteJSON(resp, 200,
            {{"token", *token},
             {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(SessionTokens::kLifetime).count()},
             {"persistent", false}});
}

// auth_required tells the page whether to ask for a login; it is false for a request that brings
// the admin token in its header.
void Server::profile(Request& req, Response& resp) {
  WriteJSON(resp, 200,
            {{"username", username_},
             {"display_name", "Quorlin群管"},
             {"auth_required", cfg_.WebAdmin.RequireLogin && !managedAdminRequest(req)}});
}

// Answers true also when there was no token to revoke. The admin token header is not affected by a
// logout.
void Server::logout(Request& req, Response& resp) {
  if (std::string_view v = bearerOf(req); !v.empty()) sessions_->Revoke(v);
  WriteJSON(resp, 200, true);
}

// A missing provider, a missing key or a value that is not a boolean all count as not connected.
bool Server::sdkConnected() const {
  if (!status_) return false;
  nlohmann::json st = status_->WebStatus();
  if (!st.is_object()) return false;
  auto it = st.find("sdk_connected");
  return it != st.end() && it->is_boolean() && it->get<bool>();
}

// Answers 200 even when degraded, so a probe must read the status field; ready is the one that
// signals by status code.
void Server::health(Request&, Response& resp) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(uptime_clock_->Monotonic() - started_at_);
  nlohmann::json body{{"status", "ok"},
                      {"sdk_connected", sdkConnected()},
                      {"uptime_seconds", static_cast<int64_t>(up.count())},
                      {"web_panics", web_panics_.load()}};
  // The data file's troubles, worst first; the operator must free space,
  // fix the disk or look at what recovery set aside. Causes carry no paths.
  if (store_) {
    const datastore::WriteHealth h = store_->FileWriteHealth();
    const datastore::RecoveryReport recovery = store_->LastRecovery();
    nlohmann::json file = nlohmann::json::object();
    // The first matching case sets the status. With refusals and failed writes at once, it reads
    // changes_refused, and the fields added further down still report the failures.
    if (h.changes_refused) {
      // Changes are refused: the journal cannot grow.
      file = {{"status", "changes_refused"},
              {"error", h.refused_error},
              {"refusals", h.refusals},
              {"refused_since", base::FormatRFC3339(h.refused_since)}};
    } else if (h.failures > 0) {
      // Changes still reach the journal, the whole file lags.
      file = {{"status", "write_failing"}, {"error", h.error}};
    } else if (recovery.losses) {
      file = {{"status", "recovered_with_losses"}};
    } else if (recovery.found) {
      // Damage that cost nothing: what was found and the files kept.
      file = {{"status", "recovered"}};
    }
    if (h.failures > 0) {
      file["failures"] = h.failures;
      file["failing_since"] = base::FormatRFC3339(h.failing_since);
      // In this case "error" already holds the reason for the refusals, so the write error needs a
      // key of its own.
      if (h.changes_refused) file["write_error"] = h.error;
    }
    if (recovery.found || recovery.losses) {
      file["recovery"] = {{"losses", recovery.losses},
                          {"cause", recovery.cause},
                          {"applied", recovery.applied},
                          {"kept_aside", recovery.kept_aside},
                          {"kept_files", recovery.kept_files}};
    }
    if (!file.empty()) {
      // Recovery without losses is reported but does not degrade the console; the other states do.
      if (file.value("status", "") != "recovered") body["status"] = "degraded";
      body["data_file"] = std::move(file);
    }
  }
  WriteJSON(resp, 200, body);
}

void Server::ready(Request&, Response& resp) {
  if (!sdkConnected()) return WriteError(resp, 503, "框架尚未连接");
  WriteJSON(resp, 200, {{"status", "ready"}});
}

// Builds a one-line script that sets the base path for the page's code. Writing it as a JSON
// string quotes and escapes it: "/console" gives ="/console"; and no base path gives an empty
// string.
void Server::runtimeConfig(Request&, Response& resp) {
  std::string body = "window.__VELMORA_ADMIN_BASE_PATH__=";
  base::AppendJSONString(body, admin_base_path_);
  body += ";\n";
  resp.Set("Content-Type", "application/javascript; charset=utf-8");
  resp.Set("Cache-Control", "no-store");
  resp.body = std::move(body);
}

// Answers 404 both when no updater is set and when the one set does not serve public updates.
void Server::publicUpdate(Request& req, Response& resp) {
  auto pub = std::dynamic_pointer_cast<PublicUpdateController>(updater);
  if (!pub) return NotFound(resp);
  pub->ServePublicUpdate(req, resp);
}

// Accepts exactly two digits from 00 to 23, with or without ".mp3": "07.mp3" becomes hour 7, while
// "7" and "24" get 404.
void Server::hourlyVoiceClip(Request& req, Response& resp) {
  std::string_view file = req.Param("file");
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (base::EndsWith(file, ".mp3")) file.remove_suffix(4);
  if (file.size() != 2 || file[0] < '0' || file[0] > '9' || file[1] < '0' || file[1] > '9') return NotFound(resp);
  const int hour = (file[0] - '0') * 10 + (file[1] - '0');
  if (hour > 23) return NotFound(resp);
  // The view is sent without a copy, so the bytes returned by hourlyVoice must outlive the reply.
  std::string_view audio = hourlyVoice ? hourlyVoice(hour) : std::string_view();
  if (audio.empty()) return NotFound(resp);
  resp.Set("Content-Type", "audio/mpeg");
  // Clients may keep a clip for a year without asking again, so a changed clip under the same name
  // may not reach them.
  resp.Set("Cache-Control", "public, max-age=31536000, immutable");
  // Sent from the program's own bytes: a reply for anyone is never a copy.
  resp.parts.push_back(BodyPart{.embedded = audio});
}

// Opens the socket and starts the HTTP server. It works once per object: Shutdown leaves http_
// set, so a later Start answers AlreadyExists.
base::Status Server::Start() {
  const std::string address = cfg_.WebAddress();
  if (http_) return base::Fail("监听群管 Web 控制台 " + address + ": 已启动", base::ErrorKind::AlreadyExists);
  // New used the default clock, so these parts are made again on the given one. This must happen
  // before the first request, as it drops existing sessions and counts.
  if (clock) {
    limiter_ = std::make_unique<LoginLimiter>(clock);
    header_limiter_ = std::make_unique<LoginLimiter>(clock);
    sessions_ = std::make_unique<SessionTokens>(clock);
    uptime_clock_ = clock;
    started_at_ = clock->Monotonic();
  }
  auto fd = listenOn(cfg_.WebAdmin.Host, cfg_.WebAdmin.Port, address);
  if (!fd) return base::FailWrap("监听群管 Web 控制台 " + address, fd.error());
  port_ = boundPort(*fd);
  logger_->Info("群管 Web 控制台已启动", {{"address", "http://" + address}});
  const internal::HttpLimits limits = httpLimits();
  frameworkAdmission();  // sized before the first request
  // Copied so that the failure callback does not have to reach into the server object.
  base::LoggerPtr log = logger_;
  FailureHandler on_failure = failureHandler;
  http_ = internal::HttpServer::Start(
      *fd, [this](Request& req, Response& resp) { Handle(req, resp); },
      [log, on_failure](const base::Error& err) {
        log->Error("群管 Web 控制台停止", {{"error", err}});
        if (on_failure) on_failure(err);
      },
      limits, [this](const Request& head) { return BodyLimit(head); });
  return base::Ok();
}

// Sets both body limits: the general one and the short one that BodyLimit chooses for logins and
// requests without a credential. Without a clock, the default in HttpLimits stays.
internal::HttpLimits ConsoleHttpLimits(const Timeouts& timeouts, std::shared_ptr<const base::Clock> clock) {
  internal::HttpLimits limits;
  limits.header = timeouts.header;
  limits.request = timeouts.request;
  limits.reply = timeouts.reply;
  limits.idle = timeouts.idle;
  limits.max_body_bytes = kMaxBodyBytes;
  limits.short_body_bytes = kMaxLoginBodyBytes;
  if (clock) limits.clock = std::move(clock);
  return limits;
}

internal::HttpLimits Server::httpLimits() const { return ConsoleHttpLimits(timeouts, clock); }

// Succeeds at once when the server was not started.
base::Status Server::Shutdown(std::chrono::nanoseconds timeout) {
  if (!http_) return base::Ok();
  return http_->Shutdown(timeout);
}

// Also true before Start, so it does not tell "not started" from "finished".
bool Server::Stopped() const { return !http_ || http_->Stopped(); }

// Set by Start from the socket itself, so it gives the real port when 0 was configured.
int Server::BoundPort() const { return port_; }

}  // namespace webadmin
