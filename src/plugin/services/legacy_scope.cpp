// Rows and counters written before everything was kept per bot account are
// stamped with the first bot that handles something of their group.
#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/dispatch_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/row_keys.h"
#include "sdk/event.h"

namespace plugin::services {

namespace {

// Says where a row's group keys come from: kGlobal reads no field and uses one fixed key, kGroups
// reads "groups", which may name several groups, and kGroupID reads the single "group_id".
enum class Rule { kGlobal, kGroups, kGroupID };

struct Claimed {
  std::string_view collection;
  Rule rule;
};

// The position in this table ties everything together: kUnscoped is built from it entry by entry,
// so index i names the same collection, rule and row index throughout. A new collection needs only
// a new entry here.
constexpr Claimed kClaimed[] = {
    {"global-lists", Rule::kGlobal},      {"global-qa", Rule::kGlobal},  {"global-advertising", Rule::kGlobal},
    {"lists", Rule::kGroups},             {"qa", Rule::kGroups},         {"advertising", Rule::kGroups},
    {"managers", Rule::kGroups},          {"checkin-records", Rule::kGroupID}, {"mantou-rewards", Rule::kGroupID},
    {"feedback", Rule::kGroupID},
};
constexpr size_t kClaimedCount = std::size(kClaimed);

// The key global rows are filed under.
constexpr std::string_view kAnyGroup = "*";

// The unscoped rows of a collection, filed under the groups whose claim
// takes them: claiming costs a look-up once nothing is left to claim.
template <size_t I>
void unscopedKeys(const datastore::Item& row, std::vector<std::string>& out) {
  const nlohmann::json& v = row.Values();
  // A row that has a bot gets no key, which is how a stamped row drops out of the index. A self_id
  // of blanks counts as none, while the number 0 reads as "0" and counts as a bot.
  if (!str(v, "self_id").empty()) return;
  switch (kClaimed[I].rule) {
    case Rule::kGlobal:
      out.emplace_back(kAnyGroup);
      return;
    case Rule::kGroups:
      if (auto it = v.find("groups"); it != v.end()) {
        // A row naming 20002 and 20003 is filed under both. A claim for either group stamps the
        // whole row, so it then leaves both keys at once.
        for (std::string& g : stringsAny(*it)) {
          if (!g.empty()) out.push_back(std::move(g));
        }
      }
      return;
    case Rule::kGroupID:
      if (std::string g = str(v, "group_id"); !g.empty()) out.push_back(std::move(g));
      return;
  }
}

template <size_t... I>
std::array<DeclaredRowKeys, kClaimedCount> unscopedIndexes(std::index_sequence<I...>) {
  return {DeclaredRowKeys{kClaimed[I].collection, &unscopedKeys<I>}...};
}

const std::array<DeclaredRowKeys, kClaimedCount> kUnscoped = unscopedIndexes(std::make_index_sequence<kClaimedCount>());

// The key of a claim of group in the collection (empty: nothing to claim).
std::string_view claimKey(Rule rule, std::string_view group) { return rule == Rule::kGlobal ? kAnyGroup : group; }

void logLegacyScopeError(Manager& m, std::string_view module, std::string_view item_id, std::string_view self_id,
                         std::string_view group_id, const base::Error& err) {
  m.logger().Warn("旧数据账号隔离迁移失败", {{"module", module},
                                             {"item_id", item_id},
                                             {"self_id", self_id},
                                             {"group_id", group_id},
                                             {"error", err}});
}

}  // namespace

void claimLegacyScopedItems(Manager& m, EventContext&, const sdk::Event& ev) {
  claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
}

void claimLegacyScopedItems(Manager& m, std::string_view self_id, std::string_view group_id) {
  const auto& store = m.suiteStore();
  if (!store) return;
  // The trimmed text is what gets written into the rows, so " 10001 " is stored as "10001".
  // Without a bot there is nothing to stamp, but an empty group is let through for the sake of the
  // global rows.
  const std::string bot(base::TrimSpace(self_id));
  const std::string group(base::TrimSpace(group_id));
  if (bot.empty()) return;
  // With an empty group claimKey still yields "*" for a global collection and an empty key for the
  // others, which are then passed over.
  auto pending = [&](size_t i) {
    const std::string_view key = claimKey(kClaimed[i].rule, group);
    return !key.empty() && store->AnyByKey(kUnscoped[i], key);
  };
  bool any = false;
  // This first look is taken without the lock, so a call that finds nothing to claim never waits
  // on scopeMigrationMu.
  for (size_t i = 0; i < kClaimedCount && !any; ++i) any = pending(i);
  if (!any) return;
  // Claims run one at a time from here. Each collection is asked again under the lock, because
  // another bot may have stamped the rows since the first look, and writing then would replace the
  // first owner.
  std::lock_guard lk(m.dispatchState().scopeMigrationMu);
  for (size_t i = 0; i < kClaimedCount; ++i) {
    const Claimed& c = kClaimed[i];
    if (!pending(i)) continue;
    for (const datastore::Item& row : store->ItemsByKey(kUnscoped[i], claimKey(c.rule, group))) {
      // The stamp goes on a copy of the row's values, so the remaining fields are written back as
      // they were.
      nlohmann::json copy = services::cloneRuntimeObject(row.Values());
      copy["self_id"] = bot;
      // A failed write is logged and the loop goes on to the next row. The failed row still has no
      // bot, so it stays in the index and the next claim of its group tries it again.
      if (auto saved = store->UpsertItem(c.collection, row.id, copy); !saved) {
        logLegacyScopeError(m, c.collection, row.id, bot, group, saved.error());
      }
    }
  }
}

// Counters carry their owner in the key instead of in a field: for bot 10001,
// "points-sign/20002/30001" becomes "points-sign/10001/20002/30001". All three parts must be
// non-empty, or the key would have a gap in it.
void claimLegacyPointSign(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  const auto& store = m.suiteStore();
  if (!store) return;
  const std::string_view bot = base::TrimSpace(self_id);
  const std::string_view group = base::TrimSpace(group_id);
  const std::string_view member = base::TrimSpace(qq);
  if (bot.empty() || group.empty() || member.empty()) return;
  const std::string legacy = "points-sign/" + std::string(group) + "/" + std::string(member);
  const std::string scoped = "points-sign/" + std::string(bot) + "/" + std::string(group) + "/" + std::string(member);
  // The same lock as for the row claims, so two bots cannot move one counter at the same time.
  std::lock_guard lk(m.dispatchState().scopeMigrationMu);
  if (auto moved = store->ClaimLegacyRuntimeSettings(legacy, scoped); !moved) {
    logLegacyScopeError(m, "points-sign", legacy, bot, group, moved.error());
  }
}

}  // namespace plugin::services
