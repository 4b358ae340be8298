#include "webadmin/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <execinfo.h>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "webadmin/api.h"
#include "webadmin/content.h"
#include "webadmin/http_server.h"
#include "webadmin/routes_ui.h"
#include "webadmin/target.h"

namespace webadmin {

namespace {

// Fixed label of the bearer token's derivation; changing it logs every
// browser out.
constexpr std::string_view kTokenLabel = "zever-udizavaver/console-token/v01";
static_assert(kTokenLabel.size() == 34);

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https://q1.qlogo.cn; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are not secret (the token's length is fixed); the content is.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool digestEqual(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<int> listenOn(const std::string& host, int64_t port, const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (port < 0 || port > 65535) {
    return base::Fail("listen tcp " + address + ": invalid port", base::ErrorKind::InvalidArgument);
  }
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Fail("listen tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc), base::ErrorKind::Io);
  }
  base::Error last("listen tcp " + address + ": no usable address", base::ErrorKind::Io);
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::SystemError("listen tcp", address + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::SystemError("listen tcp", address + ": bind", errno);
      ::close(fd);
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

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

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
  std::free(names);
  return out;
}

}  // namespace

std::string Server::NormalizeAdminBasePath(std::string_view value) {
  std::string cleaned = CleanPath("/" + std::string(base::TrimSpace(value)));
  return cleaned == "/" ? std::string() : cleaned;
}

base::Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<suite::Store> store,
                                                  std::shared_ptr<secretstore::Store> secrets,
                                                  std::shared_ptr<StatusProvider> status, base::LoggerPtr logger,
                                                  std::string admin_token, config::Config cfg) {
  const std::string token(base::TrimSpace(admin_token));
  if (cfg.WebAdmin.Enabled && token.size() < 24) {
    return base::Fail("WebUI 管理令牌至少需要 24 个字符", base::ErrorKind::InvalidArgument);
  }
  std::shared_ptr<Server> s(new Server());
  const config::AdminLogin creds = cfg.AdminCredentials();
  s->cfg_ = std::move(cfg);
  s->store_ = std::move(store);
  s->secrets_ = std::move(secrets);
  s->status_ = std::move(status);
  s->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  s->username_ = creds.username;
  s->password_hash_.push_back(sha256(token));
  if (creds.password.size() >= 10 && creds.password != token) s->password_hash_.push_back(sha256(creds.password));
  std::string seed(kTokenLabel);
  seed.append(reinterpret_cast<const char*>(s->password_hash_[0].data()), 32);
  const auto digest = sha256(seed);
  s->persistent_token_ = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  const char* base_path = std::getenv("VELMORA_PLUGIN_ADMIN_BASE_PATH");
  s->admin_base_path_ = NormalizeAdminBasePath(base_path ? base_path : "");
  s->limiter_ = std::make_unique<LoginLimiter>(base::DefaultClock());
  for (auto& m : suite::Catalog()) {
    std::string id = m.ID;
    s->modules_.emplace(std::move(id), std::move(m));
  }
  s->uptime_clock_ = base::DefaultClock();
  s->started_at_ = s->uptime_clock_->Monotonic();
  s->buildRoutes();
  return s;
}

Server::~Server() {
  if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
}

