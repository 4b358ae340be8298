// Rows and counters written before everything was kept per bot account are
// stamped with the first bot that handles something of their group.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/dispatch_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "sdk/event.h"
#include "suite/store.h"

namespace plugin::dispatch {

namespace {

enum class Rule { kGlobal, kGroups, kGroupID };

struct Claimed {
  std::string_view collection;
  Rule rule;
};

constexpr Claimed kClaimed[] = {
    {"global-lists", Rule::kGlobal},      {"global-qa", Rule::kGlobal},  {"global-advertising", Rule::kGlobal},
    {"lists", Rule::kGroups},             {"qa", Rule::kGroups},         {"advertising", Rule::kGroups},
    {"managers", Rule::kGroups},          {"checkin-records", Rule::kGroupID}, {"mantou-rewards", Rule::kGroupID},
    {"feedback", Rule::kGroupID},
};

void logLegacyScopeError(Manager& m, std::string_view module, std::string_view item_id, std::string_view self_id,
                         std::string_view group_id, const base::Error& err) {
  m.logger().Warn("旧数据账号隔离迁移失败", {{"module", module},
                                             {"item_id", item_id},
                                             {"self_id", self_id},
                                             {"group_id", group_id},
                                             {"error", err}});
}

bool selects(Rule rule, const nlohmann::json& v, std::string_view group) {
  switch (rule) {
    case Rule::kGlobal:
      return true;
    case Rule::kGroups: {
      if (group.empty()) return false;
      auto it = v.find("groups");
      if (it == v.end()) return false;
      for (const std::string& g : stringsAny(*it)) {
        if (g == group) return true;
      }
      return false;
    }
    case Rule::kGroupID:
      return !group.empty() && str(v, "group_id") == group;
  }
  return false;
}

}  // namespace

void claimLegacyScopedItems(Manager& m, EventContext&, const sdk::Event& ev) {
  claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
}

void claimLegacyScopedItems(Manager& m, std::string_view self_id, std::string_view group_id) {
  const auto& store = m.suiteStore();
  if (!store) return;
  const std::string bot(base::TrimSpace(self_id));
  const std::string group(base::TrimSpace(group_id));
  if (bot.empty()) return;
  std::lock_guard lk(m.dispatchState().scopeMigrationMu);
  for (const Claimed& c : kClaimed) {
    for (const suite::Item& row : store->Items(c.collection)) {
      const nlohmann::json& v = row.Values();
      if (!str(v, "self_id").empty() || !selects(c.rule, v, group)) continue;
      nlohmann::json copy = rules::cloneRuntimeObject(v);
      copy["self_id"] = bot;
      if (auto saved = store->UpsertItem(c.collection, row.id, copy); !saved) {
        logLegacyScopeError(m, c.collection, row.id, bot, group, saved.error());
      }
    }
  }
}

void claimLegacyPointSign(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  const auto& store = m.suiteStore();
  if (!store) return;
  const std::string_view bot = base::TrimSpace(self_id);
  const std::string_view group = base::TrimSpace(group_id);
  const std::string_view member = base::TrimSpace(qq);
  if (bot.empty() || group.empty() || member.empty()) return;
  const std::string legacy = "points-sign/" + std::string(group) + "/" + std::string(member);
  const std::string scoped = "points-sign/" + std::string(bot) + "/" + std::string(group) + "/" + std::string(member);
  std::lock_guard lk(m.dispatchState().scopeMigrationMu);
  if (auto moved = store->ClaimLegacyRuntimeSettings(legacy, scoped); !moved) {
    logLegacyScopeError(m, "points-sign", legacy, bot, group, moved.error());
  }
}

}  // namespace plugin::dispatch
