/*
 * Settles which framework address and token a run uses, and applies the host's settings for the
 * admin console. resolveEndpoint starts from the config record, replaces its address and token
 * with those of the current service in the data store, and passes the outcome through
 * managedEndpoint, where environment variables have the last word. A faulty stored address is
 * recorded and skipped, while a faulty environment value fails the call. Full URLs from either
 * source are split into a ParsedURL, checked by the function that asked for it and rebuilt as
 * text.
 */
#include "app/endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "secretstore/store.h"

namespace app {

namespace fs = std::filesystem;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  return std::string(base::TrimSpace(v));
}

namespace {

// A decimal integer the way strconv.Atoi reads it (optional sign, digits
// only).
constexpr base::WholeTextRules kAtoi{.plus = true, .min = -std::numeric_limits<int64_t>::max()};

// The parts stay percent-encoded. The has_ flags keep "a?" apart from "a", which an empty query
// string alone could not. authority leaves out any user name and password, so a caller must test
// has_userinfo or they would vanish unnoticed.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
  bool has_userinfo = false;
  bool empty_host = true;

  std::string Canonical(bool with_fragment) const {
    std::string out;
    out.append(scheme).append("://").append(authority).append(path);
    if (has_query) out.append("?").append(query);
    if (with_fragment && has_fragment) out.append("#").append(fragment);
    return out;
  }
};

std::optional<ParsedURL> parseURL(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  ParsedURL p;
  p.scheme = base::AsciiLower(std::string_view(u.scheme()));
  p.authority = std::string(u.encoded_host_and_port());
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  p.query = std::string(u.encoded_query());
  p.has_fragment = u.has_fragment();
  p.fragment = std::string(u.encoded_fragment());
  p.has_userinfo = u.has_userinfo();
  p.empty_host = !u.has_authority() || u.encoded_host().empty();
  return p;
}

bool isWebSocketScheme(std::string_view scheme) { return scheme == "ws" || scheme == "wss"; }

// A missing key and a value of another type both read as empty, so a host stored as the number 12
// counts as no host.
std::string textValue(const nlohmann::json& values, const char* key) {
  if (!values.is_object()) return {};
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

base::Result<fs::path> resolveConfigPath(const std::string& value) {
  if (base::TrimSpace(value).empty()) {
    std::error_code ec;
    // The link names the running binary whatever the working directory or argv[0] is.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      return base::FailWrap("定位程序目录", base::SystemError("readlink", "/proc/self/exe", ec.value()));
    }
    return base::CleanPath(exe.parent_path() / "config.json");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(value), ec);
  if (ec) return base::FailWrap("解析配置路径", base::SystemError("getwd", "", ec.value()));
  return base::CleanPath(abs);
}

base::Status applyManagedWebAdmin(config::Config& cfg) {
  const std::string host = envValue("VELMORA_PLUGIN_ADMIN_HOST");
  const std::string port = envValue("VELMORA_PLUGIN_ADMIN_PORT");
  if (host.empty() && port.empty()) return base::Ok();
  if (host.empty() || port.empty()) return base::Fail("Velmora托管后台地址不完整", base::ErrorKind::InvalidArgument);
  auto normalized = config::NormalizeSDKHost(host);
  if (!normalized) return base::FailWrap("Velmora托管后台地址", normalized.error());
  auto number = base::ParseWholeText(port, kAtoi);
  if (!number || *number < 1 || *number > 65535) {
    return base::Fail("Velmora托管后台端口无效", base::ErrorKind::InvalidArgument);
  }
  // Nothing is written until both values have passed, so a refused address or port leaves cfg as
  // it was.
  cfg.WebAdmin.Enabled = true;
  cfg.WebAdmin.RequireLogin = true;
  cfg.WebAdmin.Host = *normalized;
  cfg.WebAdmin.Port = *number;
  return base::Ok();
}

base::Result<std::string> managedSecret(const char* variable) {
  const std::string file = envValue(variable);
  // An unset variable is success with empty text, while a file that cannot be read is an error.
  // managedRuntimeToken relies on this to tell the two apart.
  if (file.empty()) return std::string();
  auto data = base::ReadFile(file);
  if (!data) return base::FailWrap("读取Velmora托管令牌文件", data.error());
  return std::string(base::TrimSpace(*data));
}

base::Result<std::string> managedSDKURL(const std::string& address) {
  const std::string raw = envValue("VELMORA_PLUGIN_WS_URL");
  if (raw.empty()) return address;
  auto u = parseURL(raw);
  if (!u || !isWebSocketScheme(u->scheme) || u->empty_host || u->has_userinfo || u->has_fragment) {
    return base::Fail("Velmora托管 WebSocket 地址无效", base::ErrorKind::InvalidArgument);
  }
  if (u->path.empty()) u->path.push_back('/');
  return u->Canonical(false);
}