void Server::route(std::string method, std::string_view pattern, bool login, Handler h) {
  if (login) {
    router_.Handle(std::move(method), pattern, [this, h = std::move(h)](Request& req, Response& resp) {
      if (authorized(req, resp)) h(req, resp);
    });
  } else {
    router_.Handle(std::move(method), pattern, std::move(h));
  }
}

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
  route("GET", "/runtime-config.js", false, bind(&Server::runtimeConfig));
  route("GET", "/api/admin/group-authorizations", true, bind(&Server::listGroupAuthorizations));
  route("PUT", "/api/admin/group-authorizations/{group_id}", true, bind(&Server::putGroupAuthorization));
  route("GET", "/api/admin/catalog", true, bind(&Server::catalog));
  route("GET", "/api/admin/dashboard", true, bind(&Server::dashboard));
  route("GET", "/api/admin/modules/{module}", true, bind(&Server::getModule));
  route("PUT", "/api/admin/modules/{module}/settings", true, bind(&Server::putSettings));
  route("POST", "/api/admin/modules/inactive-members/execute", true, bind(&Server::executeInactiveMemberAction));
  route("POST", "/api/admin/services/{id}/connect", true, bind(&Server::connectService));
  route("POST", "/api/admin/services/pause", true, bind(&Server::pauseService));
  route("POST", "/api/admin/modules/{module}/items", true, bind(&Server::createItem));
  route("PUT", "/api/admin/modules/{module}/items/{id}", true, bind(&Server::editItem));
  route("DELETE", "/api/admin/modules/{module}/items/{id}", true, bind(&Server::deleteItem));
  route("POST", "/api/admin/modules/services/items", true, bind(&Server::createService));
  route("PUT", "/api/admin/modules/services/items/{id}", true, bind(&Server::editService));
  route("GET", "/api/admin/accounts", true, bind(&Server::accounts));
  route("POST", "/api/admin/accounts/{self_id}/relogin", true, bind(&Server::reloginAccount));
  route("POST", "/api/admin/accounts/{self_id}/offline", true, bind(&Server::offlineAccount));
  route("GET", "/api/admin/modules/menu-management/items/{id}/default", true, bind(&Server::defaultMenuItem));
  route("GET", "/api/admin/plugin-home", true, bind(&Server::pluginHome));
  route("PUT", "/api/admin/plugin-home/{self_id}", true, bind(&Server::putPluginHome));
  route("GET", "/api/admin/logs", true, bind(&Server::logs));
  route("GET", "/api/admin/update", true, bind(&Server::updateStatus));
  route("POST", "/api/admin/update/check", true, bind(&Server::checkUpdate));
  route("POST", "/api/admin/update/install", true, bind(&Server::installUpdate));
  route("PUT", "/api/admin/update/settings", true, bind(&Server::updateSettings));
  route("", "/", false, [this](Request& req, Response& resp) { ServeConsoleUI(req, resp, admin_base_path_); });
}

void Server::Handle(Request& req, Response& resp) {
  // securityHeaders: before anything else, on every answer.
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.Set("X-Frame-Options", "DENY");
  resp.Set("Referrer-Policy", "no-referrer");
  resp.Set("Content-Security-Policy", kContentSecurityPolicy);
  const Headers security = resp.headers;
  // recoverRequests: a failing handler costs its own request only.
  try {
    Target t = ParseTarget(req.target);
    if (t.verdict == Target::Verdict::BadRequest) {
      PlainError(resp, 400, "400 Bad Request");
      return;
    }
    if (t.verdict == Target::Verdict::NotFound) {
      NotFound(resp);
      return;
    }
    req.path = std::move(t.path);
    req.query = std::move(t.query);
    const Handler* h = router_.Match(req.method, t.segments, req.params);
    if (h == nullptr) {
      NotFound(resp);
      return;
    }
    (*h)(req, resp);
  } catch (...) {
    web_panics_.fetch_add(1);
    std::string what = "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      what = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
    }
    logger_->Error("Web 请求异常，已隔离",
                   {{"method", req.method}, {"path", req.path}, {"panic", what}, {"stack", stackText()}});
    resp.Reset();
    resp.headers = security;
    WriteError(resp, 500, "控制台请求发生异常，请稍后重试");
  }
}

bool Server::managedAdminRequest(const Request& req) const {
  auto h = req.Header("X-Velmora-Admin-Token");
  if (!h) return false;
  std::string_view v = base::TrimSpace(*h);
  if (v.empty()) return false;
  return digestEqual(sha256(v), password_hash_[0]);
}

bool Server::authorized(const Request& req, Response& resp) const {
  if (!cfg_.WebAdmin.RequireLogin) return true;
  if (managedAdminRequest(req)) return true;
  std::string_view v = req.Header("Authorization").value_or("");
  if (base::StartsWith(v, "Bearer ")) v.remove_prefix(7);
  v = base::TrimSpace(v);
  if (v.empty()) {
    WriteError(resp, 401, "需要登录");
    return false;
  }
  if (constantTimeEqual(v, persistent_token_)) return true;
  WriteError(resp, 401, "会话已失效");
  return false;
}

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
  for (const auto& h : password_hash_) password_ok = digestEqual(digest, h) || password_ok;
  if (!name_ok || !password_ok) {
    limiter_->RecordFailure(ip);
    resp.delay = std::chrono::milliseconds(250);
    return WriteError(resp, 401, "用户名或密码错误");
  }
  limiter_->Forget(ip);
  WriteJSON(resp, 200, {{"token", persistent_token_}, {"expires_in", 0}, {"persistent", true}});
}

