// Creating, editing and deleting the rows of the console's table pages. The
// scoped feature rows belong to one bot and group (or the bot's global
// scope); every duplicate or conflict check runs with its write under the
// store's write lock, so two saves at once cannot both pass it.
#include <chrono>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "secretstore/store.h"
#include "suite/group_reading.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/items.h"
#include "webadmin/server.h"
#include "webadmin/settings_rules.h"

namespace webadmin {

using nlohmann::json;

namespace {

// Families whose rows belong to a bot and a group; both upsertItem and deleteItem resolve the
// feature context for them.
bool scopedFamily(std::string_view m) {
  return m == "lists" || m == "qa" || m == "advertising" || m == "scheduled" || m == datastore::kGoodsCollection;
}

// Tables shared by all bots; their rows are built and checked without a scope.
bool globalTable(std::string_view m) {
  return m == datastore::kMenuCollection || m == datastore::kCommandCollection || m == datastore::kPromptCollection;
}

// As the bot reads it: a record it takes as initialised is one here too.
bool initialized(const json& values) { return suite::GroupInitialized(values); }

bool hasColumn(const suite::Module& page, std::string_view column) {
  for (const auto& c : page.Columns)
    if (c == column) return true;
  return false;
}

// The trimmed bot number of a row, or empty text when it is missing or not a string.
std::string selfOf(const json& values) {
  auto it = values.find("self_id");
  return it != values.end() && it->is_string() ? base::Trimmed(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

void Server::createItem(Request& req, Response& resp, FrameworkTurn& fw) { upsertItem(req, resp, fw, ""); }

void Server::editItem(Request& req, Response& resp, FrameworkTurn& fw) {
  upsertItem(req, resp, fw, std::string(req.Param("id")));
}

// Creates a row when id is empty, otherwise edits it. Read-only modules are refused first, then
// the row is built for its scope, and the duplicate check is handed to the store to run inside the
// write. Each failing step replies and returns, so a request gets one reply.
void Server::upsertItem(Request& req, Response& resp, FrameworkTurn& fw, const std::string& id) {
  const std::string module(req.Param("module"));
  // Comes before the other refusals because page is a reference into this entry; an unknown module
  // ends here with 404.
  auto found = modules_.find(module);
  if (found == modules_.end()) return WriteError(resp, 404, "模块不存在");
  const suite::Module& page = found->second;
  if (module == "variables") return WriteError(resp, 405, "变量列表由插件统一维护，不支持手动修改");
  if (module == "accounts") return WriteError(resp, 405, "账号由Velmora NT 框架管理，不能在插件中新增或编辑");
  if (module == kGroupRecords) return WriteError(resp, 405, "授权系统不支持手动新增群，请从框架群列表配置");
  if (page.Kind == "task_history") return WriteError(resp, 405, "任务执行记录由运行时生成，不支持手动修改");
  // Branches off before the body is decoded: upsertService decodes it itself, with a different
  // number setting.
  if (module == "services") return upsertService(req, resp, id);

  json body;
  if (!DecodeObject(req, resp, body)) return;
  if (!store_) return WriteError(resp, 400, "数据存储不可用");

  std::string collection = module;
  json values = body;
  // Stays empty for modules that are neither scoped nor global tables; their body is written as
  // sent, apart from the enabled default below.
  datastore::UpsertCheck check;
  const bool edit = !id.empty();

  const std::string want_bot = base::Trimmed(QueryValue(req.query, "self_id"));
  const std::string want_group = base::Trimmed(QueryValue(req.query, "group_id"));
  RowScope scope;
  // Without framework accounts and without self_id or group_id in the query there is no scope to
  // resolve, so the row takes the plain path. Naming either one forces the scoped path.
  bool scoped = scopedFamily(module) && (fw.HasAccounts() || !want_bot.empty() || !want_group.empty());
  if (scoped) {
    // A false result means the reply is already written, so the method just returns.
    if (!fw.Enter(resp)) return;
    auto fc = resolveFeatureContext(fw.Context(), fw.Accounts(), *store_, want_bot, want_group);
    if (!fc) return WriteError(resp, 503, fc.error().message());
    scope.bot = fc->Bot();
    scope.group = fc->Group();
    // A write names the bot and group it is meant for: it never lands on
    // the feature context's fallback choice.
    if (!want_bot.empty() && want_bot != scope.bot) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
    if (!want_group.empty() && want_group != scope.group)
      return WriteError(resp, 400, "当前 QQ 的框架群列表中不存在该群");
    // Must follow the two comparisons above: a group that was asked for but not found gets the
    // more exact message.
    if (scope.group.empty()) return WriteError(resp, 400, "当前 QQ 暂无可配置群");
    scope.global = scope.group == kGlobalScope;
    if (scope.global) {
      if (module == datastore::kGoodsCollection) return WriteError(resp, 400, "商店系统只能按具体群号配置");
      if (module == "scheduled") return WriteError(resp, 400, "定时任务只能在具体群号下配置");
    } else {
      // Only a concrete group needs an initialised record; the global scope has none to look up.
      if (!fc->found || !initialized(fc->record.Values()))
        return WriteError(resp, 400, "当前群尚未初始化，请先到授权系统配置该群");
      json override = accountGroupModuleOverride(fc->record.Values(), scope.bot, "advertising");
      // The group's own advertising setting is passed on only when its key exists, so a missing
      // override stays distinct from a stored 0.
      if (auto it = override.find("mute_minutes"); it != override.end()) scope.override_mute_minutes = intValue(*it);
    }
    if (auto err = buildScopedRow(module, body, scope, edit, values, collection))
      return WriteError(resp, err->status, err->message);
    // An edit of goods must name a row of this bot and group. A missing row and one of another
    // group get the same 404.
    if (module == datastore::kGoodsCollection && edit) {
      auto row = store_->Item(datastore::kGoodsCollection, id);
      if (!row || !scopedOrQuarantinedItemMatchesContext(row->Values(), scope.bot, scope.group))
        return WriteError(resp, 404, "当前群没有该商品");
    }
    // Copies its inputs, collection included, so it has to be built after buildScopedRow, which is
    // given collection and may redirect the row to another one.
    check = [module, id, scope, collection](const datastore::CommittedRows& rows, json& v) {
      return checkScopedRow(module, rows, id, scope, collection, v);
    };
  } else if (globalTable(module)) {
    if (auto err = buildGlobalTableRow(module, page.Columns, body, values))
      return WriteError(resp, err->status, err->message);
    check = [module, id](const datastore::CommittedRows& rows, json& v) {
      return checkGlobalTableRow(module, rows, id, v);
    };
  }
  // New feature rows start enabled whatever the body says, provided the page has such a column.
  // Lists and qa keep what their form sent, and edits are left alone.
  if (!edit && page.Section == suite::kFeatureSection && module != "lists" && module != "qa" &&
      hasColumn(page, "enabled")) {
    values["enabled"] = true;
  }

  base::Result<datastore::Item> written = base::Fail("记录不存在");
  // Goods are edited through a call bound to bot and group, so the one target group must be known:
  // an empty list or two groups are refused before the write.
  if (edit && module == datastore::kGoodsCollection) {
    auto groups = normalizeWebTags(values.value("groups", json()));
    if (!groups || groups->size() != 1) return WriteError(resp, 400, "商店商品必须明确选择一个目标群");
    written = store_->UpdateCoinStoreItemForScope(id, selfOf(values), groups->front(), values);
  } else {
    written = store_->UpsertItem(collection, id, values, check);
  }
  if (!written) return WriteError(resp, rowErrorStatus(written.error()), written.error().message());
  WriteJSON(resp, 200, ItemJSON(*written));
}

// Deletes one row. Scoped families first prove that the row belongs to the requested bot and
// group; tasks and goods then finish through their own scoped delete calls, while lists, qa and
// advertising fall through to the common delete at the end.
void Server::deleteItem(Request& req, Response& resp, FrameworkTurn& fw) {
  const std::string module(req.Param("module"));
  const std::string id(req.Param("id"));
  auto found = modules_.find(module);
  if (module == "variables") return WriteError(resp, 405, "变量列表由插件统一维护，不支持删除");
  if (found != modules_.end() && found->second.Kind == "task_history")
    return WriteError(resp, 405, "任务执行记录由运行时生成，不支持手动删除");
  if (module == "accounts") return WriteError(resp, 405, "账号由Velmora NT 框架管理，不能在插件中删除");
  if (module == kGroupRecords) return WriteError(resp, 405, "授权系统不支持删除框架群，请关闭授权开关");
  if (!store_) return WriteError(resp, 400, "数据存储不可用");

  std::string collection = module;
  if (scopedFamily(module)) {
    const std::string want_bot = base::Trimmed(QueryValue(req.query, "self_id"));
    const std::string want_group = base::Trimmed(QueryValue(req.query, "group_id"));
    if (!fw.Enter(resp)) return;
    auto fc = resolveFeatureContext(fw.Context(), fw.Accounts(), *store_, want_bot, want_group);
    if (!fc) return WriteError(resp, 503, fc.error().message());
    // As with saving, the resolved bot and group must equal the requested ones, so a fallback
    // choice cannot delete a row elsewhere.
    const std::string bot = fc->Bot(), group = fc->Group();
    if (!want_bot.empty() && want_bot != bot) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
    if (!want_group.empty() && want_group != group) return WriteError(resp, 400, "当前 QQ 的框架群列表中不存在该群");
    const bool global = group == kGlobalScope;
    if (module == "scheduled") {
      // Tasks exist in concrete groups only, as upsertItem refuses them in the global scope.
      if (global) return WriteError(resp, 404, "当前 QQ 和群没有该任务");
      if (auto st = store_->DeleteTaskItemForScope(id, bot, group); !st)
        return WriteError(resp, 404, st.error().message());
      return WriteJSON(resp, 200, true);
    }
    if (module == datastore::kGoodsCollection) {
      auto row = store_->Item(datastore::kGoodsCollection, id);
      if (!row || global || !scopedOrQuarantinedItemMatchesContext(row->Values(), bot, group))
        return WriteError(resp, 404, "当前群没有该商品");
      if (auto st = store_->DeleteCoinStoreItemForScope(id, bot, group); !st)
        return WriteError(resp, 404, st.error().message());
      return WriteJSON(resp, 200, true);
    }
    if (global) {
      // Global rows live in a collection of their own: "lists" becomes "global-lists". The delete
      // at the end uses the changed name, and only the bot has to match.
      collection = "global-" + module;
      auto row = store_->Item(collection, id);
      if (!row || !itemMatchesSelfID(row->Values(), bot)) return WriteError(resp, 404, "当前 QQ 没有该名单记录");
    } else {
      auto row = store_->Item(collection, id);
      // Both must match: the group alone could select a rule of another bot in the same group.
      if (!row || !listItemMatchesGroup(row->Values(), group) || !itemMatchesSelfID(row->Values(), bot))
        return WriteError(resp, 404, "当前 QQ 和群没有该规则");
    }
  }
  if (module == "services") {
    auto row = store_->Item("services", id);
    if (!row) return WriteError(resp, 404, "服务不存在");
    auto current = row->Values().find("current");
    if (current != row->Values().end() && current->is_boolean() && current->get<bool>()) {
      // The connection stops before its row goes.
      auto connector = Capability<ServiceConnector>();
      if (!connector) return WriteError(resp, 501, "运行时不支持停止当前服务");
      // If the connection cannot be stopped, the row and its token stay, so a running service
      // never loses its entry.
      if (auto st = connector->PauseService(); !st) return WriteError(resp, 400, st.error().message());
    }
  }
  if (auto st = store_->DeleteItem(collection, id); !st) return WriteError(resp, 404, st.error().message());
  // The token goes after the row. If the row's deletion fails, the token is still there and the
  // service remains usable.
  if (module == "services" && secrets_) {
    if (auto st = secrets_->Delete(id); !st) return WriteError(resp, 500, st.error().message());
  }
  WriteJSON(resp, 200, true);
}

}  // namespace webadmin
