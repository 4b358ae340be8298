// Saving one page's settings: for all groups (the page's settings document)
// or for one group as one bot sees it (an override in the group record).
// The document or record is written in one atomic update, checked against
// it as committed. Outside that update: join-email's password is stored in
// the secret store before it (a refused update keeps the new password) and
// removed after an empty form removed the document; advertising's
// mute_minutes reaches the group's mute rows in a second update after it.
#include <chrono>
#include <cmath>

#include "base/text.h"
#include "datastore/store.h"
#include "secretstore/store.h"
#include "suite/group_reading.h"
#include "suite/migrate_legacy.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/server.h"
#include "webadmin/settings_rules.h"

namespace webadmin {

using nlohmann::json;

namespace {

constexpr size_t kMaxMailPasswordBytes = 4096;

// mute_minutes read loosely: integers as they are, fractions cut, number
// texts parsed, anything else 0.
int64_t looseInteger(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // An int64_t ends near 9.223e18, and casting a double beyond that is undefined, so values from
    // 9.2e18 on are read as 0 before the cast.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// The body's settings applied to the stored global object: the QR switch
// transition, the whole-module check, or the body alone.
base::Result<json> globalSettings(const std::string& module, const json& current, json body) {
  // Must run before the merge: it compares the stored switches with the sent ones, and the merged
  // object no longer shows which of them changed.
  if (module == "media-policy") normalizeMediaPolicyTransition(current, body);
  // For a module without whole-object rules the body replaces the stored object entirely, so keys
  // it leaves out are gone.
  if (!isValidatedModule(module)) return body;
  json effective;
  // On success the merged object is returned and stored, with the defaults filled in. A group
  // override is stored differently, with only its own keys.
  if (auto err = effectiveFeatureSettings(module, current, body, effective)) return base::Fail(*err);
  return effective;
}

// As the bot reads it: a record it takes as initialised is one here too.
bool initialized(const json& values) { return suite::GroupInitialized(values); }

}  // namespace

void Server::putSettings(Request& req, Response& resp, FrameworkTurn& fw) {
  std::string id(req.Param("module"));
  auto found = modules_.find(id);
  if (found == modules_.end()) return WriteError(resp, 404, "模块不存在");
  if (id == "variables") return WriteError(resp, 405, "变量列表由插件统一维护，不支持手动修改");
  if (id == "accounts") return WriteError(resp, 405, "账号列表不支持本地配置");
  const suite::Module& page = found->second;

  json body;
  if (!DecodeObject(req, resp, body)) return;
  // Rewrites the body in place, so all later steps see trimmed and deduplicated lists. It runs
  // before secrets are taken out, so a password of the wrong type is refused here.
  if (auto err = normalizeFeatureSettingsInput(body, page)) return WriteError(resp, 400, *err);
  if (!store_) return WriteError(resp, 500, "数据存储不可用");

  // Secrets never reach the settings document (nor the audit log).
  std::string password;
  // Walks the page's fields and not the body, so erasing from the body does not disturb the loop.
  // A secret under a key other than "password" is dropped without being kept.
  for (const auto& f : page.Fields) {
    if (!f.Secret) continue;
    auto it = body.find(f.Key);
    if (it == body.end()) continue;
    if (f.Key == "password")
      password = it->is_string() ? base::Trimmed(it->get_ref<const std::string&>()) : std::string();
    body.erase(it);
  }

  if (id == "join-email") {
    if (password.size() > kMaxMailPasswordBytes) return WriteError(resp, 400, "邮箱授权码长度不能超过 4096 个字符");
    // May rewrite the sender to its bare address, and passes a form with nothing filled in.
    if (auto err = validateJoinEmailSettings(body)) return WriteError(resp, 400, *err);
    if (!suite::JoinEmailConfigured(body)) {
      // An empty form switches mail notices off.
      if (auto del = store_->DeleteSettingsExact(id); !del) return WriteError(resp, SaveErrorStatus(del.error()), del.error().message());
      // Reached only when the document is gone; if deleting it failed, the stored password stays.
      if (secrets_)
        if (auto del = secrets_->Delete(kJoinEmailPasswordKey); !del)
          return WriteError(resp, 500, del.error().message());
      return WriteJSON(resp, 200, true);
    }
    // An empty password means that it was not changed: the stored one is kept and the rest of the
    // form is still saved.
    if (!password.empty()) {
      if (!secrets_) return WriteError(resp, 500, "邮箱授权码安全存储不可用");
      if (auto set = secrets_->Set(kJoinEmailPasswordKey, password); !set)
        return WriteError(resp, 500, set.error().message());
    }
  }

  // Shared by all paths that save for all groups. The body is passed to globalSettings by value,
  // so the switch transition alters a copy and the original stays as sent.
  auto saveGlobal = [&] {
    auto saved = store_->UpdateSettingsWith(id, [&](const json& current) -> base::Result<std::optional<json>> {
      // The rules run on the object as the update sees it. A failure is returned from the callback
      // and so refuses the write.
      auto next = globalSettings(id, current, body);
      if (!next) return base::Fail(next.error());
      return std::optional<json>(std::move(*next));
    });
    if (!saved) return WriteError(resp, SaveErrorStatus(saved.error()), saved.error().message());
    WriteJSON(resp, 200, true);
  };
  // Pages outside the feature section have no group overrides, so the bot and group in the query
  // are ignored for them.
  if (page.Section != suite::kFeatureSection) return saveGlobal();

  std::string want_bot = base::Trimmed(QueryValue(req.query, "self_id"));
  std::string want_group = base::Trimmed(QueryValue(req.query, "group_id"));
  if (!fw.HasAccounts()) {
    // Without an account list a named bot or group cannot be looked up, so only a save that names
    // neither goes through.
    if (want_bot.empty() && want_group.empty()) return saveGlobal();
    return WriteError(resp, 501, "运行时不支持读取框架账号和群列表");
  }
  if (!fw.Enter(resp)) return;
  auto fc = resolveFeatureContext(fw.Context(), fw.Accounts(), *store_, want_bot, want_group);
  if (!fc) return WriteError(resp, 503, fc.error().message());
  std::string group = fc->Group(), bot = fc->Bot();
  // A save names the bot and group it is meant for: it never falls back to
  // another one.
  if (!want_bot.empty() && want_bot != bot) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
  if (!want_group.empty() && want_group != group) return WriteError(resp, 400, "当前 QQ 的框架群列表中不存在该群");
  if (id == "self-recall" && group == kGlobalScope)
    return WriteError(resp, 400, "自身撤回仅支持按群独立配置，请选择具体群号");
  // Must come before the record checks: the global scope has no group record to be found or
  // initialised.
  if (group == kGlobalScope) return saveGlobal();
  if (group.empty()) return WriteError(resp, 400, "当前 QQ 暂无可配置群");
  static constexpr std::string_view kNotInitialized = "当前群尚未初始化，请先到授权系统配置该群";
  if (!fc->found || !initialized(fc->record.Values())) return WriteError(resp, 400, kNotInitialized);

  auto saved = store_->UpdateItem(
      kGroupRecords, fc->record.id, [&](const json& current) -> base::Result<std::optional<json>> {
        // Checked again on the current record, because it may have changed since it was read for
        // the check above.
        if (!initialized(current)) return base::Fail(std::string(kNotInitialized));
        json values = current;
        json base_settings = accountGroupSettings(values, bot);
        // A missing or malformed "modules" value, or module entry, counts as empty, so the first
        // save for a bot creates it.
        json modules = base_settings.contains("modules") && base_settings["modules"].is_object()
                           ? base_settings["modules"]
                           : json::object();
        json override = modules.contains(id) && modules[id].is_object() ? modules[id] : json::object();
        json input = body;
        if (id == "media-policy") normalizeMediaPolicyTransition(override, input);
        if (isValidatedModule(id)) {
          // Used only to check the result and then discarded. Storing it would copy the defaults
          // into the override and hide later changes to them.
          json effective;
          if (auto err = effectiveFeatureSettings(id, override, input, effective)) return base::Fail(*err);
        }
        // Copies just the page's own fields. A key missing from the input keeps its earlier
        // override, so sending one switch leaves the others as they were.
        for (const auto& f : page.Fields)
          if (auto it = input.find(f.Key); it != input.end()) override[f.Key] = *it;
        modules[id] = std::move(override);
        base_settings["modules"] = std::move(modules);
        // Only this bot's part of the record is replaced; what other bots have set in the same
        // group stays.
        setAccountGroupSettings(values, bot, base_settings);
        return std::optional<json>(std::move(values));
      });
  if (!saved) return WriteError(resp, SaveErrorStatus(saved.error()), saved.error().message());

  // Looks at what was sent, so a save that leaves the field out does not touch the mute lengths
  // already stored in the rows.
  if (id == "advertising" && body.contains("mute_minutes")) {
    int64_t minutes = looseInteger(body["mute_minutes"]);
    if (minutes > 0 && minutes <= 43200) {  // the rules above refuse a longer one
      auto updated = store_->UpdateItems("advertising", [&](json& values) {
        // Limits the change to rows of this group and bot whose action is "mute"; the callback
        // returns false for others.
        if (!listItemMatchesGroup(values, group) || !itemMatchesSelfID(values, bot)) return false;
        auto action = values.find("action");
        if (action == values.end() || !action->is_string() || *action != "mute") return false;
        // Minutes become seconds: 10 gives 600, and the largest value, 43200, gives 2592000, which
        // is 30 days.
        values["mute_seconds"] = minutes * 60;
        return true;
      });
      // The override is already saved at this point, so an error answer here does not mean that
      // nothing changed.
      if (!updated) return WriteError(resp, SaveErrorStatus(updated.error()), updated.error().message());
    }
  }
  WriteJSON(resp, 200, true);
}

// Checks the request first, then the chosen bot and group, and only then hands the action to the
// framework, whose result is the answer. Nothing is written to the store directly here.
void Server::executeInactiveMemberAction(Request& req, Response& resp, FrameworkTurn& fw) {
  if (!fw.HasInactiveMembers()) return WriteError(resp, 501, "运行时不支持潜水管理操作");
  json body;
  if (!Decode(req, resp,
              {{"action", FieldKind::String},
               {"days", FieldKind::Int},
               {"limit", FieldKind::Int},
               {"confirmed", FieldKind::Bool}},
              body))
    return;
  // Absent fields read as empty, 0 and false, so a missing action or limit falls into the refusals
  // below.
  std::string action = base::Trimmed(body.value("action", ""));
  int64_t days = body.value("days", int64_t{0});
  int64_t limit = body.value("limit", int64_t{0});
  bool confirmed = body.value("confirmed", false);
  if (action == "query") {
    if (days < 1 || days > 3650 || limit < 1 || limit > 50)
      return WriteError(resp, 400, "查未发言格式：天数 1-3650，人数 1-50");
  } else if (action == "notify" || action == "cleanup") {
    // Only the number of people is checked for these two; days and confirmed are passed on as
    // sent.
    if (limit < 1 || limit > 50) return WriteError(resp, 400, "通知或清理未发言的人数范围为 1-50");
  } else if (action == "abnormal") {
    // This action takes no parameters, so whatever the client sent is cleared before the call.
    days = 0;
    limit = 0;
    confirmed = false;
  } else {
    return WriteError(resp, 400, "不支持的潜水管理操作");
  }
  if (!store_) return WriteError(resp, 500, "数据存储不可用");
  std::string want_bot = base::Trimmed(QueryValue(req.query, "self_id"));
  std::string want_group = base::Trimmed(QueryValue(req.query, "group_id"));
  // Entered after the checks on the body, so a malformed request is answered without taking a
  // turn.
  if (!fw.Enter(resp)) return;
  auto fc = resolveFeatureContext(fw.Context(), fw.Accounts(), *store_, want_bot, want_group);
  if (!fc) return WriteError(resp, 503, fc.error().message());
  std::string group = fc->Group(), bot = fc->Bot();
  if (!want_bot.empty() && want_bot != bot) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
  if (!want_group.empty() && want_group != group) return WriteError(resp, 400, "当前 QQ 的框架群列表中不存在该群");
  if (group == kGlobalScope)
    return WriteError(resp, 400, "全局配置只能编辑通知内容，请选择具体群号后执行潜水管理操作");
  if (bot.empty() || group.empty()) return WriteError(resp, 400, "请先选择当前 QQ 和当前群号");
  if (!fc->found || !initialized(fc->record.Values()))
    return WriteError(resp, 400, "当前群尚未初始化，请先到授权系统配置该群");
  // Stricter than saving settings, which needs only an initialised group: an action also needs the
  // group enabled for this bot.
  if (!accountGroupEnabled(fc->record.Values(), bot)) return WriteError(resp, 400, "当前群的群管功能尚未启用");
  auto result =
      fw.InactiveMembers()->ExecuteInactiveMemberAction(fw.Context(), bot, group, action, days, limit, confirmed);
  // 502 marks a failure in the framework, apart from the 400 answers for bad requests and the 503
  // when the context cannot be resolved.
  if (!result) return WriteError(resp, 502, result.error().message());
  WriteJSON(resp, 200, *result);
}

}  // namespace webadmin
