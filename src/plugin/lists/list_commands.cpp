/*
 * Turns a configured command into one operation on stored black or white list rows and answers
 * with the outcome. A fixed table maps the canonical name to a collection, a list type and an
 * action; handleListCommand then gets the store, builds one scope test shared by every row scan
 * and delete, and branches on the action. An add saves the new row, then drops the opposite rows
 * of the same scope, and only then hands a black entry to replyAfterBlacklistAdd, which decides on
 * the kick. That order matters, because the follow-up takes the row as saved and the same scope's
 * white row as gone.
 */
#include "plugin/lists/list_commands.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/lists.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_commands.h"
#include "sdk/event.h"

namespace plugin::lists {

namespace {

using nlohmann::json;

// Each name is both the store collection and the mark of the scope: handleListCommand derives
// global from which of the two the table gives.
constexpr std::string_view kLocal = "lists";
constexpr std::string_view kGlobal = "global-lists";

// The views point at string literals, so a copy stays valid after lookup returns.
struct spec {
  std::string_view module;
  std::string_view listType;
  std::string_view action;
};

// Compares the name exactly; an unknown one gives nullopt, which lets handleListCommand decline
// the command. Two names may share a spec, as 查全局黑名单 and 查看全局黑名单 do.
std::optional<spec> lookup(std::string_view canonical) {
  static constexpr std::pair<std::string_view, spec> kTable[] = {
      {"加黑", {kLocal, "black", "add"}},
      {"删黑", {kLocal, "black", "delete"}},
      {"查黑", {kLocal, "black", "check"}},
      {"查看黑名单", {kLocal, "black", "list"}},
      {"清空黑名单", {kLocal, "black", "clear"}},
      {"加白", {kLocal, "white", "add"}},
      {"删白", {kLocal, "white", "delete"}},
      {"查白", {kLocal, "white", "check"}},
      {"查看白名单", {kLocal, "white", "list"}},
      {"清空白名单", {kLocal, "white", "clear"}},
      {"加全局黑", {kGlobal, "black", "add"}},
      {"删全局黑", {kGlobal, "black", "delete"}},
      {"查全局黑名单", {kGlobal, "black", "list"}},
      {"查看全局黑名单", {kGlobal, "black", "list"}},
      {"清空全局黑名单", {kGlobal, "black", "clear"}},
      {"加全局白", {kGlobal, "white", "add"}},
      {"删全局白", {kGlobal, "white", "delete"}},
      {"查全局白名单", {kGlobal, "white", "list"}},
      {"查看全局白名单", {kGlobal, "white", "list"}},
      {"清空全局白名单", {kGlobal, "white", "clear"}},
  };
  for (const auto& [name, s] : kTable) {
    if (name == canonical) return s;
  }
  return std::nullopt;
}

std::string_view scopeWord(bool global) { return global ? "全局" : "本群"; }
std::string_view listWord(std::string_view type) { return type == "black" ? "黑名单" : "白名单"; }

// year-month-day hour:minute:second in local time; "" for the zero time.
std::string operatedAt(base::SystemTime t) {
  if (t == datastore::kZeroTime) return {};
  std::string s = base::FormatRFC3339(t);
  // The first 19 characters of an RFC 3339 text are the date, a T at index 10 and the time. What
  // follows, a fraction or the zone, is cut off, and a shorter text gives "".
  if (s.size() < 19) return {};
  s.resize(19);
  s[10] = ' ';
  return s;
}

}  // namespace

bool handleListCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd) {
  const auto sp = lookup(cmd.Canonical);
  // The only false result: every later path returns true, refusals and store errors included, so
  // the caller doesn't offer the command to another handler.
  if (!sp) return false;
  const bool global = sp->module == kGlobal;
  // Local commands need a group to act on; global ones also work in a private chat, where
  // ev.GroupID is empty.
  datastore::Store* store = services::rowCommandStore(m, ctx, ev, !global, "本群黑白名单只能在目标群内管理");
  if (store == nullptr) return true;
  const std::string bot = ev.SelfID;
  const std::string group_id = ev.GroupID;
  const std::string type(sp->listType);
  // The list type is a parameter because an add also has to find rows of the opposite list.
  auto inScope = [bot, group_id, global](const json& v, std::string_view t) {
    return services::listTypeMatches(v, t) && services::listItemAccountMatches(v, bot) &&
           (global || services::localListGroupMatches(v, group_id));
  };
  const std::string scope(scopeWord(global));
  const std::string word(listWord(type));
  const std::vector<std::string> mentions = ev.Mentions();
  const std::string actor = ev.Sender.UserID;

  if (sp->action == "add") {
    const bool black = type == "black";
    auto target = services::listTargetArgument(cmd.Arguments, mentions, black);
    if (!target.error.empty()) {
      services::reply(m, ctx, "格式：" + cmd.Canonical + "QQ号" + (black ? "#理由" : "") + "，QQ号可使用 @成员", ev);
      return true;
    }
    // The number is made canonical before it is compared or stored, so 0123456 and 123456 count as
    // the same entry.
    auto canonical = services::canonicalListQQ(target.qq);
    if (!canonical) {
      services::reply(m, ctx, std::string(services::kTargetInvalid), ev);
      return true;
    }
    const std::string qq = *canonical;
    // Looks at this list and scope only, so a number can be on the local and the global list at
    // once. A repeated add ends here: the stored note stays as it was and no second kick is tried.
    for (const datastore::Item& row : store->Items(sp->module)) {
      if (inScope(row.Values(), type) && services::listQQMatches(row.Values(), qq)) {
        services::reply(m, ctx, "该 QQ 已在名单中", ev);
        return true;
      }
    }
    json row = {{"qq", qq}, {"list_type", type}, {"note", black ? target.note : ""}, {"self_id", bot},
                {"enabled", true}};
    // Only a local row names its group; inScope skips the group test for global rows.
    if (!global) row["groups"] = json::array({group_id});
    if (auto saved = store->UpsertItem(sp->module, "", row); !saved) {
      services::actionReply(m, ctx, services::statusOf(saved), "", ev);
      return true;
    }
    // Deleting after the save means that a failed save leaves the old lists untouched. If the
    // delete fails, the new row stays, the reply reports both facts, and no kick is tried.
    const std::string opposite = black ? "white" : "black";
    auto cleaned = store->DeleteItems(sp->module, [&](const datastore::Item& r) {
      return inScope(r.Values(), opposite) && services::listQQMatches(r.Values(), qq);
    });
    if (!cleaned) {
      services::reply(
          m, ctx, fmt::format("{}{}已添加：{}，但清理相反名单记录失败：{}", scope, word, qq, cleaned.error().message()),
          ev);
      return true;
    }
    if (black) {
      replyAfterBlacklistAdd(m, ctx, cmd.Canonical, qq, global, ev);
    } else {
      services::replyCommand(m, ctx, cmd.Canonical,
                             fmt::format("{}白名单已添加：{}（同范围黑名单记录已自动移除）", scope, qq),
                             {{"状态", "已加入"}, {"当前QQ", qq}, {"操作管理", actor}}, ev);
    }
    return true;
  }

  if (sp->action == "delete" || sp->action == "check") {
    auto target = services::exactTargetArgument(cmd.Arguments, mentions);
    std::optional<std::string> qq;
    // A missing target and a number without a canonical form both leave qq empty and get the same
    // usage reply.
    if (target) qq = services::canonicalListQQ(*target);
    if (!qq) {
      services::reply(m, ctx, "格式：" + cmd.Canonical + "QQ号，QQ号可使用 @成员", ev);
      return true;
    }
    if (sp->action == "delete") {
      const std::string q = *qq;
      // Removes every matching row; the count then tells a real deletion from a number that was
      // not listed, which is 0 and no error.
      auto deleted = store->DeleteItems(sp->module, [&](const datastore::Item& r) {
        return inScope(r.Values(), type) && services::listQQMatches(r.Values(), q);
      });
      if (!deleted) {
        services::reply(m, ctx, "操作失败：" + deleted.error().message(), ev);
      } else if (*deleted > 0) {
        services::replyCommand(m, ctx, cmd.Canonical, fmt::format("{}{}已删除：{}", scope, word, q),
                               {{"状态", "已删除"}, {"当前QQ", q}, {"操作管理", actor}}, ev);
      } else {
        services::reply(m, ctx, fmt::format("{}{}中未找到该 QQ：{}", scope, word, q), ev);
      }
      return true;
    }
    std::optional<datastore::Item> found;
    for (datastore::Item& row : store->Items(sp->module)) {
      if (inScope(row.Values(), type) && services::listQQMatches(row.Values(), *qq)) {
        found = std::move(row);
        break;
      }
    }
    const std::string status = found ? "已加入" : "未加入";
    std::string text = fmt::format("QQ：{}\n{}{}状态：{}", *qq, scope, word, status);
    std::string note;
    if (found) {
      note = std::string(base::TrimSpace(str(found->Values(), "note")));
      if (!note.empty()) text += "\n理由：" + note;
    }
    services::replyCommand(m, ctx, cmd.Canonical, text,
                           {{"操作管理", "查询"},
                            {"当前QQ", *qq},
                            {"状态", status},
                            {"操作时间", found ? operatedAt(found->updated_at) : ""},
                            {"操作理由", note}},
                           ev);
    return true;
  }

  // Only list and clear get this far, and neither takes arguments. The refusal keeps 清空黑名单 123456
  // from emptying the whole list when one number was meant.
  if (!services::noCommandArguments(cmd.Arguments, mentions)) {
    services::reply(m, ctx, "格式：" + cmd.Canonical, ev);
    return true;
  }
  if (sp->action == "list") {
    std::vector<std::string> entries;
    for (const datastore::Item& row : store->Items(sp->module)) {
      const json& v = row.Values();
      if (!inScope(v, type)) continue;
      std::string entry = str(v, "qq");
      const std::string_view note = base::TrimSpace(str(v, "note"));
      if (!note.empty()) entry += "（" + std::string(note) + "）";
      entries.push_back(std::move(entry));
    }
    // The order is that of text, not of numbers: 1000000 comes before 999999.
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : "\n") + e;
    const std::string text = entries.empty() ? scope + word + "：暂无数据" : scope + word + "：\n" + joined;
    services::TemplateValues values;
    if (type == "white") values["白名单列表"] = joined;
    services::replyCommand(m, ctx, cmd.Canonical, text, values, ev);
    return true;
  }
  // Clear is the one action left. An empty list is a success with 0 rows deleted; after a failure
  // the count is also written as 0 and the status carries the error.
  auto deleted = store->DeleteItems(sp->module, [&](const datastore::Item& r) { return inScope(r.Values(), type); });
  services::actionReply(m, ctx, services::statusOf(deleted),
                        fmt::format("{}{}已清空，共删除 {} 条", scope, word, deleted ? *deleted : 0), ev);
  return true;
}

