/*
 * Handles the chat commands that view and change a group's owner and deputies and the bot's
 * dynamic super admins. handleRoleCommand passes words containing 超管 on to
 * handleSuperAdminCommand; the others need a group with an authorization record. Both handlers
 * take their argument from roleArgument and return false for a word that is not theirs, true once
 * a reply is made. Group lists change inside updateGroupRecord and dynamic super admins inside
 * UpdateSettingsWith, so each edit starts from the value the store hands to the callback. Super
 * admins from the configuration are only read here.
 */
#include "plugin/scheduled/role_commands.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/privileges.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::scheduled {
namespace {

// Settings entry whose "profiles" object holds one profile per bot ID.
constexpr std::string_view kPluginHome = "plugin-home";

// A missing key and a non-object value both read as an empty list, so callers need no check of
// their own. The super-admin string and the deputy array are both read back through here.
std::vector<std::string> listAt(const nlohmann::json& values, std::string_view key) {
  if (values.is_object()) {
    if (auto it = values.find(key); it != values.end()) return stringsAny(*it);
  }
  return {};
}

// Decided by prefix alone, so one test serves the 群主, 副群主 and 超管 words; 清空 and 查看 words take no
// target.
bool takesTarget(std::string_view c) { return c.starts_with("添加") || c.starts_with("删除"); }

// 添加群主 gives "格式：添加群主QQ号，或添加群主 @成员", while 查看群主 gives just "格式：查看群主".
std::string usage(std::string_view c) {
  std::string s = "格式：" + std::string(c);
  if (takesTarget(c)) s += "QQ号，或" + std::string(c) + " @成员";
  return s;
}

// The target of a one-target word, or the usage reply; a word without
// arguments refuses any argument text or mention.
std::optional<std::string> roleArgument(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                        const services::ConfiguredCommand& cmd) {
  std::vector<std::string> mentions = ev.Mentions();
  if (takesTarget(cmd.Canonical)) {
    auto target = services::exactTargetArgument(cmd.Arguments, mentions);
    if (target) return *target;
  } else if (services::noCommandArguments(cmd.Arguments, mentions)) {
    // An empty string means "accepted, no target"; nullopt means the usage reply has already gone
    // out, so the caller must stop without replying again.
    return std::string();
  }
  services::reply(m, ctx, usage(cmd.Canonical), ev);
  return std::nullopt;
}

// Normalised first because contains compares whole strings exactly.
std::vector<std::string> fixedSuperAdmins(Manager& m) { return superAdminIDs(m.config().SuperAdmins); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::vector<std::string> superAdminIDs(const std::vector<std::string>& ids) {
  // The set does both the sorting and the dropping of repeats: {" 20", "3", "20"} becomes {"20",
  // "3"}, text order and not numeric order.
  std::set<std::string> out;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.emplace(t);
  }
  return {out.begin(), out.end()};
}

std::pair<std::string, std::string> superAdminDisplayLines(const std::vector<std::string>& dynamic_ids,
                                                           const std::vector<std::string>& fixed_ids) {
  std::vector<std::string> fixed = superAdminIDs(fixed_ids);
  std::vector<std::string> dynamic;
  for (const std::string& id : superAdminIDs(dynamic_ids)) {
    // An ID in both lists is shown as fixed only: dynamic {1, 2} with fixed {2} lists 1 as dynamic
    // and 2 as fixed.
    if (!contains(fixed, id)) dynamic.push_back(id);
  }
  return {"后台动态：" + (dynamic.empty() ? std::string("（无）") : base::Join(dynamic, "、")),
          "配置文件固定：" + (fixed.empty() ? std::string("（无）") : base::Join(fixed, "、")) + "（群内指令不可删除）"};
}

bool handleSuperAdminCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                             const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  // The caller sends any word containing 超管, so the exact words are checked here before an
  // argument error can trigger a reply.
  if (c != "添加超管" && c != "删除超管" && c != "清空超管" && c != "查看超管") return false;
  auto target = roleArgument(m, ctx, ev, cmd);
  if (!target) return true;
  const std::vector<std::string> fixed = fixedSuperAdmins(m);
  // The profile key; viewing and changing must use the same trimmed form or they would reach
  // different profiles.
  const std::string bot(base::TrimSpace(ev.SelfID));
  const auto& store = m.suiteStore();
  // Viewing works without a store too: the dynamic list is then empty and the fixed one still
  // shows.
  if (c == "查看超管") {
    std::vector<std::string> dynamic;
    if (store) {
      nlohmann::json home = store->Settings(kPluginHome);
      if (auto p = home.find("profiles"); p != home.end() && p->is_object()) {
        if (auto it = p->find(bot); it != p->end()) dynamic = listAt(*it, "super_admin_qq");
      }
    }
    auto [first, second] = superAdminDisplayLines(dynamic, fixed);
    services::reply(m, ctx, "超管QQ：\n" + first + "\n" + second, ev);
    return true;
  }
  if (c == "添加超管" && contains(fixed, *target)) {
    services::reply(m, ctx, "该 QQ 已是配置文件固定超管，无需重复添加", ev);
    return true;
  }
  // Deletion only edits the dynamic list, so for a fixed ID it would report success while the
  // configuration still names that ID.
  if (c == "删除超管" && contains(fixed, *target)) {
    services::reply(m, ctx, "该 QQ 来自配置文件固定超管，群内指令无法删除；请修改服务器配置后重启", ev);
    return true;
  }
  base::Status st = base::Ok();
  if (!store) {
    st = base::Fail("数据存储尚未初始化");
  } else {
    auto saved = store->UpdateSettingsWith(
        kPluginHome, [&](const nlohmann::json& current) -> base::Result<std::optional<nlohmann::json>> {
          // Each level that is missing or not an object starts as an empty one, so the first
          // addition builds the whole path. Copying the existing levels keeps other bots' profiles
          // and the other keys of this one.
          nlohmann::json home = current.is_object() ? current : nlohmann::json::object();
          nlohmann::json profiles = nlohmann::json::object();
          if (auto p = home.find("profiles"); p != home.end() && p->is_object()) profiles = *p;
          nlohmann::json profile = nlohmann::json::object();
          if (auto it = profiles.find(bot); it != profiles.end() && it->is_object()) profile = *it;
          std::vector<std::string> list = listAt(profile, "super_admin_qq");
          if (c == "添加超管") {
            bool present = false;
            for (const auto& e : list) present = present || base::TrimSpace(e) == *target;
            if (!present) list.push_back(*target);
          } else if (c == "删除超管") {
            std::erase(list, *target);
          } else {
            list.clear();
          }
          // Saved as one space-separated string, {"1", "2"} as "1 2", unlike the deputy list,
          // which is saved as an array.
          profile["super_admin_qq"] = base::Join(list, " ");
          profiles[bot] = std::move(profile);
          home["profiles"] = std::move(profiles);
          return std::optional<nlohmann::json>(std::move(home));
        });
    if (!saved) st = base::Fail(saved.error());
  }
  std::string success = "动态超管名单已更新";
  // Names the fixed IDs because clearing does not touch them.
  if (c == "清空超管" && !fixed.empty()) success = "动态超管已清空；配置文件固定超管仍保留：" + base::Join(fixed, "、");
  services::actionReply(m, ctx, st, success, ev);
  return true;
}

