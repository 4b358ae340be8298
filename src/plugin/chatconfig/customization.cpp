// 设置指令, 设置权限, 开启/关闭指令, 查看/搜索指令, 清空所有指令 and the prompt
// counterparts: edits of the global "command-customization" and
// "prompt-customization" rows, which the command and prompt caches pick up
// on their next read (the edit moves the collection's stamp).
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/permissions.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "sdk/markers.h"
#include "suite/defaults_merge.h"

namespace plugin::chatconfig {
namespace {

using datastore::kCommandCollection;
using datastore::kMenuCollection;
using datastore::kPromptCollection;
using nlohmann::json;

// Applied after sorting, so the cut keeps the first 30 lines in sorted order, whatever the age of
// the rows.
constexpr size_t kCommandLines = 30;
// Applied while reading the rows, so the cut keeps the 20 newest that match.
constexpr size_t kPromptLines = 20;

// The stored text of a key, not trimmed (names match byte for byte).
std::string rawText(const json& values, std::string_view key) {
  // A row that is not an object, a missing key and a null all read as empty text, so callers can
  // compare without checking first.
  if (!values.is_object()) return "";
  auto it = values.find(std::string(key));
  if (it == values.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return looseText(*it);
}

// A command answers to its original name and to its current trigger: after 禁言 is renamed to 闭嘴,
// both words still find the row. Letter case counts here.
bool namesCommand(const json& values, std::string_view name) {
  return rawText(values, "original_command") == name || rawText(values, "custom_command") == name;
}

std::string stateWord(const json& values) { return enabled(values) ? "开启" : "关闭"; }

// Sets key to value in the rows the selector admits; the count changed.
base::Result<int> setInRows(datastore::Store& store, std::string_view collection,
                            const std::function<bool(const json&)>& select, std::string_view key, const json& value) {
  // Returning true reports the row as changed even when it already held the value, so repeating a
  // command is not mistaken for an unknown name. A failed save comes back as an error instead of a
  // count.
  return store.UpdateItems(collection, [&](json& values) {
    if (!select(values)) return false;
    values[std::string(key)] = value;
    return true;
  });
}

// Splits the arguments into old and new name and hands the store a check and an edit. The check
// passes its findings out through refusal and original; the edit uses the second, and the replies
// after the update depend on the first.
void renameCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                   datastore::Store& store) {
  auto pair = services::splitPair(cmd.Arguments);
  if (!pair.ok) {
    services::reply(m, ctx, "格式：设置指令+旧指令#新指令", ev);
    return;
  }
  const std::string old_name = pair.left;
  const std::string new_name = pair.right;
  // Stays empty unless a naming rule is broken, which lets the code after the update tell a
  // refusal from a failed save.
  std::string refusal;
  std::string original;
  // The uniqueness checks and the rename are one store write.
  auto changed = store.UpdateItemsIf(
      kCommandCollection,
      [&](const datastore::CommittedRows& rows) -> base::Status {
        // Points into the rows of this check, so the name needed later is copied into original
        // before the check ends.
        const datastore::Item* found = nullptr;
        int named = 0;
        for (const auto& row : rows(kCommandCollection)) {
          if (namesCommand(row.Values(), old_name)) {
            ++named;
            found = &row;
          }
        }
        // Zero means the name is unknown and two or more that it is ambiguous. With two rows for
        // 踢出, triggered by 踢出 and 踢人, the word 踢出 matches both and is refused.
        if (named != 1) {
          refusal = "设置指令失败：原指令不存在或名称存在冲突";
          return base::Fail(refusal);
        }
        original = rawText(found->Values(), "original_command");
        for (const auto& row : rows(kCommandCollection)) {
          // Rows of the command being renamed are skipped, so giving it the trigger it already has
          // is not a clash.
          if (rawText(row.Values(), "original_command") == original) continue;
          // Unlike the lookup of the old name, this ignores letter case: sIGN clashes with a
          // stored Sign.
          if (base::EqualFold(str(row.Values(), "custom_command"), new_name)) {
            refusal = "设置指令失败：新指令已被其他指令使用";
            return base::Fail(refusal);
          }
        }
        // Menus are opened by a word too, so a command must not take the name of one.
        for (const auto& row : rows(kMenuCollection)) {
          if (base::EqualFold(str(row.Values(), "command"), new_name)) {
            refusal = "设置指令失败：新指令与已有菜单重名";
            return base::Fail(refusal);
          }
        }
        return base::Ok();
      },
      [&](json& values) {
        // Selects by the original name found in the check, because the user may have typed the
        // trigger instead.
        if (rawText(values, "original_command") != original) return false;
        values["custom_command"] = new_name;
        return true;
      });
  // Has to come before the test of changed: a refused check also ends in an error and would
  // otherwise be answered as 未找到原指令.
  if (!refusal.empty()) {
    services::reply(m, ctx, refusal, ev);
    return;
  }
  if (!changed || *changed == 0) {
    services::reply(m, ctx, "设置指令失败：未找到原指令", ev);
    return;
  }
  // Both names come from the chat, so mention markers are taken out before they go into a reply.
  services::replyCommand(m, ctx, "设置指令", "指令已更新",
                         {{"当前指令", sdk::WithoutMentionMarkers(old_name)}, {"新指令", sdk::WithoutMentionMarkers(new_name)}}, ev);
}

void setPermission(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                   datastore::Store& store) {
  auto pair = services::splitPair(cmd.Arguments);
  if (!pair.ok) {
    services::reply(m, ctx, "格式：" + sdk::WithoutMentionMarkers(cmd.Trigger) + "+指令#权限名", ev);
    return;
  }
  // An unknown word normalises to empty text; the stored value is the normalised label, so ADMIN
  // is saved and reported as 副群主.
  const std::string level = services::normalizeCommandPermissionInput(pair.right);
  if (level.empty()) {
    services::reply(m, ctx, "权限名仅支持：插件主人、超管、群主、副群主、普通成员", ev);
    return;
  }
  const std::string name = pair.left;
  // No uniqueness is required here: each row that answers to the name, by original or by trigger,
  // gets the permission.
  auto changed = setInRows(
      store, kCommandCollection, [&](const json& v) { return namesCommand(v, name); }, "permission", level);
  // The error test comes first because the count may be read only from a successful result. A
  // failed save and an unknown name share this answer.
  if (!changed || *changed == 0) {
    services::reply(m, ctx, "未找到指令：" + sdk::WithoutMentionMarkers(name), ev);
    return;
  }
  services::reply(m, ctx, "指令 " + sdk::WithoutMentionMarkers(name) + " 的权限已设置为 " + level, ev);
}

void switchCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                   datastore::Store& store) {
  // One function serves both switch words of the table, so any word other than 开启指令 means off.
  const bool on = cmd.Canonical == "开启指令";
  const std::string name(base::TrimSpace(cmd.Arguments));
  auto changed = setInRows(
      store, kCommandCollection, [&](const json& v) { return namesCommand(v, name); }, "enabled", on);
  if (!changed || *changed == 0) {
    services::reply(m, ctx, "未找到指令：" + sdk::WithoutMentionMarkers(name), ev);
    return;
  }
  services::replyCommand(m, ctx, cmd.Canonical, "指令状态已更新", {{"当前指令", sdk::WithoutMentionMarkers(name)}}, ev);
}

void listCommands(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                  datastore::Store& store) {
  const std::string keyword(base::TrimSpace(cmd.Arguments));
  std::vector<std::string> lines;
  for (const auto& row : store.Items(kCommandCollection)) {
    const json& v = row.Values();
    const std::string original = rawText(v, "original_command");
    const std::string trigger = rawText(v, "custom_command");
    // A row is dropped only when neither name contains the keyword; an empty keyword, as with a
    // plain 查看指令, keeps them all.
    if (!keyword.empty() && original.find(keyword) == std::string::npos &&
        trigger.find(keyword) == std::string::npos) {
      continue;
    }
    // The line starts with the original name, so sorting the finished lines orders them by
    // command. Markers are removed from the whole line, since names and permission are stored
    // text.
    lines.push_back(sdk::WithoutMentionMarkers(original + " → " + trigger + "（" + stateWord(v) + "，" +
                                   services::commandPermissionLabel(rawText(v, "permission")) + "）"));
  }
  std::sort(lines.begin(), lines.end());
  // The size is tested first because resize would otherwise pad a shorter list with empty lines.
  if (lines.size() > kCommandLines) lines.resize(kCommandLines);
  services::reply(m, ctx, services::listReply("指令配置", lines), ev);
}

void setPromptText(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                   datastore::Store& store) {
  auto pair = services::splitPair(cmd.Arguments);
  if (!pair.ok) {
    services::reply(m, ctx, "格式：" + sdk::WithoutMentionMarkers(cmd.Trigger) + "+指令名#新提示", ev);
    return;
  }
  const std::string key = pair.left;
  // A chat command can carry a line break as the word 【换行】: "a【换行】b" is stored as two lines.
  const std::string text = base::ReplaceAll(pair.right, "【换行】", "\n");
  // Prompts have one name, so only an exact match of "command" selects a row.
  auto changed = setInRows(
      store, kPromptCollection, [&](const json& v) { return rawText(v, "command") == key; }, "prompt", text);
  if (!changed || *changed == 0) {
    services::reply(m, ctx, "未找到提示：" + sdk::WithoutMentionMarkers(key), ev);
    return;
  }
  services::reply(m, ctx, "提示内容已更新", ev);
}

void switchPrompt(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                  datastore::Store& store) {
  const bool on = cmd.Canonical == "开启提示";
  const std::string key(base::TrimSpace(cmd.Arguments));
  auto changed = setInRows(
      store, kPromptCollection, [&](const json& v) { return rawText(v, "command") == key; }, "enabled", on);
  if (!changed || *changed == 0) {
    services::reply(m, ctx, "未找到提示：" + sdk::WithoutMentionMarkers(key), ev);
    return;
  }
  services::replyCommand(m, ctx, cmd.Canonical, "提示状态已更新", {{"当前指令", sdk::WithoutMentionMarkers(key)}}, ev);
}

void listPrompts(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                 datastore::Store& store) {
  const std::string keyword(base::TrimSpace(cmd.Arguments));
  std::vector<std::string> lines;
  for (const auto& row : store.Items(kPromptCollection)) {  // newest first
    // Counts the lines kept so far, so rows that the keyword filters out do not use up the limit.
    if (lines.size() == kPromptLines) break;
    const json& v = row.Values();
    const std::string key = rawText(v, "command");
    if (!keyword.empty() && key.find(keyword) == std::string::npos) continue;
    lines.push_back(sdk::WithoutMentionMarkers(key + "（" + stateWord(v) + "）：" + rawText(v, "prompt")));
  }
  services::reply(m, ctx, services::listReply("提示配置", lines), ev);
}

void resetCommands(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand&,
                   datastore::Store& store) {
  // Of the returned pair only the status is used: it decides between this text and a failure
  // message that carries the store's error.
  services::actionReply(m, ctx, suite::ResetDefaultGlobalCommands(store).second, "指令自定义已恢复为内置全局默认", ev);
}

void resetPrompts(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand&,
                  datastore::Store& store) {
  services::actionReply(m, ctx, suite::ResetDefaultGlobalPrompts(store).second, "提示自定义已恢复为内置全局默认", ev);
}

// One word of a customization family and what it does to the store.
struct CustomizationWord {
  // The built-in name and not the trigger, so a renamed command still reaches the same function.
  std::string_view canonical;
  void (*run)(Manager&, const base::ContextPtr&, const sdk::Event&, const ConfiguredCommand&, datastore::Store&);
};

// 查看指令 and 搜索指令 share one function, as do the two switch words; the function reads the canonical
// word or the arguments to tell what is asked.
constexpr CustomizationWord kCommandWords[] = {
    {"设置指令", renameCommand},     {"设置权限", setPermission}, {"开启指令", switchCommand},
    {"关闭指令", switchCommand},     {"查看指令", listCommands},  {"搜索指令", listCommands},
    {"清空所有指令", resetCommands},
};

constexpr CustomizationWord kPromptWords[] = {
    {"设置提示", setPromptText}, {"开启提示", switchPrompt}, {"关闭提示", switchPrompt},
    {"查看提示", listPrompts},   {"搜索提示", listPrompts},  {"清空所有提示", resetPrompts},
};

// Runs the word of cmd from words on the store; false when it is none of them.
bool runCustomization(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd,
                      std::span<const CustomizationWord> words) {
  // The word is looked up before the store is touched, so a command of another family is turned
  // down even when there is no store.
  auto w = std::find_if(words.begin(), words.end(), [&](const auto& x) { return x.canonical == cmd.Canonical; });
  if (w == words.end()) return false;
  // A missing store is answered with an error, but the word still counts as handled and true is
  // returned.
  if (const auto& store = m.suiteStore()) {
    w->run(m, ctx, ev, cmd, *store);
  } else {
    services::reply(m, ctx, "操作失败：数据存储不可用", ev);
  }
  return true;
}

}  // namespace

bool handleCommandCustomization(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  return runCustomization(m, ctx, ev, cmd, kCommandWords);
}

bool handlePromptCustomization(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd) {
  return runCustomization(m, ctx, ev, cmd, kPromptWords);
}

}  // namespace plugin::chatconfig
