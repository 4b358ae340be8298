/*
 * Turns stored group records, join switches and black lists into per-bot answers and keeps them in
 * one shared index. pollPlan and botBlackLists let legacy rows be claimed outside the mutex, then
 * lock and ask indexLocked, which compares stamps and rebuilds the whole index on any difference.
 * Per-bot results live inside that index and go with it, so no entry is dropped singly. Helpers
 * whose names end in Locked need the cache's mutex held.
 */
#include "plugin/moderation/poll_index.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "sdk/event.h"
#include "suite/group_defaults.h"

namespace plugin::moderation {

namespace {

using nlohmann::json;

constexpr std::string_view kJoinSwitches = "join-switches";

// The group records, lists and join switches as read together; kept while
// they stay. Per-bot parts are filled on first use.
struct StoreIndex {
  const datastore::Store* store = nullptr;
  // What it was built from: the three collections' stamps and the join
  // switches' global document.
  uint64_t authStamp = 0, globalStamp = 0, localStamp = 0;
  // Held, not only compared: while this pointer lives the document's address can't be reused, so
  // an equal pointer in indexLocked means the same document.
  datastore::JsonPtr joinDoc;
  // "group-authorizations" in the store's order: trimmed group number and values.
  std::vector<std::pair<std::string, datastore::JsonPtr>> rows;
  // The first row whose group_id reads exactly as the key (groupAuthorization).
  std::unordered_map<std::string, datastore::JsonPtr> records;
  json joinGlobals;
  std::vector<datastore::JsonPtr> globalLists, localLists;
  // These two maps grow after build, so they are touched only under the cache's mutex; the fields
  // above stay fixed once build returns.
  std::unordered_map<std::string, std::shared_ptr<const BotBlackLists>> black;
  std::unordered_map<std::string, std::shared_ptr<const PollPlan>> plans;
};

std::vector<datastore::JsonPtr> valuesOf(const datastore::Store& store, std::string_view collection, uint64_t* stamp) {
  std::vector<datastore::JsonPtr> out;
  for (datastore::Item& row : store.Items(collection, stamp)) {
    out.push_back(row.values ? std::move(row.values) : std::make_shared<const json>(json::object()));
  }
  return out;
}

std::shared_ptr<StoreIndex> build(const datastore::Store& store) {
  auto idx = std::make_shared<StoreIndex>();
  idx->store = &store;
  for (datastore::Item& row : store.Items(services::kGroupAuthorizations, &idx->authStamp)) {
    datastore::JsonPtr values = row.values ? std::move(row.values) : std::make_shared<const json>(json::object());
    const std::string id = str(*values, "group_id");
    // Copies the pointer before the next line moves it away. A later record with the same id is
    // ignored here but still gets its row.
    idx->records.emplace(id, values);
    idx->rows.emplace_back(std::string(base::TrimSpace(id)), std::move(values));
  }
  // Read before the settings: a newer document only makes the next call rebuild.
  idx->joinDoc = store.SettingsDoc(kJoinSwitches);
  idx->joinGlobals = services::moduleGlobalSettings(&store, kJoinSwitches);
  idx->globalLists = valuesOf(store, "global-lists", &idx->globalStamp);
  idx->localLists = valuesOf(store, "lists", &idx->localStamp);
  return idx;
}

PollIndexCache& cacheOf(Manager& m) { return *m.moderationState().pollIndex; }

}  // namespace

struct PollIndexCache {
  std::mutex mu;  // guards current and everything it holds
  std::shared_ptr<StoreIndex> current;
};

std::shared_ptr<PollIndexCache> newPollIndexCache() { return std::make_shared<PollIndexCache>(); }

namespace {

// The index of what the store holds now; c.mu held.
std::shared_ptr<StoreIndex> indexLocked(PollIndexCache& c, const datastore::Store& store) {
  const StoreIndex* cur = c.current.get();
  if (cur == nullptr || cur->store != &store || cur->authStamp != store.Stamp(services::kGroupAuthorizations) ||
      cur->globalStamp != store.Stamp("global-lists") || cur->localStamp != store.Stamp("lists") ||
      cur->joinDoc != store.SettingsDoc(kJoinSwitches)) {
    // Swaps in a new index rather than editing the old one, so pollPlan can go on reading the one
    // it holds between its two locks.
    c.current = build(store);
  }
  return c.current;
}

bool blackRowFor(const json& v, std::string_view bot) {
  return enabled(v) && services::listItemAccountMatches(v, bot) && services::listTypeMatches(v, "black");
}

// c.mu held.
std::shared_ptr<const BotBlackLists> blackListsLocked(StoreIndex& idx, const std::string& bot) {
  if (auto it = idx.black.find(bot); it != idx.black.end()) return it->second;
  auto out = std::make_shared<BotBlackLists>();
  for (const auto& v : idx.globalLists) {
    if (!blackRowFor(*v, bot)) continue;
    // Set before the number is parsed: a global row whose qq is not numeric still puts every group
    // in scope, but adds nothing to globalQQs.
    out->global = true;
    if (auto n = sdk::NumericID(str(*v, "qq"))) out->globalQQs.insert(*n);
  }
  for (const auto& v : idx.localLists) {
    if (!blackRowFor(*v, bot) || !v->is_object()) continue;
    auto groups = v->find("groups");
    if (groups == v->end()) continue;
    auto n = sdk::NumericID(str(*v, "qq"));
    for (std::string& g : stringsAny(*groups)) {
      // Creates the group's entry even when qq is invalid, which scope relies on. Rows naming the
      // same group share one set: 30000 and 30001 for 20003 give {30000, 30001}.
      auto& qqs = out->groups[std::move(g)];
      if (n) qqs.insert(*n);
    }
  }
  idx.black.emplace(bot, out);
  return out;
}

// The groups of the bot's plan before the flags: (group, record values).
std::vector<std::pair<std::string, datastore::JsonPtr>> managedGroups(Manager& m, const StoreIndex& idx,
                                                                      std::string_view bot) {
  std::vector<std::pair<std::string, datastore::JsonPtr>> out;
  for (const auto& [group, values] : idx.rows) {
    if (group.empty() || !m.config().GroupEnabled(group)) continue;
    // Looks a trimmed number up among untrimmed ids: a lone record with id " 20003 " finds no
    // match and is skipped. Two records with id 20003 yield the group twice, both with the first
    // one's values; the plan's map folds them into one.
    auto record = idx.records.find(group);
    if (record == idx.records.end()) continue;
    const json& v = *record->second;
    if (!enabled(v) || !services::runtimeAccountGroupEnabled(v, bot)) continue;
    out.emplace_back(group, record->second);
  }
  return out;
}

}  // namespace

bool BotBlackLists::scope(std::string_view group) const {
  if (global) return true;
  return !base::TrimSpace(group).empty() && groups.count(std::string(group)) > 0;
}

bool BotBlackLists::candidate(std::string_view group, uint64_t qq) const {
  // Comes before the blank test, so global numbers match without a group: with 30008 global and
  // 30000 listed for one group, an empty group gives true for 30008 and false for 30000.
  if (globalQQs.count(qq)) return true;
  if (base::TrimSpace(group).empty()) return false;
  auto it = groups.find(std::string(group));
  return it != groups.end() && it->second.count(qq) > 0;
}

std::shared_ptr<const PollPlan> pollPlan(Manager& m, const std::string& bot) {
  const auto& store = m.suiteStore();
  if (!store) return nullptr;
  PollIndexCache& c = cacheOf(m);
  std::shared_ptr<StoreIndex> idx;
  {
    std::lock_guard lk(c.mu);
    idx = indexLocked(c, *store);
    // A kept plan skips the claims below; a new legacy row moves the lists' stamp, and the fresh
    // index then holds no plans.
    if (auto it = idx->plans.find(bot); it != idx->plans.end()) return it->second;
  }
  // Legacy list rows decide the black-list flags: claim them first. A claim
  // that writes moves the lists' stamp, so the flags are read afterwards.
  for (const auto& entry : managedGroups(m, *idx, bot)) services::claimLegacyScopedItems(m, bot, entry.first);
  // The mutex was free during the claims, so another thread may have replaced the index; it is
  // fetched anew, not reused from above.
  std::lock_guard lk(c.mu);
  idx = indexLocked(c, *store);
  auto black = blackListsLocked(*idx, bot);
  auto plan = std::make_shared<PollPlan>();
  for (const auto& [group, record] : managedGroups(m, *idx, bot)) {
    const json s = services::moduleSettingsOverRecord(idx->joinGlobals, record.get(), bot, kJoinSwitches);
    GroupPlan p;
    p.join = boolv(s, "join_welcome") || boolv(s, "join_private") || boolv(s, "join_voice") || boolv(s, "join_email");
    p.admin = boolv(s, "admin_set_tip") || boolv(s, "admin_unset_tip");
    p.blacklist = black->scope(group);
    // A black-list row alone keeps a group: with every switch off its entry is {false, false,
    // true}.
    if (p.join || p.admin || p.blacklist) (*plan)[group] = p;
  }
  // If another thread stored this bot's plan meanwhile, emplace leaves that one in place and this
  // call returns its own.
  idx->plans.emplace(bot, plan);
  return plan;
}

std::shared_ptr<const BotBlackLists> botBlackLists(Manager& m, std::string_view bot, std::string_view group) {
  const auto& store = m.suiteStore();
  if (!store) return nullptr;
  const std::string b(bot);
  // Runs on every call, even when the lists are already kept, and must precede indexLocked so that
  // the rows it writes count in the result.
  services::claimLegacyScopedItems(m, b, group);
  PollIndexCache& c = cacheOf(m);
  std::lock_guard lk(c.mu);
  return blackListsLocked(*indexLocked(c, *store), b);
}

}  // namespace plugin::moderation
