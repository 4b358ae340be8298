// Framework services, accounts and the default menu.
#include "webadmin/routes_runtime.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/config.h"
#include "datastore/store.h"
#include "secretstore/store.h"
#include "suite/defaults_merge.h"
#include "webadmin/api.h"
#include "webadmin/server.h"

namespace webadmin {

namespace {

constexpr std::string_view kBadAddress = "框架地址或端口尚未正确配置";

// Returns empty text for anything but a string. The present flag lets the caller tell a stored
// empty string from a missing or wrongly typed key.
std::string textOf(const nlohmann::json& values, const char* key, bool* present = nullptr) {
  if (present) *present = false;
  if (!values.is_object()) return {};
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return {};
  if (present) *present = true;
  return it->get<std::string>();
}

// A port stored as a whole or floating number (fraction dropped); 0 when
// missing, text or not finite.
int64_t portOf(const nlohmann::json& values) {
  if (!values.is_object()) return 0;
  auto it = values.find("port");
  if (it == values.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      // Clamped before the cast: a huge unsigned value could turn negative as int64_t. 65536 is
      // just above the valid range, so the caller's range check still refuses it.
      return u > 65536 ? 65536 : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    // 3001.9 reads as 3001. The limits below keep the cast defined for huge values: 1e30 becomes
    // 65536 and -7.2 becomes -1, both outside the valid range.
    d = std::trunc(d);
    if (d > 65536) return 65536;
    if (d < -1) return -1;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

// Five to ten ASCII digits without a leading zero: "10001" passes, "01234" and "1234" do not. The
// length check comes first, so s[0] is not read from an empty text.
bool ValidQQ(std::string_view s) {
  if (s.size() < 5 || s.size() > 10 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fills out with distinct numbers in the order of their first appearance. Runs of separators are
// harmless, as empty pieces are skipped. On false, out may hold the pieces accepted so far and
// should not be used.
bool SplitQQList(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  // The bound includes the size itself: after a trailing separator i equals the size and yields
  // one last empty piece. The step past end then stops the loop.
  while (i <= text.size()) {
    size_t end = text.find_first_of(" ,;\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string piece(base::TrimSpace(text.substr(i, end - i)));
    i = end + 1;
    if (piece.empty()) continue;
    if (!ValidQQ(piece)) return false;
    bool seen = false;
    for (const auto& p : out) seen = seen || p == piece;
    if (!seen) out.push_back(std::move(piece));
  }
  return true;
}

// Builds the WebSocket address from a service row. A usable host together with port wins; a
// missing or unusable host falls back to the row's ws_url. Both upsertService and connectService
// use it, so they reach the same address for the same row.
base::Result<std::string> ServiceEndpoint(const nlohmann::json& values) {
  bool host_present = false;
  const std::string host_text = textOf(values, "host", &host_present);
  if (host_present) {
    if (auto host = config::NormalizeSDKHost(host_text)) {
      const int64_t port = portOf(values);
      // A good host with a bad port fails here and does not fall back to ws_url. A missing port
      // reads as 0 and is refused as well.
      if (port < 1 || port > 65535) {
        return base::Fail("框架端口必须在 1-65535 之间", base::ErrorKind::InvalidArgument);
      }
      return config::SDKWebSocketURL(*host, port);
    }
  }
  // Must outlive the parse result, whose views point into this string.
  const std::string raw(base::TrimSpace(textOf(values, "ws_url")));
  auto r = boost::urls::parse_uri(raw);
  if (!r) return base::Fail(std::string(kBadAddress), base::ErrorKind::InvalidArgument);
  const boost::urls::url_view& u = *r;
  const std::string scheme = base::AsciiLower(std::string_view(u.scheme()));
  // The address needs a ws or wss scheme and a host, and may not carry a user name or password.
  if ((scheme != "ws" && scheme != "wss") || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) {
    return base::Fail(std::string(kBadAddress), base::ErrorKind::InvalidArgument);
  }
  std::string out = scheme + "://" + std::string(u.encoded_host_and_port()) + std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

// Makes a stored service the current one. The connection is activated before the row is marked
// current, so a failed attempt leaves the store's choice as it was and only marks this row with
// the error.
void Server::connectService(Request& req, Response& resp) {
  const std::string id(req.Param("id"));
  std::optional<datastore::Item> row;
  if (store_) row = store_->Item("services", id);
  // Also covers a missing store: row can only be set when store_ is, so the later uses of store_
  // need no test.
  if (!row) return WriteError(resp, 404, "服务不存在");
  auto connector = Capability<ServiceConnector>();
  if (!connector) return WriteError(resp, 501, "运行时不支持切换服务");
  auto endpoint = ServiceEndpoint(row->Values());
  if (!endpoint) return WriteError(resp, 400, endpoint.error().message());
  if (!secrets_) return WriteError(resp, 500, "框架令牌安全存储不可用");
  auto token = secrets_->Get(row->id);
  if (!token) return WriteError(resp, 400, token.error().message());
  if (auto st = connector->ActivateService(*endpoint, *token); !st) {
    const std::string text = st.error().message();
    if (auto w = store_->UpdateServiceStatus(row->id, "异常", text); !w) {
      logger_->Warn("写入服务状态失败", {{"service_id", row->id}, {"error", w.error()}});
    }
    return WriteError(resp, 400, text);
  }
  if (auto st = store_->SetCurrentService(row->id); !st) return WriteError(resp, SaveErrorStatus(st.error()), st.error().message());
  WriteJSON(resp, 200, true);
}

void Server::pauseService(Request&, Response& resp) {
  auto connector = Capability<ServiceConnector>();
  if (!connector) return WriteError(resp, 501, "运行时不支持暂停服务");
  if (auto st = connector->PauseService(); !st) return WriteError(resp, 400, st.error().message());
  WriteJSON(resp, 200, true);
}

void Server::accounts(Request&, Response& resp, FrameworkTurn& fw) {
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持框架账号管理");
  if (!fw.Enter(resp)) return;
  auto list = FrameworkAccountsOrReply(fw.Accounts(), fw.Context(), resp, "运行时不支持框架账号管理");
  if (!list) return;
  nlohmann::json items = nlohmann::json::array();
  // The list is local to this request, so its entries are moved rather than copied.
  for (auto& a : *list) items.push_back(std::move(a));
  const size_t total = items.size();
  WriteJSON(resp, 200, {{"items", std::move(items)}, {"total", total}});
}

void Server::reloginAccount(Request& req, Response& resp, FrameworkTurn& fw) {
  accountAction(req, resp, fw, "relogin");
}

void Server::offlineAccount(Request& req, Response& resp, FrameworkTurn& fw) {
  accountAction(req, resp, fw, "offline");
}

// Common part of relogin and offline. Any action text other than "relogin" takes the offline path,
// so a new action needs its own branch here.
void Server::accountAction(Request& req, Response& resp, FrameworkTurn& fw, const std::string& action) {
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持框架账号管理");
  const std::string self_id(base::TrimSpace(req.Param("self_id")));
  // Checked before Enter, so a malformed number is refused without entering the framework turn.
  if (!ValidQQ(self_id)) return WriteError(resp, 400, "账号 QQ 无效");
  if (!fw.Enter(resp)) return;
  // The HasAccounts test above has to come first, because this dereferences the controller.
  AccountController& ctl = *fw.Accounts();
  auto result = action == "relogin" ? ctl.ReloginFrameworkAccount(fw.Context(), self_id)
                                    : ctl.OfflineFrameworkAccount(fw.Context(), self_id);
  if (!result) return WriteError(resp, 400, result.error().message());
  logger_->Info("框架账号操作完成", {{"self_id", self_id}, {"action", action}});
  WriteJSON(resp, 200, {{"self_id", self_id}, {"action", action}, {"result", std::move(*result)}});
}

// Returns the built-in default for one menu row and saves nothing itself. A missing store and an
// item without a default give the same 404.
void Server::defaultMenuItem(Request& req, Response& resp) {
  std::optional<nlohmann::json> menu;
  if (store_) menu = suite::DefaultGlobalMenuForItem(*store_, req.Param("id"));
  if (!menu) return WriteError(resp, 404, "该菜单没有可恢复的内置默认配置");
  WriteJSON(resp, 200, *menu);
}

}  // namespace webadmin
