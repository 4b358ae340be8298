// The audit log and the updater's controls.
#include <chrono>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/values.h"
#include "webadmin/api.h"
#include "webadmin/server.h"

namespace webadmin {

namespace {

// Sent with 503 by the update handlers below when no updater is set.
constexpr std::string_view kNoUpdater = "在线更新服务未启用";

}  // namespace

// Returns at most the 200 entries the store hands over, in the store's order.
void Server::logs(Request&, Response& resp) {
  std::vector<datastore::OperationLog> entries;
  if (store_) entries = store_->Logs(200);
  // No store and an empty log both answer JSON null, not an empty array, so the client must accept
  // null.
  if (entries.empty()) return WriteJSON(resp, 200, nullptr);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json entry = {{"id", e.id}, {"action", e.action}, {"module", e.module}};
    // The key is left out unless the detail is an object with content.
    if (e.detail && e.detail->is_object() && !e.detail->empty()) entry["detail"] = *e.detail;
    entry["created_at"] = datastore::formatStoreTime(e.created_at);
    out.push_back(std::move(entry));
  }
  WriteJSON(resp, 200, out);
}

void Server::updateStatus(Request&, Response& resp) {
  // The copied pointer keeps the updater alive for the length of the call, here and in the
  // handlers below.
  auto u = updater;
  if (!u) return WriteError(resp, 503, kNoUpdater);
  WriteJSON(resp, 200, u->Status());
}

void Server::checkUpdate(Request& req, Response& resp) {
  auto u = updater;
  if (!u) return WriteError(resp, 503, kNoUpdater);
  // The check gets 60 seconds; its failure is passed on as 502 with the updater's own text.
  RequestContext ctx(req, std::chrono::seconds(60));
  auto st = u->Check(ctx);
  if (!st) return WriteError(resp, 502, st.error().message());
  WriteJSON(resp, 200, *st);
}

void Server::installUpdate(Request& req, Response& resp) {
  auto u = updater;
  if (!u) return WriteError(resp, 503, kNoUpdater);
  // The install may take up to 300 s, longer than the reply limit: that
  // limit counts from here, so its answer still reaches the browser.
  resp.late_reply = true;
  RequestContext ctx(req, std::chrono::seconds(300));
  auto st = u->Install(ctx);
  if (!st) return WriteError(resp, 502, st.error().message());
  WriteJSON(resp, 200, {{"status", *st}, {"message", "更新包校验完成，控制台将自动重启"}});
}

void Server::updateSettings(Request& req, Response& resp) {
  auto u = updater;
  if (!u) return WriteError(resp, 503, kNoUpdater);
  nlohmann::json in;
  // On failure Decode has already written the answer, so nothing may be added to it.
  if (!Decode(req, resp,
              {{"enabled", FieldKind::Bool},
               {"manifest_url", FieldKind::String},
               {"check_interval_minutes", FieldKind::Int},
               {"auto_install", FieldKind::Bool}},
              in)) {
    return;
  }
  UpdateSettingsInput s;
  // A field absent from the body reaches the updater as false, empty or 0, not as "unchanged".
  s.enabled = in.value("enabled", false);
  s.manifest_url = in.value("manifest_url", "");
  s.check_interval_minutes = in.value("check_interval_minutes", int64_t{0});
  s.auto_install = in.value("auto_install", false);
  auto st = u->UpdateSettings(s);
  // A refusal here is put down to the values sent, hence 400 and not the 502 used above.
  if (!st) return WriteError(resp, 400, st.error().message());
  WriteJSON(resp, 200, *st);
}

}  // namespace webadmin
