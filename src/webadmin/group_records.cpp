// The group records page: a bot's framework groups merged with their stored
// records, and the save of one record's owner, deputies and the bot's
// switches.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "suite/command_switch.h"
#include "suite/group_defaults.h"
#include "suite/group_reading.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/server.h"

namespace webadmin {

using nlohmann::json;

namespace {

// The group's record values after a save by bot; current is the stored
// values (null without a record).
json savedGroupRecord(const json& current, const std::string& bot, const std::string& group,
                      const std::string& group_name, const std::string& owner, const std::vector<std::string>& deputies,
                      bool enabled, const json* silent, base::SystemTime now) {
  // A null current, as the save passes when the store holds no record for the group, counts as not
  // existing, as would any other non-object value.
  bool exists = current.is_object();
  json base_settings;
  std::string initialized_at;
  // Read as the bot reads it: a record the bot takes as initialised keeps
  // its settings.
  if (exists && suite::GroupInitialized(current)) {
    // A record that counts as initialised but holds no settings object falls back to the defaults,
    // so base_settings is filled on either branch.
    auto gs = current.find("group_settings");
    base_settings = gs != current.end() && gs->is_object() ? *gs : suite::DefaultGroupConfiguration();
    auto at = current.find("initialized_at");
    if (at != current.end() && at->is_string()) initialized_at = base::Trimmed(at->get_ref<const std::string&>());
  } else {
    base_settings = suite::DefaultGroupConfiguration();
  }
  // The first initialisation time survives later saves. Only a record that is new, not yet
  // initialised, or holds a missing or blank time is stamped with now.
  if (initialized_at.empty()) initialized_at = base::FormatRFC3339(now);

  json copy = exists ? current : json::object();
  json mine = accountGroupSettings(copy, bot);
  // A bot without settings of its own in this group starts from the shared ones, so its first save
  // carries the whole set and not just the two switches.
  if (mine.empty()) mine = cloneObject(base_settings);
  mine["enabled"] = enabled;
  // A missing or non-object modules value is replaced by an empty object before it is indexed, and
  // behavior likewise. Other modules and other behavior keys are carried over.
  json modules = mine.contains("modules") && mine["modules"].is_object() ? mine["modules"] : json::object();
  json behavior =
      modules.contains("behavior") && modules["behavior"].is_object() ? modules["behavior"] : json::object();
  // A null silent means the request did not mention it, and the bot's stored value stays as it
  // was.
  if (silent) behavior["silent"] = *silent;
  modules["behavior"] = behavior;
  mine["modules"] = modules;
  setAccountGroupSettings(copy, bot, mine);

  // The bot's switches reach the shared settings only when the record is created. A first save
  // with silent true puts it in both group_settings and the bot's own entry; a later save with
  // silent false changes the bot's entry alone, and group_settings still says true.
  json group_settings;
  if (exists) {
    group_settings = base_settings;
  } else {
    group_settings = cloneObject(mine);
    group_settings.erase("enabled");
  }
  // Built key by key: from copy only account_group_settings is taken, so a new record field must
  // be added here to survive a save. The top-level enabled is true whatever the caller asked,
  // since the bot's switch lives in its own entry.
  return json{{"group_id", group},
              {"group_name", group_name},
              {"owner_qq", owner},
              {"deputy_owner_qq", deputies},
              {"initialized", true},
              {"initialized_at", initialized_at},
              {"member_role_mapping_version", 2},
              {"enabled", true},
              {"group_settings", group_settings},
              {"account_group_settings", cloneObject(copy["account_group_settings"])}};
}

}  // namespace

// Starts from the framework's groups and looks up each one's record by trimmed id, so a stored
// record whose group the bot is not in gives no row, and a group without a record gives a row of
// defaults.
void Server::listGroupAuthorizations(Request& req, Response& resp, FrameworkTurn& fw) {
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持读取框架群列表");
  if (!fw.Enter(resp)) return;
  auto listed = FrameworkAccountsOrReply(fw.Accounts(), fw.Context(), resp, "运行时不支持读取框架群列表");
  if (!listed) return;
  auto [bot, summaries] = selectFrameworkAccount(*listed, QueryValue(req.query, "self_id"));
  // Having no account to select is an ordinary state, answered with 200 and empty lists.
  if (bot.empty())
    return WriteJSON(resp, 200, json{{"accounts", json::array()}, {"selected_self_id", ""}, {"items", json::array()}});
  auto groups = fw.Accounts()->FrameworkGroups(fw.Context(), bot);
  if (!groups) return WriteError(resp, 503, groups.error().message());
  // Without a store the page still lists the groups, with default values; the save answers 500 in
  // that case.
  auto index = store_ ? indexGroupRecords(store_->Items(kGroupRecords)) : std::map<std::string, datastore::Item>();
  std::vector<json> rows;
  for (const auto& g : *groups) {
    if (!g.is_object()) continue;
    auto gid = g.find("group_id");
    if (gid == g.end() || !gid->is_string()) continue;
    std::string id = base::Trimmed(gid->get_ref<const std::string&>());
    if (id.empty()) continue;
    datastore::Item row;
    row.module = std::string(kGroupRecords);
    json values = defaultGroupAuthorization();
    // Stays null for a group without a record, which makes both initialized and enabled false
    // below.
    const json* stored_values = nullptr;
    if (auto rec = index.find(id); rec != index.end()) {
      row.id = rec->second.id;
      row.created_at = rec->second.created_at;
      row.updated_at = rec->second.updated_at;
      const json& stored = rec->second.Values();
      stored_values = &stored;
      // Only these keys come from the record. The group's id, name and member count are taken from
      // the framework's answer.
      for (const char* key : {"owner_qq", "deputy_owner_qq", "initialized", "initialized_at",
                              "member_role_mapping_version", "enabled", "group_settings", "account_group_settings"})
        if (stored.contains(key)) values[key] = stored[key];
    }
    values["group_id"] = id;
    auto name = g.find("group_name");
    values["group_name"] = name != g.end() && name->is_string() ? name->get<std::string>() : std::string();
    values["member_count"] = g.contains("member_count") ? g["member_count"] : json();
    // As the bot reads them: the stored record (a missing switch is on), and
    // the silent mode in force, global settings with the bot's override.
    values["initialized"] = stored_values != nullptr && suite::GroupInitialized(*stored_values);
    // Replaces the enabled copied from the record above, which savedGroupRecord writes as true
    // even when the bot is switched off.
    values["enabled"] = stored_values != nullptr && accountGroupEnabled(*stored_values, bot);
    json behavior = suite::ModuleSettingsOverRecord(suite::ModuleGlobalSettings(store_.get(), "behavior"),
                                                    stored_values, bot, "behavior");
    auto silent = behavior.find("silent");
    values["silent"] = silent != behavior.end() && suite::SwitchValueOn(*silent);
    json item = ItemJSON(row);
    item["values"] = std::move(values);
    rows.push_back(std::move(item));
  }
  // The comparator's get_ref throws on a non-string, so it relies on each row having had group_id
  // set to the trimmed string above.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return groupIDLess(a["values"]["group_id"].get_ref<const std::string&>(),
                       b["values"]["group_id"].get_ref<const std::string&>());
  });
  WriteJSON(resp, 200, json{{"accounts", summaries}, {"selected_self_id", bot}, {"items", rows}});
}

