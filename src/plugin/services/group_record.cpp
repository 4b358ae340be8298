/*
 * Keeps the stored group records, answers from them whether a bot manages a group, and works out a
 * module's settings for one bot and group. The switch commands enter at
 * handleGroupManagementToggle, which checks the command, and end in applyGroupManagementToggle,
 * which flips this bot's switch or builds the record from the framework's member list. Changes to
 * an existing record run as callbacks of updateGroupRecord and start from the committed values.
 * sharedModuleSettingsFor compares document pointers, so a changed record or settings document
 * leads to a fresh value without explicit invalidation.
 */
#include "plugin/services/group_record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "base/time.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/permissions.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/rules_state.h"
#include "sdk/event.h"
#include "suite/catalog.h"
#include "suite/group_defaults.h"
#include "suite/group_reading.h"

namespace plugin::services {

namespace {

using nlohmann::json;

// A key missing from this list is stripped from the working copy that updateGroupRecord hands to a
// callback, so a new record field has to be added here as well or it is lost from the values
// handed back for storing.
constexpr std::array<std::string_view, 10> kRecordKeys = {
    "group_id",    "group_name",  "owner_qq", "deputy_owner_qq", "initialized", "initialized_at",
    "member_role_mapping_version", "enabled", "group_settings",  "account_group_settings",
};

// The pointer leads into values and dangles once that entry is replaced, so callers copy the
// object before they assign to the same key. A missing key and a value of another type both give
// nullptr.
const json* objectAt(const json& values, std::string_view key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  return it != values.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::optional<datastore::Item> groupAuthorization(Manager& m, std::string_view group_id) {
  if (!m.suiteStore() || base::TrimSpace(group_id).empty()) return std::nullopt;
  auto rows = m.suiteStore()->ItemsByKey(kGroupRecordsByGroup, group_id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool runtimeAccountGroupEnabled(const json& values, std::string_view self_id) {
  return suite::BotGroupSwitchOn(values, self_id);
}

std::optional<json> runtimeAccountGroupSettings(const json& values, std::string_view self_id) {
  if (const json* config = suite::BotGroupConfiguration(values, self_id)) return *config;
  return std::nullopt;
}

// A bot that gets its own entry stops following group_settings: the entry starts as a full copy of
// the configuration in force, or of the defaults, and then has just its switch changed. A blank
// bot sets the record's own enabled flag instead.
void setRuntimeAccountGroupEnabled(json& values, std::string_view self_id, bool on) {
  const std::string bot(base::TrimSpace(self_id));
  if (bot.empty()) {
    values["enabled"] = on;
    return;
  }
  json config = cloneRuntimeObject(runtimeAccountGroupSettings(values, bot).value_or(json::object()));
  if (config.empty()) config = suite::DefaultGroupConfiguration();
  config["enabled"] = on;
  const json* accounts = objectAt(values, "account_group_settings");
  // The other bots' entries are carried over in next, and accounts is read before the assignment
  // below replaces what it points to.
  json next = accounts != nullptr ? cloneRuntimeObject(*accounts) : json::object();
  next[bot] = std::move(config);
  values["account_group_settings"] = std::move(next);
}

json groupAuthorizationValues(const json& values) {
  json out = json::object();
  if (!values.is_object()) return out;
  for (std::string_view key : kRecordKeys) {
    auto it = values.find(key);
    // The array wrapper makes the value take the path for structured JSON: a bare 2 would come
    // back as an integer and a bare null as {}, while [2] gives 2.0 and [null] keeps null.
    if (it != values.end()) out[std::string(key)] = cloneRuntimeObject(json::array({*it}))[0];
  }
  return out;
}

// Null gives {} and other scalars come back unchanged; objects and arrays go through text. dump
// throws on a string that is not valid UTF-8, and the catch then turns the whole value into {}.
json cloneRuntimeObject(const json& value) {
  if (!value.is_object() && !value.is_array()) return value.is_null() ? json::object() : value;
  try {
    json copy = json::parse(value.dump());
    // Numbers read back as doubles, as the data file's do.
    std::function<void(json&)> doubles = [&](json& v) {
      if (v.is_number_integer()) {
        v = v.get<double>();
      } else if (v.is_structured()) {
        for (auto& child : v) doubles(child);
      }
    };
    doubles(copy);
    return copy;
  } catch (const std::exception&) {
    return json::object();
  }
}

// Roles are matched after trimming and lower-casing. If several rows name an owner, the last one
// wins; deputies keep list order without duplicates. For 31000 admin, 31000 owner, 32000 admin the
// result is owner 31000 with deputies [32000].
std::pair<std::string, std::vector<std::string>> groupAuthorityMembers(const std::vector<sdk::Member>& members) {
  std::string owner;
  std::vector<std::string> deputies;
  for (const sdk::Member& member : members) {
    const std::string qq(base::TrimSpace(member.UIN));
    if (qq.empty()) continue;
    const std::string role = base::ToLower(base::TrimSpace(member.Role));
    if (role == "2" || role == "owner" || role == "群主") {
      owner = qq;
    } else if (role == "1" || role == "admin" || role == "管理员" || role == "administrator") {
      if (std::find(deputies.begin(), deputies.end(), qq) == deputies.end()) deputies.push_back(qq);
    }
  }
  // Done after the loop because a member's admin row can come before the owner row that overrides
  // it.
  if (!owner.empty()) std::erase(deputies, owner);
  return {owner, deputies};
}

// The callback has three outcomes: an error aborts, false becomes an empty optional, and true
// hands the edited copy to UpdateItem. change runs while the store is updating, so it should touch
// nothing but values and its captures.
base::Result<datastore::Item> updateGroupRecord(Manager& m, std::string_view row_id, const RecordChange& change) {
  if (!m.suiteStore()) return base::Fail("群管配置存储尚未就绪");
  return m.suiteStore()->UpdateItem(kGroupAuthorizations, row_id,
                                    [&](const json& current) -> base::Result<std::optional<json>> {
                                      json values = groupAuthorizationValues(current);
                                      auto changed = change(values);
                                      if (!changed) return base::Fail(changed.error());
                                      if (!*changed) return std::optional<json>();
                                      return std::optional<json>(std::move(values));
                                    });
}

bool suiteGroupEnabled(Manager& m, std::string_view self_id, std::string_view group_id) {
  if (!m.suiteStore()) return true;
  auto record = groupAuthorization(m, group_id);
  // With a store, a group without a record counts as unmanaged until 开启群管 creates one.
  if (!record) return false;
  return suite::GroupManagedByBot(record->Values(), self_id);
}

// ---- 开启群管 / 关闭群管 ----

namespace {

constexpr std::string_view kToggleDefault = "群号：{group_id}\n状态：{state}";

void answerToggle(Manager& m, EventContext& ctx, const sdk::Event& ev, std::string_view key,
                  std::string_view state) {
  // Default "群号：%s\n状态：%s"; filled before rendering so that nothing a
  // member wrote is expanded.
  std::string text = base::ReplaceAll(base::ReplaceAll(kToggleDefault, "{group_id}", ev.GroupID), "{state}", state);
  services::replyCommand(m, ctx.get(), key, text, {}, ev);
}

}  // namespace

// False is returned just for a message that is neither switch command, so the caller can go on
// with it. A disabled command and a missing permission return true without a reply: the message is
// used up.
bool handleGroupManagementToggle(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  // The configured commands decide: a renamed trigger, a switched-off command
  // and a changed permission all hold here as in the dispatcher.
  const std::vector<std::string> mentions = ev.Mentions();
  auto cmd = services::resolveConfiguredCommand(m, ev.Text(), &mentions);
  if (!cmd || (cmd->Canonical != "开启群管" && cmd->Canonical != "关闭群管")) return false;
  if (!cmd->Enabled) return true;
  if (!services::commandPermission(m, ctx.get(), ev, *cmd).allowed) return true;
  if (ev.HasReply()) {
    services::reply(m, ctx.get(), "引用消息不作为指令参数，请单独发送完整指令", ev);
    return true;
  }
  // Mentions are tested apart from Arguments, so the command with just an @ also gets the format
  // reply.
  if (!cmd->Arguments.empty() || !mentions.empty()) {
    services::reply(m, ctx.get(), "格式：" + cmd->Trigger, ev);
    return true;
  }
  return applyGroupManagementToggle(m, ctx, ev, {cmd->Canonical, cmd->Trigger, cmd->Arguments});
}

// Three paths follow the checks: closing an initialised group, reopening one whose mapping version
// is current, and building the record from the member list. The first two change switches in the
// stored record and ask the framework for no list.
bool applyGroupManagementToggle(Manager& m, EventContext& ctx, const sdk::Event& ev, const ToggleCommand& cmd) {
  if (!m.suiteStore()) {
    services::reply(m, ctx.get(), "群管配置存储尚未就绪", ev);
    return true;
  }
  if (ev.GroupID.empty()) {
    services::reply(m, ctx.get(), "开启或关闭群管只能在目标群内发送", ev);
    return true;
  }
  // This holds on top of the configured command permission, so a permission widened in the
  // settings does not open the switch to other members. The refusal is silent.
  if (!services::isPluginSuperAdmin(m, ev.SelfID, ev.Sender.UserID)) return true;

  auto record = groupAuthorization(m, ev.GroupID);
  const bool initialised = record && boolv(record->Values(), "initialized");
  const bool open = cmd.Canonical == "开启群管";

  if (!open) {
    if (!initialised) {
      services::reply(m, ctx.get(), "当前群尚未初始化群管功能", ev);
      return true;
    }
    auto saved = updateGroupRecord(m, record->id, [&](json& values) -> base::Result<bool> {
      // The record's own flag stays on and just this bot's entry is switched off, so other bots in
      // the group keep managing it.
      values["enabled"] = true;
      setRuntimeAccountGroupEnabled(values, ev.SelfID, false);
      return true;
    });
    if (!saved) {
      services::reply(m, ctx.get(), "关闭群管功能失败", ev);
    } else {
      answerToggle(m, ctx, ev, "关闭群管", "群管关闭成功");
    }
    return true;
  }

  // The stored number reads back as a double, hence trunc. Version 2 or higher just flips the
  // switch; version 1 falls through and has owner and deputies read again.
  if (initialised && std::trunc(num(record->Values(), "member_role_mapping_version")) >= kMemberRoleMappingVersion) {
    auto saved = updateGroupRecord(m, record->id, [&](json& values) -> base::Result<bool> {
      values["enabled"] = true;
      setRuntimeAccountGroupEnabled(values, ev.SelfID, true);
      return true;
    });
    if (!saved) {
      services::reply(m, ctx.get(), "开启群管功能失败", ev);
    } else {
      answerToggle(m, ctx, ev, "开启群管", "群管开启成功");
    }
    return true;
  }

  // (Re-)initialisation from the framework's member list.
  auto members = m.sdk().Members(ctx.get(), ev.SelfID, ev.GroupID);
  if (!members) {
    m.logger().Warn("初始化群管名单失败",
                    {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"error", members.error()}});
    services::reply(m, ctx.get(), "初始化失败：暂时无法从框架获取群成员列表", ev);
    return true;
  }
  services::rememberMembers(m, ev.SelfID, ev.GroupID, *members);
  // Named, not a structured binding: clang 14 cannot capture those.
  auto authority = groupAuthorityMembers(*members);
  const std::string& owner = authority.first;
  const std::vector<std::string>& deputies = authority.second;
  if (owner.empty()) {
    services::reply(m, ctx.get(), "初始化失败：框架群成员列表未返回群主信息", ev);
    return true;
  }
  std::optional<std::string> listed_name;
  // A failed group list does not stop the initialisation: listed_name stays empty and the stored
  // name is used.
  if (auto groups = m.sdk().Groups(ctx.get(), ev.SelfID)) {
    for (const sdk::Group& g : *groups) {
      if (g.GroupID == ev.GroupID) {
        listed_name = g.GroupName;
        break;
      }
    }
  }
  // Builds the initialised record over what is stored (nothing for a new
  // record): the stored group settings survive the initialisation.
  auto build = [&](const json& stored) {
    json values = json::object();
    values["group_id"] = ev.GroupID;
    values["group_name"] = listed_name ? *listed_name : str(stored, "group_name");
    values["owner_qq"] = owner;
    values["deputy_owner_qq"] = deputies;
    values["initialized"] = true;
    values["initialized_at"] = base::FormatRFC3339(m.now());
    values["member_role_mapping_version"] = kMemberRoleMappingVersion;
    values["enabled"] = true;
    values["group_settings"] = suite::DefaultGroupConfiguration();
    for (const char* key : {"group_settings", "account_group_settings"}) {
      if (auto it = stored.find(key); stored.is_object() && it != stored.end()) values[key] = *it;
    }
    // Has to come after the copy loop, because a bot without an entry gets one seeded from the
    // group_settings placed there.
    setRuntimeAccountGroupEnabled(values, ev.SelfID, true);
    return values;
  };
  base::Status saved = base::Ok();
  if (record) {
    auto r = updateGroupRecord(m, record->id, [&](json& values) -> base::Result<bool> {
      // The argument is the committed record, not the copy read before the framework calls, so
      // settings changed in the meantime are kept.
      values = build(values);
      return true;
    });
    if (!r) saved = base::Fail(r.error());
  } else {
    auto r = m.suiteStore()->UpsertItem(kGroupAuthorizations, "", build(json::object()));
    if (!r) saved = base::Fail(r.error());
  }
  if (!saved) {
    services::reply(m, ctx.get(), "初始化群管配置失败", ev);
    return true;
  }
  services::invalidateAdminCache(m, ev.SelfID, ev.GroupID);
  answerToggle(m, ctx, ev, "开启群管", "群管开启成功");
  // initialised is the state from before the write, so a record renewed for its mapping version
  // gets no new-group notice.
  if (!initialised) {
    services::replyCommand(m, ctx.get(), "新群提醒",
                           "新群设置提醒：\n当前为新群，部署全局设置数据完成\n如遇失败，请管理员运行框架！", {}, ev);
  }
  return true;
}

// ---- effective module settings ----

json moduleGlobalSettings(const datastore::Store* store, std::string_view module) {
  return suite::ModuleGlobalSettings(store, module);
}

json moduleSettingsOverRecord(json globals, const json* record, std::string_view self_id, std::string_view module) {
  return suite::ModuleSettingsOverRecord(std::move(globals), record, self_id, module);
}

// An entry is not removed when its record changes: a lookup compares both pointers, and a mismatch
// leads to overwriting it. Readers share value, so it stays alive for those who still hold it
// after an overwrite or a clear.
struct ModuleSettingsMemo {
  struct Entry {
    // What the value was derived from: the store's immutable documents,
    // held so that a pointer compares equal only to the same document.
    datastore::JsonPtr settings, record;
    std::shared_ptr<const json> value;
  };
  std::mutex mu;                                   // guards entries
  std::unordered_map<std::string, Entry> entries;  // bot \x1f group \x1f module
};

std::shared_ptr<ModuleSettingsMemo> newModuleSettingsMemo() { return std::make_shared<ModuleSettingsMemo>(); }

json groupModuleSettingsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                            std::string_view module) {
  return *sharedModuleSettingsFor(m, self_id, group_id, module);
}

// The lock covers the lookup and the insert but not the merge between them, so two threads may
// compute the same value at once and the later insert wins. Without a store nothing is kept.
std::shared_ptr<const json> sharedModuleSettingsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                                    std::string_view module) {
  const auto& store = m.suiteStore();
  if (!store) return std::make_shared<const json>(moduleGlobalSettings(nullptr, module));
  // Self-recall takes nothing from global settings, so its slot stays null and edits of that
  // document do not make its entry stale.
  datastore::JsonPtr settings = module == kSelfRecallModule ? nullptr : store->SettingsDoc(module);
  auto record = groupAuthorization(m, group_id);
  datastore::JsonPtr values = record ? record->values : nullptr;
  std::string key = pairKey(self_id, group_id);
  key.append("\x1f").append(module);
  ModuleSettingsMemo& memo = *m.rulesState().moduleSettings;
  {
    std::lock_guard lk(memo.mu);
    auto it = memo.entries.find(key);
    if (it != memo.entries.end() && it->second.settings == settings && it->second.record == values) {
      return it->second.value;
    }
  }
  // The settings are read a second time here and may be newer than the document fetched above. The
  // entry is still stored under the older pointer, so the next call sees a mismatch and computes
  // again.
  json out = moduleGlobalSettings(store.get(), module);
  auto value = std::make_shared<const json>(
      moduleSettingsOverRecord(std::move(out), record ? &record->Values() : nullptr, self_id, module));
  std::lock_guard lk(memo.mu);
  // Bounded: a bot in many groups starts again rather than grow without end.
  if (memo.entries.size() >= 4096) memo.entries.clear();
  memo.entries[std::move(key)] = {std::move(settings), std::move(values), value};
  return value;
}

// The edit walks down from configuration to modules to this module's entry and puts each level
// back afterwards. The entry holds overrides alone: a setting that comes from the global document
// is not in what edit sees.
base::Status updateGroupModuleSettingsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                          std::string_view module, const ModuleEdit& edit) {
  auto record = groupAuthorization(m, group_id);
  if (!record) return base::Fail("当前群尚未初始化");
  const std::string bot(base::TrimSpace(self_id));
  auto saved = updateGroupRecord(m, record->id, [&](json& values) -> base::Result<bool> {
    json config = cloneRuntimeObject(runtimeAccountGroupSettings(values, bot).value_or(json::object()));
    if (config.empty()) config = suite::DefaultGroupConfiguration();
    json modules = config.contains("modules") && config["modules"].is_object() ? config["modules"] : json::object();
    json entry = modules.contains(module) && modules[std::string(module)].is_object() ? modules[std::string(module)]
                                                                                       : json::object();
    if (module == kSelfRecallModule) entry.erase("global_enabled");
    edit(entry);
    modules[std::string(module)] = std::move(entry);
    config["modules"] = std::move(modules);
    // A blank bot writes the shared configuration, which applies to bots without an entry of their
    // own.
    if (bot.empty()) {
      values["group_settings"] = std::move(config);
    } else {
      const json* accounts = objectAt(values, "account_group_settings");
      json next = accounts != nullptr ? *accounts : json::object();
      next[bot] = std::move(config);
      values["account_group_settings"] = std::move(next);
    }
    return true;
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

// Rebuilds features and templates from the join-switches module, dropping what they held. A source
// key that is absent gives an explicit null: {join_welcome: true, welcome_content: hi} yields
// features.join_welcome true, features.kick_notice null and templates.join_welcome hi. Without
// that module nothing is touched.
void syncGroupConfigurationCompatibility(json& configuration, const json& modules) {
  const json* join = objectAt(modules, suite::kJoinSwitchesKey);
  if (join == nullptr || !configuration.is_object()) return;
  static constexpr std::pair<std::string_view, std::string_view> kFeatures[] = {
      {"join_welcome", "join_welcome"},
      {"leave_notice", "leave_tip"},
      {"join_voice", "join_voice"},
      {"kick_notice", "kick_tip"},
      {"admin_promote_notice", "admin_set_tip"},
      {"admin_demote_notice", "admin_unset_tip"},
  };
  static constexpr std::pair<std::string_view, std::string_view> kTemplates[] = {
      {"admin_promote", "admin_set_content"}, {"admin_demote", "admin_unset_content"},
      {"join_email", "join_email_content"},   {"join_welcome", "welcome_content"},
      {"join_voice", "voice_content"},        {"kick_notice", "kick_content"},
      {"leave_notice", "leave_content"},      {"leave_email", "leave_email_content"},
  };
  auto fill = [&](const auto& table) {
    json out = json::object();
    for (const auto& [to, from] : table) {
      auto it = join->find(from);
      out[std::string(to)] = it == join->end() ? json(nullptr) : *it;
    }
    return out;
  };
  configuration["features"] = fill(kFeatures);
  configuration["templates"] = fill(kTemplates);
}

// Layers the global settings of the feature pages over the defaults, then takes self-recall from
// present, since it has no global settings. Merging goes key by key, so defaults that a page's
// stored settings do not mention remain.
json globalGroupConfigurationSnapshot(Manager& m, const json& present) {
  json snapshot = suite::DefaultGroupConfiguration();
  json& modules = snapshot["modules"];
  if (m.suiteStore()) {
    for (const suite::Module& page : suite::Catalog()) {
      if (page.Section != suite::kFeatureSection || page.ID == kSelfRecallModule) continue;
      const std::string key = page.SettingsKey.empty() ? page.ID : page.SettingsKey;
      json global = m.suiteStore()->Settings(key);
      if (!global.is_object() || global.empty()) continue;
      json& entry = modules[page.ID];
      if (!entry.is_object()) entry = json::object();
      for (const auto& [k, v] : global.items()) entry[k] = v;
    }
  }
  if (const json* present_modules = objectAt(present, "modules")) {
    if (const json* recall = objectAt(*present_modules, kSelfRecallModule)) {
      json copy = *recall;
      copy.erase("global_enabled");
      modules[std::string(kSelfRecallModule)] = std::move(copy);
    }
  }
  // Runs last so that it sees the merged join switches. modules refers into snapshot while keys
  // are inserted there, which works because nlohmann's default object is a std::map and insertion
  // leaves references valid.
  syncGroupConfigurationCompatibility(snapshot, modules);
  return snapshot;
}

}  // namespace plugin::services