base::Result<std::string> managedRuntimeToken(const std::string& token) {
  // A direct token returns before the file is looked at, so a missing file then does not matter.
  // Without one, an unreadable file ends the call instead of falling back to the token passed in.
  std::string direct = envValue("VELMORA_PLUGIN_TOKEN");
  if (!direct.empty()) return direct;
  auto from_file = managedSecret("VELMORA_PLUGIN_TOKEN_FILE");
  if (!from_file) return base::Fail(from_file.error());
  if (!from_file->empty()) return *from_file;
  return token;
}

base::Result<std::string> storedServiceURL(const nlohmann::json& values) {
  auto host = config::NormalizeSDKHost(textValue(values, "host"));
  // A usable host settles the choice: a bad port is then an error even if ws_url is present.
  // ws_url is read only when the host is missing or unusable.
  if (host) {
    // Stays 0 when the port is absent or not a whole number, and 0 fails the range check below.
    int64_t port = 0;
    if (values.is_object()) {
      if (auto it = values.find("port"); it != values.end()) {
        const base::LooseInteger n = base::ReadLooseInteger(*it);
        if (n.valid) port = n.value;
      }
    }
    if (port < 1 || port > 65535) return base::Fail("当前服务的框架端口无效", base::ErrorKind::InvalidArgument);
    return config::SDKWebSocketURL(*host, port);
  }
  const std::string raw(base::TrimSpace(textValue(values, "ws_url")));
  auto u = parseURL(raw);
  if (!u || u->empty_host || u->has_userinfo || !isWebSocketScheme(u->scheme)) {
    return base::Fail("当前服务的框架地址无效", base::ErrorKind::InvalidArgument);
  }
  return u->Canonical(true);
}


namespace {

// The host framework's environment overrides what config.json and the data
// file chose.
base::Result<Endpoint> managedEndpoint(Endpoint ep) {
  // Each exit of resolveEndpoint passes through here, so a refused override fails the call
  // whichever source supplied ep.
  auto url = managedSDKURL(ep.url);
  if (!url) return base::Fail(url.error());
  auto token = managedRuntimeToken(ep.token);
  if (!token) return base::Fail(token.error());
  ep.url = *url;
  ep.token = *token;
  return ep;
}

}  // namespace

base::Result<Endpoint> resolveEndpoint(const config::Config& cfg, datastore::Store* store, secretstore::Store* secrets,
                                       base::Logger* log) {
  if (log == nullptr) log = base::DiscardLogger().get();
  Endpoint ep{cfg.SDKURL(), cfg.SDKToken()};
  auto row = store != nullptr ? store->CurrentService() : std::nullopt;
  if (!row) return managedEndpoint(std::move(ep));
  auto url = storedServiceURL(row->Values());
  if (!url) {
    // The fault is saved on the record and the config file's address and token are used together.
    // Returning here keeps the service's own token away from that address.
    if (auto st = store->UpdateServiceStatus(row->id, "配置错误", url.error().message()); !st) {
      log->Error("保存当前服务状态失败", {{"service", row->id}, {"error", st.error()}});
    }
    return managedEndpoint(std::move(ep));
  }
  ep.url = *url;
  // A null secret store is turned into an error so that one test covers both cases; unreadable
  // below checks secrets first, so a null store is not reported as damage.
  auto stored = secrets != nullptr ? secrets->Get(row->id) : base::Result<std::string>(base::Fail("无令牌存储"));
  if (stored) {
    ep.token = *stored;
    return managedEndpoint(std::move(ep));
  }
  // A token that is stored but cannot be read (damaged entry, another key)
  // is not "no token": say so, and never overwrite it with the older value.
  const bool unreadable = secrets != nullptr && !stored.error().Is(base::ErrorKind::NotFound);
  if (unreadable) log->Error("读取当前服务的框架令牌失败", {{"service", row->id}, {"error", stored.error()}});
  // Older data files name an environment variable instead; move its value
  // into the secret store so later starts no longer need it.
  const std::string variable(base::TrimSpace(textValue(row->Values(), "token_env")));
  const std::string value = variable.empty() ? std::string() : envValue(variable.c_str());
  if (!value.empty()) {
    // Set before the save is tried, so a failed save does not cost this run its token. With no
    // value at all, ep keeps the config file's token.
    ep.token = value;
    if (secrets != nullptr && !unreadable) {
      if (auto st = secrets->Set(row->id, value); !st) {
        log->Error("保存当前服务的框架令牌失败", {{"service", row->id}, {"error", st.error()}});
      }
    }
  }
  return managedEndpoint(std::move(ep));
}

}  // namespace app
