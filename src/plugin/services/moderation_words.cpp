/*
 * Carries out the chat commands that add, delete, list and clear monitor words, and reduces
 * free-form action words to a small set of keys. A command's canonical name is parsed into a
 * module, an action and an operation; a name that does not parse returns false, and every later
 * outcome returns true, refusals and storage failures included. The module selects the rows of one
 * group or those of the whole bot. Delete, list and clear share one scope filter, so what a list
 * shows is what a clear with the same action would remove.
 */
#include "plugin/services/moderation_words.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "plugin/services/row_commands.h"
#include "sdk/event.h"

namespace plugin::services {

namespace {

using nlohmann::json;

constexpr std::string_view kLocal = "advertising";
constexpr std::string_view kGlobal = "global-advertising";
constexpr int64_t kDefaultMuteSeconds = 600;

struct spec {
  std::string_view module;
  std::string_view action;
  std::string_view operation;
};

// Takes the name apart from both ends: operation prefix, optional 全局, action, closing 词. For
// example 加全局禁言词 gives global-advertising, mute and add, while 查看警告词 gives advertising, warn and
// list. What remains in the middle must equal an action word exactly, so extra text yields
// nullopt.
std::optional<spec> lookup(std::string_view canonical) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"加", "add"}, {"删", "delete"}, {"查看", "list"}, {"清空", "clear"}};
  static constexpr std::pair<std::string_view, std::string_view> kActions[] = {
      {"撤回", "recall"}, {"禁言", "mute"}, {"踢人", "kick"}, {"警告", "warn"}};
  for (const auto& [prefix, op] : kOps) {
    if (!canonical.starts_with(prefix)) continue;
    std::string_view rest = canonical.substr(prefix.size());
    std::string_view module = kLocal;
    if (rest.starts_with("全局")) {
      rest.remove_prefix(std::string_view("全局").size());
      module = kGlobal;
    }
    if (!rest.ends_with("词")) return std::nullopt;
    rest.remove_suffix(std::string_view("词").size());
    for (const auto& [word, action] : kActions) {
      if (rest != word) continue;
      // Warn words exist for a single group only, so 加全局警告词 is no command here.
      if (module == kGlobal && action == "warn") return std::nullopt;
      return spec{module, action, op};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The order of the tests decides mixed wording. Kick comes first, so text with both 踢 and 撤回 is a
// kick; the recall and mute pair must precede the single tests, or 撤回并禁言 would end as a plain
// mute. Chinese words match anywhere in the text, whereas a lone English word must be the whole
// text: "Mute" gives mute, "muted" gives an empty string.
std::string normalizeModerationAction(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  auto has = [&](std::string_view s) { return w.find(s) != std::string::npos; };
  if (has("踢") || w == "kick") return "kick";
  if ((has("撤回") && has("禁言")) || (has("recall") && has("mute"))) return "recall_mute";
  if (has("禁言") || w == "mute") return "mute";
  if (has("撤回") || w == "recall") return "recall";
  if (has("警告") || w == "warn") return "warn";
  return {};
}

bool moderationRuleAccountMatches(const json& values, std::string_view self_id) {
  return base::TrimSpace(str(values, "self_id")) == base::TrimSpace(self_id);
}

bool handleModerationWordCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  const auto sp = lookup(cmd.Canonical);
  if (!sp) return false;
  const bool local = sp->module == kLocal;
  datastore::Store* store = rowCommandStore(m, ctx, ev, local, "本群监控词只能在目标群内设置");
  if (store == nullptr) return true;
  const std::string bot(base::TrimSpace(ev.SelfID));
  const std::string action(sp->action);
  const std::string group_id = ev.GroupID;
  // A row is in scope when its action, its bot and, for group words, its group match the command.
  // The stored action is normalized first, so a row saying 禁言 answers to the mute commands as well
  // as one saying mute. A recall_mute row belongs to neither the recall nor the mute commands.
  auto inScope = [action, bot, group_id, local](const json& v) {
    return normalizeModerationAction(str(v, "action")) == action && moderationRuleAccountMatches(v, bot) &&
           (!local || services::localListGroupMatches(v, group_id));
  };
  const std::string arg(base::TrimSpace(cmd.Arguments));
  const std::vector<std::string> mentions = ev.Mentions();

  if (sp->operation == "add") {
    if (arg.empty()) {
      services::reply(m, ctx, "请填写监控词", ev);
      return true;
    }
    int64_t mute = kDefaultMuteSeconds;
    if (local) {
      // Fractions are cut before the range tests: 1.9 minutes becomes 1 and is stored as 60
      // seconds, while 0.5 becomes 0 and leaves the default of 600. The upper limit of 43200
      // minutes is 30 days and is itself accepted. Global words skip this step and take the
      // default.
      const double minutes =
          std::trunc(num(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kLocal), "mute_minutes"));
      if (minutes > 43200) {
        // A mute word would mute for it: refused rather than replaced. The
        // other actions never mute and keep the default in the row.
        if (sp->action == "mute") {
          services::reply(m, ctx, "单次禁言最长为 30 天", ev);
          return true;
        }
      } else if (minutes >= 1) {
        mute = static_cast<int64_t>(minutes) * 60;
      }
    }
    json row = {{"pattern", arg},      {"match_type", "contains"}, {"action", action},
                {"mute_seconds", mute}, {"enabled", true},          {"self_id", bot}};
    // Only group words carry a groups list; a global row is bound to the bot through self_id
    // alone.
    if (local) row["groups"] = json::array({ev.GroupID});
    auto saved = store->UpsertItem(sp->module, "", row);
    services::actionReply(m, ctx, statusOf(saved), "监控词已添加", ev);
    return true;
  }
  if (sp->operation == "delete") {
    if (arg.empty()) {
      services::reply(m, ctx, "请填写要删除的监控词", ev);
      return true;
    }
    // The pattern must equal the trimmed argument in full, so deleting "ab" leaves a row for "abc"
    // in place. The failed case reports its status through statusOf, and the count falls back to 0
    // because there is no value to read.
    auto deleted = store->DeleteItems(sp->module, [&](const datastore::Item& row) {
      return inScope(row.Values()) && str(row.Values(), "pattern") == arg;
    });
    services::actionReply(m, ctx, statusOf(deleted), fmt::format("已删除 {} 条监控词", deleted ? *deleted : 0), ev);
    return true;
  }
  // List and clear take no arguments. The test stands after add and delete because those two need
  // the text that is refused here.
  if (!noCommandArguments(cmd.Arguments, mentions)) {
    services::reply(m, ctx, "格式：" + cmd.Trigger, ev);
    return true;
  }
  if (sp->operation == "list") {
    std::vector<std::string> patterns;
    for (const datastore::Item& row : store->Items(sp->module)) {
      if (inScope(row.Values())) patterns.push_back(str(row.Values(), "pattern"));
    }
    std::string joined;
    for (const auto& p : patterns) joined += (joined.empty() ? "" : "、") + p;
    services::replyCommand(m, ctx, cmd.Canonical, listReply("监控词", patterns), {{"监控词", joined}}, ev);
    return true;
  }
  // Clear is the one operation left, as lookup yields just four. The scope filter keeps the words
  // of other actions and other bots.
  auto deleted = store->DeleteItems(sp->module, [&](const datastore::Item& row) { return inScope(row.Values()); });
  services::actionReply(m, ctx, statusOf(deleted), fmt::format("已清空 {} 条监控词", deleted ? *deleted : 0), ev);
  return true;
}

}  // namespace plugin::services
