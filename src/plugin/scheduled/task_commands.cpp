/*
 * Answers the chat commands that add, list and delete timed tasks for one bot in one group.
 * handleTaskCommand turns away foreign words, trims both ids, then either builds a row with
 * taskRow and stores it through addTask, or walks the stored rows. Listing and deleting rely on
 * inCommandScope and legacyRowOfGroup, which test the same self_id and groups fields that taskRow
 * fills, so these must change together. A true result means the command was answered, also when
 * the answer is an error.
 */
#include "plugin/scheduled/task_commands.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/scheduled/tasks.h"
#include "plugin/services/arguments.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::scheduled {
namespace {

constexpr int64_t kMaxIntervalSeconds = base::kMaxSafeInteger;  // exact in the data file

// A value that is not an object or has no groups key gives an empty list, which puts the row
// outside both scopes below.
std::vector<std::string> rowGroups(const nlohmann::json& values) {
  if (values.is_object()) {
    if (auto it = values.find("groups"); it != values.end()) return stringsAny(*it);
  }
  return {};
}

// The row belongs to exactly this bot and group.
bool inCommandScope(const nlohmann::json& values, std::string_view bot, std::string_view group) {
  if (str(values, "self_id") != bot) return false;
  std::vector<std::string> groups = rowGroups(values);
  // A row naming two groups fails even when one of them is this group, since deleting it here
  // would take it from the other group too.
  return groups.size() == 1 && base::TrimSpace(groups[0]) == group;
}

// An older row without a bot account that names the group.
bool legacyRowOfGroup(const nlohmann::json& values, std::string_view group) {
  // Any bot account rules the row out. As the command's bot is never blank, no row can pass both
  // scope tests.
  if (!str(values, "self_id").empty()) return false;
  for (const std::string& g : rowGroups(values)) {
    if (base::TrimSpace(g) == group) return true;
  }
  return false;
}

// A whole decimal number with an optional sign, nothing else.
constexpr base::WholeTextRules kSecondsText{.plus = true, .min = -std::numeric_limits<int64_t>::max()};

// Fills the fields common to all tasks; the caller adds content and either schedule or
// interval_seconds. The event must carry trimmed ids, because they are stored as given and
// compared later.
nlohmann::json taskRow(std::string name, std::string_view type, const sdk::Event& ev) {
  return {{"name", std::move(name)},
          {"task_type", std::string(type)},
          {"groups", nlohmann::json::array({ev.GroupID})},
          {"self_id", ev.SelfID},
          {"enabled", true}};
}

// Stores the row and answers with either the success text or the error. Nothing is merged: adding
// the same task twice leaves two rows with equal values.
void addTask(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, std::string_view collection,
             const nlohmann::json& row, std::string_view success) {
  const auto& store = m.suiteStore();
  base::Status st = base::Ok();
  if (!store) {
    st = base::Fail("数据存储尚未初始化");
  } else if (auto added = store->UpsertItem(collection, "", row); !added) {
    st = base::Fail(added.error());
  }
  services::actionReply(m, ctx, st, success, ev);
}

}  // namespace