// Checks the numbers first, then that the framework knows both bot and group, and only then
// decodes the body, so an unknown group is reported before a malformed body.
void Server::putGroupAuthorization(Request& req, Response& resp, FrameworkTurn& fw) {
  std::string bot = base::Trimmed(QueryValue(req.query, "self_id"));
  if (!validConsoleNumber(bot)) return WriteError(resp, 400, "当前 QQ 无效");
  std::string group = base::Trimmed(req.Param("group_id"));
  if (!validConsoleNumber(group)) return WriteError(resp, 400, "群号无效");
  if (!fw.HasAccounts()) return WriteError(resp, 501, "运行时不支持读取框架群列表");
  if (!fw.Enter(resp)) return;
  auto listed = FrameworkAccountsOrReply(fw.Accounts(), fw.Context(), resp, "运行时不支持读取框架群列表");
  if (!listed) return;
  // The selection can yield an account other than the one asked for. The list shows whichever was
  // selected, but a save must not land on another bot, so anything but an exact match is refused.
  if (selectFrameworkAccount(*listed, bot).first != bot) return WriteError(resp, 400, "当前 QQ 不在框架账号列表中");
  auto groups = fw.Accounts()->FrameworkGroups(fw.Context(), bot);
  if (!groups) return WriteError(resp, 503, groups.error().message());
  // Points into groups, which therefore has to stay unchanged while this is in use.
  const json* framework_group = nullptr;
  for (const auto& g : *groups) {
    auto gid = g.is_object() ? g.find("group_id") : g.end();
    if (g.is_object() && gid != g.end() && gid->is_string() &&
        base::Trimmed(gid->get_ref<const std::string&>()) == group) {
      framework_group = &g;
      break;
    }
  }
  if (!framework_group) return WriteError(resp, 400, "当前 QQ 的框架群列表中不存在该群");
  std::string group_name;
  if (auto n = framework_group->find("group_name"); n != framework_group->end() && n->is_string()) group_name = *n;
  if (!store_) return WriteError(resp, 500, "数据存储不可用");

  // Ids are trimmed before comparing, and the first match wins. The copy decides between update
  // and insert and supplies the id; its values are not used for the update.
  std::optional<datastore::Item> record;
  for (const auto& row : store_->Items(kGroupRecords)) {
    auto gid = row.Values().find("group_id");
    if (gid != row.Values().end() && gid->is_string() && base::Trimmed(gid->get_ref<const std::string&>()) == group) {
      record = row;
      break;
    }
  }

  json body;
  if (!Decode(req, resp,
              {{"owner_qq", FieldKind::String},
               {"deputy_owner_qq", FieldKind::Any},
               {"enabled", FieldKind::Bool},
               {"silent", FieldKind::Bool},
               {"quote_reply", FieldKind::Bool}},
              body))
    return;
  std::string owner = base::Trimmed(body.value("owner_qq", ""));
  if (!validConsoleNumber(owner)) return WriteError(resp, 400, "群主 QQ 无效");
  auto deputies = normalizeQQList(body.contains("deputy_owner_qq") ? body["deputy_owner_qq"] : json(), owner);
  if (!deputies) return WriteError(resp, 400, deputies.error().message());
  // A missing enabled switches the bot off, whereas a missing silent leaves the stored mode alone:
  // a body with just owner_qq saves enabled as false and does not touch silent.
  bool enabled = body.value("enabled", false);
  std::optional<json> silent;
  if (body.contains("silent")) silent = body["silent"];
  const json* silent_ptr = silent ? &*silent : nullptr;
  base::SystemTime now = clock ? clock->Now() : base::RealClock().Now();

  base::Result<datastore::Item> saved;
  if (record) {
    // Rebuilt from the record as committed, so a chat command saving the
    // same record at the same moment is not lost.
    saved = store_->UpdateItem(kGroupRecords, record->id,
                               [&](const json& current) -> base::Result<std::optional<json>> {
                                 return savedGroupRecord(current, bot, group, group_name, owner, *deputies, enabled,
                                                         silent_ptr, now);
                               });
  } else {
    // The null json makes savedGroupRecord take its path for a group without a record.
    saved = store_->UpsertItem(kGroupRecords, "",
                               savedGroupRecord(json(), bot, group, group_name, owner, *deputies, enabled, silent_ptr,
                                                now));
  }
  if (!saved) return WriteError(resp, SaveErrorStatus(saved.error()), saved.error().message());
  WriteJSON(resp, 200, ItemJSON(*saved));
}

}  // namespace webadmin
