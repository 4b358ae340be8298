// Framework service rows: the token goes to the secret store under the row's
// id, never into the row, a reply or a log line; editing the current
// service's address or token reconnects it.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "datastore/store.h"
#include "datastore/values.h"
#include "secretstore/store.h"
#include "webadmin/api.h"
#include "webadmin/routes_runtime.h"
#include "webadmin/server.h"

namespace webadmin {

namespace {

constexpr std::string_view kServices = "services";
constexpr std::string_view kNoSecretStore = "框架令牌安全存储不可用";


// A missing key and a value of another type both read as empty text, so callers treat them like a
// field left blank.
std::string textField(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A missing key reads as 0, which upsertService takes as "use the default port".
int64_t intValue(const nlohmann::json& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : base::ReadLooseInteger(*it).value;
}

nlohmann::json itemJSON(const datastore::Item& item) {
  return {{"id", item.id},
          {"module", item.module},
          {"values", item.Values()},
          {"created_at", datastore::formatStoreTime(item.created_at)},
          {"updated_at", datastore::formatStoreTime(item.updated_at)}};
}

}  // namespace

void Server::createService(Request& req, Response& resp) { upsertService(req, resp, ""); }

void Server::editService(Request& req, Response& resp) { upsertService(req, resp, std::string(req.Param("id"))); }

// Shared by create (empty id) and edit. The order is validate, write the row, store the token
// under the row's id, then reconnect if the edited service is the current one. A new row has no id
// before the write, so its token cannot be stored earlier.
void Server::upsertService(Request& req, Response& resp, const std::string& id) {
  nlohmann::json body;
  if (!DecodeObject(req, resp, body, /*numbers_as_double=*/false)) return;
  auto host = config::NormalizeSDKHost(textField(body, "host"));
  if (!host) return WriteError(resp, 400, host.error().message());
  int64_t port = intValue(body, "port");
  // A missing or zero port means 3001; a negative one is still refused below.
  if (port == 0) port = 3001;
  if (port < 0 || port > 65535) return WriteError(resp, 400, "框架端口必须在 1-65535 之间");
  const std::string token(base::TrimSpace(textField(body, "token")));
  // Taken out of the body before anything is written, because the body becomes the stored row and
  // is echoed in the reply.
  body.erase("token");
  // A blank token is accepted only on an edit whose id already has a stored token; that token then
  // stays in use.
  if (token.empty() && (id.empty() || !secrets_ || !secrets_->Has(id))) {
    return WriteError(resp, 400, "框架令牌不能为空");
  }
  // Checked before the write: a row whose token cannot be kept is not left
  // behind.
  if (!token.empty() && !secrets_) return WriteError(resp, 500, kNoSecretStore);
  if (!store_) return WriteError(resp, 400, "数据存储不可用");
  // From here the server's own values replace whatever the client sent for these keys. The
  // normalised host and port define the address, so a ws_url in the body is dropped.
  body["host"] = *host;
  body["port"] = port;
  body["token_configured"] = true;
  body.erase("ws_url");
  // Starting state of a new row; an edit overwrites these three keys with the stored ones below.
  body["current"] = false;
  body["status"] = "未连接";
  body["last_error"] = "";

  base::Result<datastore::Item> written = base::Fail("记录不存在");
  bool reconnect = false;
  if (id.empty()) {
    written = store_->UpsertItem(kServices, "", body);
  } else {
    // The stored connection state is copied under the store's lock, so a
    // switch of the current service meanwhile is not undone.
    written = store_->UpdateItem(
        kServices, id, [&](const nlohmann::json& stored) -> base::Result<std::optional<nlohmann::json>> {
          nlohmann::json next = body;
          for (const char* key : {"current", "status", "last_error"}) {
            auto it = stored.find(key);
            // A key the stored row lacks becomes null instead of taking the starting value from
            // the body.
            next[key] = it == stored.end() ? nlohmann::json(nullptr) : *it;
          }
          auto cur = stored.find("current");
          const bool current = cur != stored.end() && cur->is_boolean() && cur->get<bool>();
          // Decided against the stored row, not the request. With the same host, port 3001 on both
          // sides and a blank token nothing reconnects; a new token alone is enough to do so, even
          // if its text is unchanged.
          reconnect = current && (*host != textField(stored, "host") || intValue(stored, "port") != port ||
                                  !token.empty());
          return std::optional<nlohmann::json>(std::move(next));
        });
  }
  if (!written) return WriteError(resp, SaveErrorStatus(written.error()), written.error().message());
  const datastore::Item row = *written;

  if (!token.empty()) {
    if (auto st = secrets_->Set(row.id, token); !st) {
      // A new row without its token would be unusable, so it is removed again. If that fails too,
      // the client still gets the token error and the log keeps the second one.
      if (id.empty()) {
        if (auto undo = store_->DeleteItem(kServices, row.id); !undo) {
          logger_->Warn("撤销新建服务失败", {{"service_id", row.id}, {"error", undo.error()}});
        }
      }
      return WriteError(resp, 500, st.error().message());
    }
  }
  if (reconnect) {
    auto connector = Capability<ServiceConnector>();
    if (!connector) return WriteError(resp, 501, "运行时不支持重连当前服务");
    if (!secrets_) return WriteError(resp, 500, kNoSecretStore);
    // Records the failure on the row as well as in the reply, so the services page shows why the
    // connection is down.
    auto fail = [&](const base::Error& err) {
      if (auto st = store_->UpdateServiceStatus(row.id, "异常", err.message()); !st) {
        logger_->Warn("写入服务状态失败", {{"service_id", row.id}, {"error", st.error()}});
      }
      WriteError(resp, 400, err.message());
    };
    // Read back from the store because an edit of the address alone carries no token.
    auto stored_token = secrets_->Get(row.id);
    if (!stored_token) return fail(stored_token.error());
    auto endpoint = ServiceEndpoint(row.Values());
    if (!endpoint) return fail(endpoint.error());
    if (auto st = connector->ActivateService(*endpoint, *stored_token); !st) return fail(st.error());
    // The connection has already been started, so a failed status write is logged and does not
    // fail the request.
    if (auto st = store_->UpdateServiceStatus(row.id, "连接中", ""); !st) {
      logger_->Warn("写入服务状态失败", {{"service_id", row.id}, {"error", st.error()}});
    }
  }
  WriteJSON(resp, 200, itemJSON(row));
}

}  // namespace webadmin