void Server::profile(Request& req, Response& resp) {
  WriteJSON(resp, 200,
            {{"username", username_},
             {"display_name", "Quorlin群管"},
             {"auth_required", cfg_.WebAdmin.RequireLogin && !managedAdminRequest(req)}});
}

void Server::logout(Request&, Response& resp) { WriteJSON(resp, 200, true); }

bool Server::sdkConnected() const {
  if (!status_) return false;
  nlohmann::json st = status_->WebStatus();
  if (!st.is_object()) return false;
  auto it = st.find("sdk_connected");
  return it != st.end() && it->is_boolean() && it->get<bool>();
}

void Server::health(Request&, Response& resp) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(uptime_clock_->Monotonic() - started_at_);
  WriteJSON(resp, 200,
            {{"status", "ok"},
             {"sdk_connected", sdkConnected()},
             {"uptime_seconds", static_cast<int64_t>(up.count())},
             {"web_panics", web_panics_.load()}});
}

void Server::ready(Request&, Response& resp) {
  if (!sdkConnected()) return WriteError(resp, 503, "框架尚未连接");
  WriteJSON(resp, 200, {{"status", "ready"}});
}

void Server::runtimeConfig(Request&, Response& resp) {
  std::string body = "window.__VELMORA_ADMIN_BASE_PATH__=";
  base::AppendJSONString(body, admin_base_path_);
  body += ";\n";
  resp.Set("Content-Type", "application/javascript; charset=utf-8");
  resp.Set("Cache-Control", "no-store");
  resp.body = std::move(body);
}

void Server::publicUpdate(Request& req, Response& resp) {
  auto pub = std::dynamic_pointer_cast<PublicUpdateController>(updater);
  if (!pub) return NotFound(resp);
  pub->ServePublicUpdate(req, resp);
}

void Server::hourlyVoiceClip(Request& req, Response& resp) {
  std::string_view file = req.Param("file");
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (base::EndsWith(file, ".mp3")) file.remove_suffix(4);
  if (file.size() != 2 || file[0] < '0' || file[0] > '9' || file[1] < '0' || file[1] > '9') return NotFound(resp);
  const int hour = (file[0] - '0') * 10 + (file[1] - '0');
  if (hour > 23) return NotFound(resp);
  std::string_view audio = hourlyVoice ? hourlyVoice(hour) : std::string_view();
  if (audio.empty()) return NotFound(resp);
  resp.Set("Content-Type", "audio/mpeg");
  resp.Set("Cache-Control", "public, max-age=31536000, immutable");
  resp.body.assign(audio);
}

base::Status Server::Start() {
  const std::string address = cfg_.WebAddress();
  if (http_) return base::Fail("监听群管 Web 控制台 " + address + ": 已启动", base::ErrorKind::AlreadyExists);
  if (clock) {
    limiter_ = std::make_unique<LoginLimiter>(clock);
    uptime_clock_ = clock;
    started_at_ = clock->Monotonic();
  }
  auto fd = listenOn(cfg_.WebAdmin.Host, cfg_.WebAdmin.Port, address);
  if (!fd) return base::FailWrap("监听群管 Web 控制台 " + address, fd.error());
  port_ = boundPort(*fd);
  logger_->Info("群管 Web 控制台已启动", {{"address", "http://" + address}});
  internal::HttpLimits limits;
  limits.header = timeouts.header;
  limits.request = timeouts.request;
  limits.reply = timeouts.reply;
  limits.idle = timeouts.idle;
  limits.max_body_bytes = kMaxBodyBytes;
  base::LoggerPtr log = logger_;
  FailureHandler on_failure = failureHandler;
  http_ = internal::HttpServer::Start(
      *fd, [this](Request& req, Response& resp) { Handle(req, resp); },
      [log, on_failure](const base::Error& err) {
        log->Error("群管 Web 控制台停止", {{"error", err}});
        if (on_failure) on_failure(err);
      },
      limits);
  return base::Ok();
}

base::Status Server::Shutdown(std::chrono::nanoseconds timeout) {
  if (!http_) return base::Ok();
  return http_->Shutdown(timeout);
}

bool Server::Stopped() const { return !http_ || http_->Stopped(); }

int Server::BoundPort() const { return port_; }

}  // namespace webadmin
