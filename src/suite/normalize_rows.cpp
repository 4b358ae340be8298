// The row steps of the start-up normalisation that belong to the coin store:
// repairing goods rows and the one-time copy of points into coins.
#include <set>
#include <string>
#include <vector>

#include "datastore/collections.h"
#include "suite/normalize.h"
#include "suite/normalize_internal.h"

namespace suite {

using datastore::Item;
using datastore::Rows;
using datastore::State;
using datastore::storeField;
using datastore::StoreInteger;
using datastore::storeInteger;
using datastore::storeStrings;

using namespace migration;

namespace {

json goodsDefaults() {
  return json{{"description", ""}, {"stock", -1}, {"limit", 0}, {"enabled", true}};
}

// The first pass over one goods row; `used` collects the display numbers
// that stay.
bool normalizeGoodsRow(json& v, const json& defaults, std::set<int64_t>& used) {
  bool changed = false;

  if (!has(v, "delivery_content")) {
    // The old `delivery` named either a kind ("text", "card") or the content.
    const std::string delivery = textOf(v, "delivery");
    const bool kind = delivery.empty() || delivery == "text" || delivery == "card";
    v["delivery_content"] = kind ? std::string() : delivery;
    changed = true;
  }
  if (eraseKey(v, "delivery")) changed = true;

  if (addMissing(v, defaults)) changed = true;

  if (hasSingleScope(v)) {
    if (eraseKey(v, "scope_status")) changed = true;
    if (eraseKey(v, "scope_error")) changed = true;
  } else {
    // Cannot be sold until an edit claims it for one bot and group.
    if (isOn(v, "enabled")) {
      v["enabled"] = false;
      changed = true;
    }
    if (setTextUnlessEqual(v, "scope_status", "unclaimed")) changed = true;
    if (setTextUnlessEqual(v, "scope_error", kGoodsScopeMessage)) changed = true;
  }

  const StoreInteger display = storeInteger(storeField(v, "display_id"));
  if (!display.valid || display.value < 1 || used.contains(display.value)) {
    if (eraseKey(v, "display_id")) changed = true;
  } else {
    used.insert(display.value);
  }

  const auto cards = static_cast<int64_t>(storeStrings(storeField(v, "cards")).size());
  if (!has(v, "cards")) {
    v["cards"] = json::array();
    changed = true;
  }
  const StoreInteger count = storeInteger(storeField(v, "card_count"));
  if (!count.valid || count.value != cards) {
    v["card_count"] = cards;
    changed = true;
  }
  return changed;
}

std::string ledgerKey(const std::string& bot, const std::string& group, const std::string& qq) {
  return bot + "/" + group + "/" + qq;
}

}  // namespace

bool normalizeCoinStoreItemsLocked(State& state) {
  Rows* rows = rowsOf(state, std::string(datastore::kGoodsCollection));
  if (!rows) return false;
  const json defaults = goodsDefaults();
  bool changed = false;
  std::set<int64_t> used;
  for (Item& row : rows->MutAll()) {
    if (editRow(row, [&](json& v) { return normalizeGoodsRow(v, defaults, used); })) changed = true;
  }
  // Valid, unique display numbers never change; the rest get the smallest
  // free ones in collection order.
  int64_t candidate = 1;
  for (Item& row : rows->MutAll()) {
    if (has(row.Values(), "display_id")) continue;
    while (used.contains(candidate)) ++candidate;
    const int64_t number = candidate++;
    used.insert(number);
    editRow(row, [number](json& v) {
      v["display_id"] = number;
      return true;
    });
    changed = true;
  }
  return changed;
}

bool copyPointsToCoinsLocked(State& state) {
  Rows* points = rowsOf(state, "points-ledger");
  if (!points || points->empty()) return false;
  std::vector<Item> copied;
  std::set<std::string> keys;
  if (Rows* coins = rowsOf(state, "coin-ledger")) {
    for (const Item& row : *coins) {
      const json& v = row.Values();
      keys.insert(ledgerKey(textOf(v, "self_id"), textOf(v, "group_id"), textOf(v, "qq")));
    }
  }
  for (const Item& row : *points) {
    const json& v = row.Values();
    const std::string bot = textOf(v, "self_id");
    const std::string group = textOf(v, "group_id");
    const std::string qq = textOf(v, "qq");
    const StoreInteger balance = storeInteger(storeField(v, "points"));
    if (group.empty() || qq.empty() || !balance.valid) continue;
    // A member who already has coins keeps them; of several points rows the
    // first one counts.
    if (!keys.insert(ledgerKey(bot, group, qq)).second) continue;
    Item coin;
    coin.id = row.id;
    coin.module = "coin-ledger";
    coin.values = std::make_shared<const json>(
        json{{"self_id", bot}, {"group_id", group}, {"qq", qq}, {"coins", balance.value}});
    coin.created_at = row.created_at;
    coin.updated_at = row.updated_at;
    copied.push_back(std::move(coin));
  }
  if (copied.empty()) return false;
  Rows& coins = state.items["coin-ledger"];
  for (Item& c : copied) coins.push_back(std::move(c));
  return true;
}

}  // namespace suite