// The entry is already stored, so each reply confirms it whatever becomes of the kick. The kick
// comes last, after the tests for a group, a white-list entry and protection have each had a
// chance to stop it.
void replyAfterBlacklistAdd(Manager& m, const base::ContextPtr& ctx, std::string_view prompt_key, std::string_view qq,
                            bool global, const sdk::Event& ev) {
  const std::string scope(scopeWord(global));
  const services::TemplateValues values{
      {"状态", "已加入"}, {"当前QQ", std::string(qq)}, {"操作管理", ev.Sender.UserID}};
  if (base::TrimSpace(ev.GroupID).empty()) {
    services::replyCommand(m, ctx, prompt_key,
                           fmt::format("{}黑名单已添加：{}；成员后续发言、申请或加入群时将自动处理", scope, qq), values,
                           ev);
    return;
  }
  // The caller has deleted the white rows of the same scope, so a hit comes from the other one,
  // such as a local black entry for a number on the global white list.
  if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, qq)) {
    services::reply(
        m, ctx, fmt::format("{}黑名单已添加：{}；但该 QQ 仍命中另一范围的白名单，按白名单优先暂不踢出", scope, qq), ev);
    return;
  }
  // Protection is asked about the target, not about the admin who sent the command. The copy keeps
  // the bot and the group, while the blank sender drops the admin's other details before the
  // target's number is set.
  sdk::Event probe = ev;
  probe.PostType = "group_message";
  probe.Sender = sdk::Sender{};
  probe.Sender.UserID = std::string(qq);
  auto prot = services::blacklistTargetProtected(m, ctx, qq, probe);
  // An error leaves it unknown whether the target is protected, so nobody is kicked and the
  // failure is recorded.
  if (!prot) {
    services::recordBlacklistAction(m, qq, global, "手动加黑权限复核失败", &prot.error(), ev);
    services::reply(
        m, ctx,
        fmt::format("{}黑名单已添加：{}；权限复核失败，为避免误踢暂未执行：{}", scope, qq, prot.error().message()), ev);
    return;
  }
  if (*prot) {
    services::reply(
        m, ctx, fmt::format("{}黑名单已添加：{}；目标属于机器人、插件管理或群管理，已按安全规则跳过踢出", scope, qq),
        ev);
    return;
  }
  auto kicked = m.sdk().KickGroupMember(ctx, ev.SelfID, ev.GroupID, qq, false);
  // A failed kick does not undo the entry; the row stays and the error is both recorded and shown.
  if (!kicked) {
    services::recordBlacklistAction(m, qq, global, "手动加黑踢出失败", &kicked.error(), ev);
    services::reply(m, ctx, fmt::format("{}黑名单已保存：{}；当前群踢出失败：{}", scope, qq, kicked.error().message()),
                    ev);
    return;
  }
  services::recordBlacklistAction(m, qq, global, "手动加黑已踢出当前群", nullptr, ev);
  services::replyCommand(
      m, ctx, prompt_key,
      global ? fmt::format("全局黑名单已添加：{}；已踢出当前群，其他群将在其发言、申请或加入时自动处理", qq)
             : fmt::format("本群黑名单已添加：{}；已踢出当前群，后续申请将由插件拒绝", qq),
      values, ev);
}

}  // namespace plugin::lists
