// The read side of the console's pages: the catalog, the dashboard figures
// and one page's settings, rows, menus and feature context.
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "secretstore/store.h"
#include "suite/default_menus.h"
#include "suite/group_defaults.h"
#include "suite/group_reading.h"
#include "suite/menu_render.h"
#include "suite/template_variables.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/items.h"
#include "webadmin/server.h"

namespace webadmin {

using nlohmann::json;

namespace {

// A missing key, a value of another type and a non-object all read as empty text, so oddly shaped
// stored rows cannot make a page throw.
std::string textOf(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Server::catalog(Request&, Response& resp) {
  auto text = suite::MarshalCatalog(suite::Catalog());
  if (!text) return WriteError(resp, 500, text.error().message());
  WriteJSON(resp, 200, json::parse(*text));
}

void Server::dashboard(Request&, Response& resp) {
  // The status source and the store may each be absent; the reply then holds zero counts. Anything
  // but an object is replaced, since setting keys on it would throw. The store's figures are
  // written last and win over status keys of the same name.
  json data = status_ ? status_->WebStatus() : json::object();
  if (!data.is_object()) data = json::object();
  datastore::StoreCounts counts = store_ ? store_->Counts() : datastore::StoreCounts{};
  data["configured_modules"] = counts.settings;
  data["data_records"] = counts.items;
  data["operation_logs"] = counts.logs;
  WriteJSON(resp, 200, data);
}

// These rows are worked out from the pages on each call and are not stored. A token used by
// several pages becomes one row with the first description that is not empty. The ids count up in
// token order from variable-001, so a new token shifts the ids after it.
json Server::templateVariableItems() const {
  struct Entry {
    std::string description;
    std::set<std::string> titles;
  };
  std::map<std::string, Entry> tokens;  // byte order
  for (const auto& [id, page] : modules_) {
    if (id == "variables") continue;
    for (const auto& v : page.Variables) {
      Entry& e = tokens[v.Token];
      if (e.description.empty()) e.description = v.Description;
      e.titles.insert(page.Title);
    }
  }
  json rows = json::array();
  int k = 0;
  for (const auto& [token, e] : tokens) {
    char id[32];
    std::snprintf(id, sizeof id, "variable-%03d", ++k);
    std::string usage = suite::TemplateVariableUsage(token);
    // Without a usage text of its own, a token is described by the titles of the pages that use
    // it, joined by "、".
    if (usage.empty()) {
      for (const auto& t : e.titles) usage += (usage.empty() ? "" : "、") + t;
    }
    datastore::Item row;
    row.id = id;
    row.module = "variables";
    json item = ItemJSON(row);
    item["values"] = json{{"name", token}, {"description", e.description}, {"usage", usage}};
    rows.push_back(std::move(item));
  }
  return rows;
}

// Looks up the menu for each name, in the order given: first among the stored menus, then among
// the built-in defaults. A name found in neither is left out of the result.
json Server::groupMenuBindings(const std::vector<std::string>& names) const {
  json out = json::array();
  auto menus = store_ ? store_->Items(datastore::kMenuCollection) : std::vector<datastore::Item>();
  std::vector<json> defaults;
  for (const auto& name : names) {
    std::optional<json> menu;
    for (const auto& row : menus) {
      const json& v = row.Values();
      std::string key = base::Trimmed(textOf(v, "source_key"));
      // The plain name counts only when the row has no source key. A menu that carries a key is
      // bound by that key alone, so renaming it does not break the binding.
      if (key == name || (key.empty() && base::Trimmed(textOf(v, "name")) == name)) {
        menu = v;
        break;
      }
    }
    if (!menu) {
      if (defaults.empty()) defaults = suite::DefaultGlobalMenus();
      for (const auto& d : defaults)
        if (base::Trimmed(textOf(d, "source_key")) == name) {
          menu = d;
          break;
        }
    }
    if (!menu) continue;
    bool enabled = true;
    // A menu without the field is on; a field that is not a boolean counts as off.
    if (auto e = menu->find("enabled"); e != menu->end()) enabled = e->is_boolean() && e->get<bool>();
    std::string response = textOf(*menu, "response");
    out.push_back(json{{"name", name},
                       {"command", base::Trimmed(textOf(*menu, "command"))},
                       {"enabled", enabled},
                       {"response", store_ ? suite::RenderMenuResponse(*store_, response) : response}});
  }
  return out;
}

// Builds the reply in steps: settings and all rows first, then, for feature pages, the rows are
// narrowed to the bot and group asked for and the group's own settings are laid on top. Pages that
// need no framework data are answered before fw is entered.
void Server::getModule(Request& req, Response& resp, FrameworkTurn& fw) {
  std::string id(req.Param("module"));
  auto page = modules_.find(id);
  if (page == modules_.end()) return WriteError(resp, 404, "模块不存在");
  if (id == "accounts") return WriteError(resp, 405, "账号列表来自框架实时 API，不支持本地数据表");
  if (id == kGroupRecords) return WriteError(resp, 405, "授权系统群列表来自框架实时 API");
  if (!store_) return WriteError(resp, 500, "数据存储不可用");

  json settings;
  // This page starts from the built-in defaults and not from stored settings; the values of a
  // group come in with the override at the end.
  if (id == "self-recall") {
    json defaults = suite::DefaultFeatureModuleSettings();
    settings = cloneObject(defaults.value("self-recall", json::object()));
  } else {
    settings = store_->Settings(id);
    if (!settings.is_object()) settings = json::object();
  }
  // Only whether a password is stored is reported here, not the password.
  if (id == "join-email") settings["password_configured"] = secrets_ && secrets_->Has(kJoinEmailPasswordKey);

  if (id == "variables")
    return WriteJSON(resp, 200, json{{"settings", json::object()}, {"items", templateVariableItems()}});

  json items = json::array();
  for (const auto& row : store_->Items(id)) {
    json item = ItemJSON(row);
    if (id == datastore::kMenuCollection) {
      // The stored values are shared and const, so the rendered text goes into a copy. The raw
      // response stays beside it for editing.
      json values = cloneObject(row.Values());
      values["runtime_response"] = suite::RenderMenuResponse(*store_, textOf(values, "response"));
      item["values"] = std::move(values);
    }
    items.push_back(std::move(item));
  }
  json reply{{"settings", settings}, {"items", items}};
  if (!page->second.GroupMenus.empty()) reply["group_menus"] = groupMenuBindings(page->second.GroupMenus);
  if (page->second.Section != suite::kFeatureSection) return WriteJSON(resp, 200, reply);

  std::string want_bot = QueryValue(req.query, "self_id");
  std::string want_group = QueryValue(req.query, "group_id");
  // Without account data a scope cannot be checked. A request that names none still gets the plain
  // reply; one that names a bot or a group is refused.
  if (!fw.HasAccounts()) {
    if (base::Trimmed(want_bot).empty() && base::Trimmed(want_group).empty()) return WriteJSON(resp, 200, reply);
    return WriteError(resp, 501, "运行时不支持读取框架账号和群列表");
  }
  if (!fw.Enter(resp)) return;
  auto fc = resolveFeatureContext(fw.Context(), fw.Accounts(), *store_, want_bot, want_group);
  if (!fc) return WriteError(resp, 503, fc.error().message());
  reply["feature_context"] = fc->context;
  std::string group = fc->Group(), bot = fc->Bot();
  bool global = group == kGlobalScope;
  if (id == "self-recall" && global) return WriteError(resp, 400, "自身撤回仅支持按群独立配置，请选择具体群号");

  // Group rows must match both group and bot; global rows sit in a collection of their own and are
  // matched by bot alone. With no group resolved the list is empty, which replaces the unfiltered
  // rows read above.
  if (id == "lists" || id == "qa" || id == "advertising") {
    json scoped = json::array();
    if (global) {
      for (const auto& row : store_->Items("global-" + id))
        if (itemMatchesSelfID(row.Values(), bot)) scoped.push_back(ItemJSON(row));
    } else if (!group.empty()) {
      for (const auto& row : store_->Items(id))
        if (listItemMatchesGroup(row.Values(), group) && itemMatchesSelfID(row.Values(), bot))
          scoped.push_back(ItemJSON(row));
    }
    reply["items"] = scoped;
  } else if (id == "scheduled") {
    // Daily and interval tasks are stored apart but shown as one list.
    json scoped = json::array();
    if (!global && !group.empty())
      for (const char* collection : {"scheduled", "interval"})
        for (const auto& row : store_->Items(collection))
          if (scopedOrQuarantinedItemMatchesContext(row.Values(), bot, group))
            scoped.push_back(normalizeScheduledWebItem(row));
    reply["items"] = scoped;
  } else if (id == datastore::kGoodsCollection) {
    json scoped = json::array();
    if (!global && !group.empty())
      for (const auto& row : store_->Items(id))
        if (scopedOrQuarantinedItemMatchesContext(row.Values(), bot, group)) {
          // The cards of a good are taken out of the copy, so this list does not carry them.
          json item = ItemJSON(row);
          item["values"].erase("cards");
          scoped.push_back(std::move(item));
        }
    reply["items"] = scoped;
  }

  // Done last, so that the group's values replace the page's settings key by key. A group that is
  // unknown or not set up leaves them as they are.
  if (fc->found && suite::GroupInitialized(fc->record.Values())) {
    json override = accountGroupModuleOverride(fc->record.Values(), bot, id);
    for (auto it = override.begin(); it != override.end(); ++it) reply["settings"][it.key()] = it.value();
  }
  WriteJSON(resp, 200, reply);
}

}  // namespace webadmin