bool handleRoleCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  const bool super_admin_word = c.find("超管") != std::string::npos;
  // Comes before the group check, so super-admin words do not depend on a group ID.
  if (super_admin_word) return handleSuperAdminCommand(m, ctx, ev, cmd);
  if (base::TrimSpace(ev.GroupID).empty()) return false;
  static const std::set<std::string, std::less<>> kWords = {"添加群主",   "删除群主",   "清空群主",   "查看群主",
                                                            "添加副群主", "删除副群主", "清空副群主", "查看副群主"};
  if (kWords.count(c) == 0) return false;
  auto record = services::groupAuthorization(m, ev.GroupID);
  if (!record) return false;
  auto target = roleArgument(m, ctx, ev, cmd);
  if (!target) return true;

  if (c == "查看群主") {
    std::string owner = str(record->Values(), "owner_qq");
    services::replyCommand(m, ctx, c, "群主QQ：" + owner, {{"群主列表", owner}}, ev);
    return true;
  }
  if (c == "查看副群主") {
    std::vector<std::string> deputies = listAt(record->Values(), "deputy_owner_qq");
    services::replyCommand(m, ctx, c, services::listReply("副群主QQ", deputies), {{"副群主列表", base::Join(deputies, "、")}},
                           ev);
    return true;
  }

  // Carries the reason out of the callback, whose own result cannot tell a wrong target from other
  // outcomes.
  bool not_owner = false;
  auto written = services::updateGroupRecord(m, record->id, [&](nlohmann::json& values) -> base::Result<bool> {
    if (c == "添加群主") {
      // A group has a single owner value, so adding 222 while 111 is owner replaces 111.
      values["owner_qq"] = *target;
    } else if (c == "删除群主") {
      // Deleting needs the current owner's own ID; any other target leaves the record as it is.
      if (str(values, "owner_qq") != *target) {
        not_owner = true;
        return false;
      }
      values["owner_qq"] = "";
    } else if (c == "清空群主") {
      values["owner_qq"] = "";
    } else {
      std::vector<std::string> deputies = listAt(values, "deputy_owner_qq");
      if (c == "添加副群主") {
        bool present = false;
        for (const auto& d : deputies) present = present || base::TrimSpace(d) == *target;
        if (!present) deputies.push_back(*target);
      } else if (c == "删除副群主") {
        std::erase(deputies, *target);
      } else {
        deputies.clear();
      }
      values["deputy_owner_qq"] = deputies;
    }
    return true;
  });
  // Placed after the write, since a cache emptied earlier could be refilled from the old lists. It
  // runs on the failure paths too.
  services::invalidateAdminCache(m, ev.SelfID, ev.GroupID);
  // Tested before the write result so that the reply names this reason.
  if (not_owner) {
    services::reply(m, ctx, "该 QQ 不在群主名单中", ev);
    return true;
  }
  base::Status st = base::Ok();
  if (!written) st = base::Fail(written.error());
  services::actionReply(m, ctx, st, "权限名单已更新", ev);
  return true;
}

}  // namespace plugin::scheduled