bool handleTaskCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                       const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  // Each word here needs its own branch below, and a new branch is unreachable until its word is
  // listed here.
  if (c != "加定时" && c != "加循环" && c != "设置全体禁言" && c != "设置全体解禁" && c != "查看任务" &&
      c != "删任务" && c != "清空任务") {
    return false;
  }
  const std::string group(base::TrimSpace(ev.GroupID));
  const std::string bot(base::TrimSpace(ev.SelfID));
  if (group.empty()) {
    services::reply(m, ctx, "定时任务只能在群聊中设置和管理", ev);
    return true;
  }
  // A row stored with a blank self_id would count as a legacy row and have no valid execution
  // scope, so the command stops here.
  if (bot.empty()) {
    services::reply(m, ctx, "无法识别当前机器人账号，定时任务未处理", ev);
    return true;
  }
  // Rows take their ids from this trimmed copy, while replies keep using the event as it arrived.
  sdk::Event scoped = ev;
  scoped.GroupID = group;
  scoped.SelfID = bot;

  if (c == "加定时") {
    services::Pair pair = services::splitPair(cmd.Arguments);
    if (!pair.ok) {
      services::reply(m, ctx, "格式：加定时+8时16分#内容", ev);
      return true;
    }
    auto clock = scheduled::normalizeDailyClock(pair.left);
    if (!clock) {
      services::reply(m, ctx, clock.error().message(), ev);
      return true;
    }
    // The normalized clock is both name and schedule: 8时16分 is stored as 08:16, so deleting by
    // name needs 08:16 and not the typed form.
    nlohmann::json row = taskRow(*clock, "scheduled", scoped);
    row["schedule"] = *clock;
    row["content"] = pair.right;
    addTask(m, ctx, ev, scheduled::kScheduledCollection, row, "定时任务已添加");
    return true;
  }
  if (c == "加循环") {
    services::Pair pair = services::splitPair(cmd.Arguments);
    std::string seconds(base::TrimSpace(pair.left));
    // A missing separator also ends as nullopt, so one check covers it together with bad numbers:
    // 14 is below the minimum and 1e3 is not plain digits.
    auto n = pair.ok ? base::ParseWholeText(seconds, kSecondsText) : std::nullopt;
    if (!n || *n < scheduled::kMinIntervalSeconds || *n > kMaxIntervalSeconds) {
      services::reply(m, ctx, "格式：加循环+秒数#内容（秒数至少为 15）", ev);
      return true;
    }
    // The name keeps the typed text, so +15 is named "+15" while interval_seconds holds 15.
    nlohmann::json row = taskRow(seconds, "interval", scoped);
    row["interval_seconds"] = *n;
    row["content"] = pair.right;
    addTask(m, ctx, ev, scheduled::kIntervalCollection, row, "循环任务已添加");
    return true;
  }
  if (c == "设置全体禁言" || c == "设置全体解禁") {
    auto clock = scheduled::normalizeDailyClock(cmd.Arguments);
    if (!clock) {
      services::reply(m, ctx, "格式：" + c + "+23时58分；" + clock.error().message(), ev);
      return true;
    }
    const bool unmute = c == "设置全体解禁";
    const std::string label = unmute ? "全体解禁" : "全体禁言";
    // The label in the name keeps a mute and an unmute at the same time apart when deleting by
    // name.
    nlohmann::json row = taskRow(label + " " + *clock, "scheduled", scoped);
    row["schedule"] = *clock;
    // The type stays "scheduled", so this marker in the content is what makes scheduledTaskAction
    // treat the row as a mute or unmute instead of a message.
    row["content"] = std::string(unmute ? scheduled::kUnmuteAllMarker : scheduled::kMuteAllMarker);
    addTask(m, ctx, ev, scheduled::kScheduledCollection, row, fmt::format("已设置每日 {} 执行{}", *clock, label));
    return true;
  }

  const auto& store = m.suiteStore();
  if (!store) {
    services::reply(m, ctx, "操作失败：数据存储尚未初始化", ev);
    return true;
  }
  if (c == "查看任务") {
    std::vector<std::string> lines;
    for (std::string_view collection : {scheduled::kScheduledCollection, scheduled::kIntervalCollection}) {
      for (const datastore::Item& row : store->Items(collection)) {
        const nlohmann::json& values = row.Values();
        if (inCommandScope(values, bot, group)) {
          lines.push_back(
              fmt::format("{} {}：{}", row.id, str(values, "name"), scheduled::scheduledTaskDisplay(values)));
        } else if (legacyRowOfGroup(values, group)) {
          lines.push_back(fmt::format("{} [旧任务已隔离] {}：{}（只能按 ID 删除）", row.id, str(values, "name"),
                                      scheduled::scheduledTaskDisplay(values)));
        }
      }
    }
    services::reply(m, ctx, services::listReply("任务列表", lines), ev);
    return true;
  }
  if (c == "删任务") {
    const std::string key(base::TrimSpace(cmd.Arguments));
    if (key.empty()) {
      services::reply(m, ctx, "格式：删任务+ID", ev);
      return true;
    }
    auto n = store->DeleteTaskItems([&](const datastore::Item& row) {
      const nlohmann::json& values = row.Values();
      // A name can match several rows and all of them go, whereas an id or name typed for another
      // bot's or group's row matches nothing.
      if (inCommandScope(values, bot, group)) return row.id == key || str(values, "name") == key;
      return row.id == key && legacyRowOfGroup(values, group);
    });
    if (!n) {
      services::reply(m, ctx, "删除任务失败：" + n.error().message(), ev);
    } else {
      services::reply(m, ctx, fmt::format("已删除 {} 个任务", *n), ev);
    }
    return true;
  }
  // Six of the seven admitted words have returned by now, so this holds back deletion if a word is
  // admitted above without getting a branch.
  if (c != "清空任务") return false;
  // Legacy rows fail this test and survive the clearing; they have to be deleted one by one by id.
  auto n = store->DeleteTaskItems([&](const datastore::Item& row) { return inCommandScope(row.Values(), bot, group); });
  if (!n) {
    services::reply(m, ctx, "清空任务失败：" + n.error().message(), ev);
  } else {
    services::reply(m, ctx, fmt::format("已清空 {} 个任务", *n), ev);
  }
  return true;
}

}  // namespace plugin::scheduled
