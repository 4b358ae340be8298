// Coins: the member balances of "coin-ledger", the goods of "points-store"
// and the orders of "coin-store-orders".
#include <mutex>
#include <set>

#include "suite/ledger_internal.h"
#include "suite/store_internal.h"
#include "suite/values.h"

namespace suite {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

// Each name is the key of its collection in state.items, so a changed name would no longer find
// the rows stored under the old one.
constexpr const char* kCoinLedger = "coin-ledger";
constexpr const char* kGoods = "points-store";
constexpr const char* kOrders = "coin-store-orders";

constexpr const char* kCoinConflict = "检测到重复或混合范围的旧金币账本，已安全停止，请先清理账本";
constexpr const char* kCoinsOutOfRange = "金币数额超出可保存的范围";
constexpr const char* kNoGood = "商品不存在";
constexpr const char* kOtherBot = "商品不属于当前机器人";
constexpr const char* kOtherGroup = "商品不属于当前群";
constexpr const char* kUnclaimed = "旧商品未完成账号和群认领，请先在目标账号和群的网页中编辑";

// The keys an edit may set; the rest of a good is the store's business.
constexpr const char* kEditableKeys[] = {"name", "price", "enabled", "description"};

base::Error invalid(const char* message) { return base::Error(message, base::ErrorKind::InvalidArgument); }

// Builds the complete values of a coin row. They replace the stored ones outright, so a further
// key of an older row does not survive a change, and a row without an owner takes on the caller's
// self_id.
json ledgerValues(const std::string& self_id, const std::string& group_id, const std::string& qq, int64_t coins) {
  return json{{"self_id", self_id}, {"group_id", group_id}, {"qq", qq}, {"coins", coins}};
}

// Sets the member's coin row (an existing one at index, else a new one with
// new_id), remembering in undo what it was.
void putCoinRow(StoreUndo& undo, State& state, std::optional<size_t> index, std::string new_id, JsonPtr values,
                base::SystemTime moment) {
  // The undo is told first, while the state still holds the old row or the old row count.
  if (index) {
    undo.Row(kCoinLedger, *index);
  } else {
    undo.Appends(kCoinLedger);
  }
  internal::putLedgerRow(state.items[kCoinLedger], kCoinLedger, index, std::move(new_id), std::move(values), moment);
}

// A good's place in the goods list.
struct GoodAt {
  std::vector<Item>* rows;
  size_t index;
  Item& row() const { return (*rows)[index]; }
};

// The first good whose stored id is exactly id.
std::optional<GoodAt> findGood(State& state, const std::string& id) {
  auto coll = state.items.find(kGoods);
  if (coll == state.items.end()) return std::nullopt;
  for (size_t i = 0; i < coll->second.size(); ++i) {
    if (coll->second[i].id == id) return GoodAt{&coll->second, i};
  }
  return std::nullopt;
}

// The bot and group checks of edits and deletes; a good without bot and
// groups passes both.
base::Status checkEditScope(const json& values, const std::string& self_id, const std::string& group_id) {
  switch (internal::rowScope(values, self_id, group_id)) {
    case internal::RowScope::kOtherBot: return base::Fail(invalid(kOtherBot));
    case internal::RowScope::kOtherGroup: return base::Fail(invalid(kOtherGroup));
    case internal::RowScope::kInScope: break;
  }
  return base::Ok();
}

// The good's one group when it holds exactly one non-blank group.
std::optional<std::string> singleGroup(const json& values) {
  // A second non-blank entry ends the search with nothing, even when it equals the first. The
  // groups [" 100 ", ""] give "100", while ["100", "200"] and an empty list give nothing.
  std::optional<std::string> found;
  for (const auto& g : storeStrings(storeField(values, "groups"))) {
    std::string t = trimmed(g);
    if (t.empty()) continue;
    if (found) return std::nullopt;
    found = std::move(t);
  }
  return found;
}

// Starts from json::array() because a default json is null: an empty stock must be stored as []
// and not as null.
json codeList(const std::vector<std::string>& codes) {
  json out = json::array();
  for (const auto& c : codes) out.push_back(c);
  return out;
}

}  // namespace

namespace internal {

// Reads a collection without creating it, which operator[] would do. A missing one yields a static
// empty list, so the returned reference is valid in both cases. Callers finish reading it before
// they change the collection.
const std::vector<Item>& rowsOf(const State& state, std::string_view collection) {
  static const std::vector<Item> kNoRows;
  auto it = state.items.find(std::string(collection));
  return it == state.items.end() ? kNoRows : it->second;
}

// Unlike addToBalance this accepts a negative sum, as long as its magnitude stays within
// kMaxExactInteger; callers compare balance and amount themselves.
std::optional<int64_t> exactSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  if (sum > kMaxExactInteger || sum < -kMaxExactInteger) return std::nullopt;
  return sum;
}

// Sorts a refusal by direction, since callers answer the two differently. From 5, a delta of -5
// gives 0 and is accepted, -8 gives kBelowZero, and the largest int64_t wraps and gives
// kOutOfRange.
BalanceStep addToBalance(int64_t balance, int64_t delta) {
  int64_t sum = 0;
  const bool wrapped = __builtin_add_overflow(balance, delta, &sum);
  // After a wrap the sign of sum says nothing, so the sign of delta tells which end was passed.
  if (wrapped ? delta < 0 : sum < 0) return {BalanceStep::kBelowZero, 0};
  if (wrapped || sum > kMaxExactInteger) return {BalanceStep::kOutOfRange, 0};
  return {BalanceStep::kOk, sum};
}

// Finds the one row that a change of this member's coins may write. A row without a self_id is a
// legacy row and serves the caller's bot when no bot owns a row for the same group and QQ. The
// scan runs to the end instead of stopping at the first hit, because a duplicate further down must
// fail the call. The caller holds the store lock, and the index is good only until the rows
// change.
base::Result<CoinLedgerRow> coinLedgerMutationRowLocked(const std::vector<Item>& rows, std::string_view self_id,
                                                        std::string_view group_id, std::string_view qq) {
  std::optional<CoinLedgerRow> exact;
  std::optional<CoinLedgerRow> legacy;
  bool scoped = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& v = rows[i].Values();
    if (storeString(storeField(v, "group_id")) != group_id || storeString(storeField(v, "qq")) != qq) continue;
    const std::string owner = storeString(storeField(v, "self_id"));
    const StoreInteger coins = storeInteger(storeField(v, "coins"));
    // Checked before the owner, so an invalid amount stops the change even when it sits in another
    // bot's row for this group and QQ.
    if (!coins.valid) return base::Fail("金币账本数据无效", base::ErrorKind::Corrupt);
    if (!owner.empty()) {
      scoped = true;
      if (owner != self_id) continue;
      if (exact) return base::Fail(kCoinConflict, base::ErrorKind::Corrupt);
      exact = CoinLedgerRow{i, coins.value};
    } else {
      if (legacy) return base::Fail(kCoinConflict, base::ErrorKind::Corrupt);
      legacy = CoinLedgerRow{i, coins.value};
    }
  }
  // With a legacy row of 5 coins and a row of 3 coins for bot B, a call for bot A fails here, as
  // the 5 could belong to either. A call without a self_id fails once a bot owns a row, since it
  // cannot say which one it means.
  if ((legacy && scoped) || (self_id.empty() && scoped)) return base::Fail(kCoinConflict, base::ErrorKind::Corrupt);
  if (exact) return *exact;
  if (legacy) return *legacy;
  return CoinLedgerRow{};
}

}  // namespace internal

// Settles the new balance, the row id and the refusals first; then row and log change together and
// are saved, or are both put back. An empty self_id is let through and addresses the legacy row. A
// delta of 0 is no shortcut: it still writes the row and a log entry.
BalanceChange Store::ChangeCoinsFor(std::string_view self_in, std::string_view group_in, std::string_view qq_in,
                                    int64_t delta) {
  SUITE_STORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (group_id.empty() || qq.empty()) return {0, false, base::Fail(invalid("群号和 QQ 不能为空"))};

  std::unique_lock lock(mu_);
  const std::vector<suite::Item>& rows = internal::rowsOf(state_, kCoinLedger);
  auto found = internal::coinLedgerMutationRowLocked(rows, self_id, group_id, qq);
  if (!found) return {0, false, base::Fail(found.error())};
  const int64_t balance = found->balance;
  const internal::BalanceStep step = internal::addToBalance(balance, delta);
  // Too few coins is an ordinary answer and no error: the status is Ok, the flag false and the
  // balance unchanged. A balance of 5 with a delta of -8 returns 5.
  if (step.kind == internal::BalanceStep::kBelowZero) return {balance, false, base::Ok()};
  if (step.kind == internal::BalanceStep::kOutOfRange) return {balance, false, base::Fail(invalid(kCoinsOutOfRange))};
  const int64_t next = step.value;

  std::string new_id;
  // Only a new row needs an id. It is drawn before the first change, so a failed draw can simply
  // return.
  if (!found->index) {
    auto id = newIDLocked();
    if (!id) return {balance, false, base::Fail(id.error())};
    new_id = std::move(*id);
  }

  const base::SystemTime moment = now();
  StoreUndo undo(state_);
  undo.Logs();
  putCoinRow(undo, state_, found->index, std::move(new_id), share(ledgerValues(self_id, group_id, qq, next)),
             moment);
  appendLogLocked("变更金币", kCoinLedger,
                  share(json{{"self_id", self_id},
                             {"group_id", group_id},
                             {"qq", qq},
                             {"delta", delta},
                             {"balance", next}}));
  // The state in memory is already changed here. Restore brings back row and log, so that the old
  // balance returned on failure is also the one in the state.
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return {balance, false, base::Fail(st.error())};
  }
  return {next, true, base::Ok()};
}

// Edits a good and claims it for one bot and group in the same step, which RedeemCoinStoreItem
// requires before it sells. Keys outside the editable ones are ignored without an error, and edits
// that are no object still claim the good.
base::Result<suite::Item> Store::UpdateCoinStoreItemForScope(std::string_view id_in, std::string_view self_in,
                                                             std::string_view group_in, const json& edits) {
  SUITE_STORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  if (id.empty() || self_id.empty() || group_id.empty()) {
    return base::Fail(invalid("商品、机器人和群号不能为空"));
  }
  // Only the editable keys are taken over, copied (and checked) before the lock.
  json picked = json::object();
  if (edits.is_object()) {
    for (const char* key : kEditableKeys) {
      if (auto it = edits.find(key); it != edits.end()) picked[key] = *it;
    }
  }
  auto copied = cloneMap(picked);
  if (!copied) return base::Fail(copied.error());

  std::unique_lock lock(mu_);
  auto good = findGood(state_, id);
  if (!good) return base::Fail(kNoGood, base::ErrorKind::NotFound);
  const json& stored = good->row().Values();
  if (auto st = checkEditScope(stored, self_id, group_id); !st) return base::Fail(st.error());

  json next = stored;
  for (auto& [key, value] : copied->items()) next[key] = value;
  // Set after the edits are merged. The group list is replaced, not extended, so the good ends
  // with one group, the form that singleGroup accepts.
  next["self_id"] = self_id;
  next["groups"] = json::array({group_id});
  next.erase("scope_status");
  next.erase("scope_error");
  // The codes are read back and counted anew, so card_count agrees with cards even if the stored
  // count did not.
  const std::vector<std::string> cards = storeStrings(storeField(stored, "cards"));
  next["cards"] = codeList(cards);
  next["card_count"] = static_cast<int64_t>(cards.size());

  StoreUndo undo(state_);
  undo.Logs();
  undo.Row(kGoods, good->index);
  suite::Item& row = good->row();
  row.values = share(std::move(next));
  row.updated_at = now();
  suite::Item result = row;
  appendLogLocked("认领并编辑商品", kGoods,
                  share(json{{"item_id", id}, {"self_id", self_id}, {"group_id", group_id}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return result;
}

// Removes the good only. Orders already placed for it are rows of another collection and keep
// their own name, price and code.
base::Status Store::DeleteCoinStoreItemForScope(std::string_view id_in, std::string_view self_in,
                                                std::string_view group_in) {
  SUITE_STORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  if (id.empty() || self_id.empty() || group_id.empty()) {
    return base::Fail(invalid("商品、机器人和群号不能为空"));
  }

  std::unique_lock lock(mu_);
  auto good = findGood(state_, id);
  if (!good) return base::Fail(kNoGood, base::ErrorKind::NotFound);
  if (auto st = checkEditScope(good->row().Values(), self_id, group_id); !st) return st;

  StoreUndo undo(state_);
  undo.Logs();
  // This call also takes the row out of the list, so good must not be used after it.
  undo.EraseRow(kGoods, good->index);
  appendLogLocked("删除商品", kGoods, share(json{{"item_id", id}, {"self_id", self_id}, {"group_id", group_id}}));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return st;
  }
  return base::Ok();
}

// Appends new codes to the stock of a good. There is no group argument, so the good must already
// have its single group; a missing owner, by contrast, is filled in with the caller's bot.
CardsAdded Store::AddCoinStoreCards(std::string_view id_in, std::string_view self_in,
                                    const std::vector<std::string>& codes) {
  SUITE_STORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  if (id.empty() || self_id.empty()) return {0, 0, base::Fail(invalid("商品和机器人 QQ 不能为空"))};

  std::unique_lock lock(mu_);
  auto good = findGood(state_, id);
  if (!good) return {0, 0, base::Fail(kNoGood, base::ErrorKind::NotFound)};
  const json& stored = good->row().Values();
  const std::string owner = storeString(storeField(stored, "self_id"));
  if (!owner.empty() && owner != self_id) return {0, 0, base::Fail(invalid(kOtherBot))};
  if (!singleGroup(stored)) return {0, 0, base::Fail(invalid(kUnclaimed))};

  std::vector<std::string> list = storeStrings(storeField(stored, "cards"));
  const int64_t before = static_cast<int64_t>(list.size());
  // Seeded with the stock, so one set catches repeats of stored codes and repeats within the
  // input. With A in stock, the input " A", "B", "B", "" leaves A and B: before is 1, total 2 and
  // added 1.
  std::set<std::string> known(list.begin(), list.end());
  for (const auto& code : codes) {
    std::string c = trimmed(code);
    if (c.empty() || !known.insert(c).second) continue;
    list.push_back(std::move(c));
  }
  const int64_t total = static_cast<int64_t>(list.size());
  const int64_t added = total - before;
  // Refused before anything changes, but the current stock is still reported as the total.
  if (added == 0) return {0, total, base::Fail(invalid("没有可添加的新卡密"))};

  json next = stored;
  next["self_id"] = self_id;
  next["cards"] = codeList(list);
  next["card_count"] = total;
  next.erase("scope_status");
  next.erase("scope_error");
  // Built while stored still refers to the row's current values, since the groups are read from
  // them; the row gets new values further down.
  json detail{{"item_id", id},
              {"self_id", self_id},
              {"groups", codeList(storeStrings(storeField(stored, "groups")))},
              {"added", added},
              {"total", total}};

  StoreUndo undo(state_);
  undo.Logs();
  undo.Row(kGoods, good->index);
  suite::Item& row = good->row();
  row.values = share(std::move(next));
  row.updated_at = now();
  appendLogLocked("添加商品卡密", kGoods, share(std::move(detail)));
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return {0, 0, base::Fail(st.error())};
  }
  return {added, total, base::Ok()};
}

// Trades the price in coins for the first code in stock and records an order. The checks come
// before the first change, so a refusal leaves the state as it was. One lock spans stock, balance
// and save, so two concurrent calls cannot hand out the same code or spend the same coins.
base::Result<CoinStoreRedemption> Store::RedeemCoinStoreItem(std::string_view id_in, std::string_view self_in,
                                                             std::string_view group_in, std::string_view qq_in) {
  SUITE_STORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (id.empty() || self_id.empty() || group_id.empty() || qq.empty()) {
    return base::Fail(invalid("商品、机器人、群号和 QQ 不能为空"));
  }

  std::unique_lock lock(mu_);
  auto good_at = findGood(state_, id);
  if (!good_at) return base::Fail(kNoGood, base::ErrorKind::NotFound);
  const json& good = good_at->row().Values();
  const std::string owner = storeString(storeField(good, "self_id"));
  const std::optional<std::string> good_group = singleGroup(good);
  // Stricter than checkEditScope: a good without an owner or a single group may be edited but not
  // redeemed.
  if (owner.empty() || !good_group) return base::Fail(invalid(kUnclaimed));
  if (owner != self_id) return base::Fail(invalid(kOtherBot));
  if (*good_group != group_id) return base::Fail(invalid(kOtherGroup));
  // A good without the enabled key counts as on sale.
  if (good.contains("enabled") && !storeBool(storeField(good, "enabled"))) return base::Fail(invalid("商品已下架"));
  const StoreInteger price = storeInteger(storeField(good, "price"));
  // A price of at least 1 also means that negating it below cannot overflow and that a redemption
  // lowers the balance.
  if (!price.valid || price.value <= 0) return base::Fail(invalid("商品金币价格无效"));
  std::vector<std::string> cards = storeStrings(storeField(good, "cards"));
  if (cards.empty()) return base::Fail("商品卡密库存不足", base::ErrorKind::Full);

  const std::vector<suite::Item>& ledger_rows = internal::rowsOf(state_, kCoinLedger);
  auto found = internal::coinLedgerMutationRowLocked(ledger_rows, self_id, group_id, qq);
  if (!found) return base::Fail(found.error());
  if (found->balance < price.value) return base::Fail(invalid("金币余额不足"));
  // The balance covers the price, so the result is 0 or more: 100 coins at a price of 30 leave 70.
  // This fails only when the result is still above kMaxExactInteger, which takes a stored balance
  // beyond it.
  auto balance = internal::exactSum(found->balance, -price.value);
  if (!balance) return base::Fail(invalid(kCoinsOutOfRange));

  // Both ids are drawn before anything changes, so a failed draw leaves
  // nothing to undo.
  auto order_id = newIDLocked();
  if (!order_id) return base::Fail(order_id.error());
  std::string ledger_id;
  if (!found->index) {
    auto drawn = newIDLocked();
    if (!drawn) return base::Fail(drawn.error());
    ledger_id = std::move(*drawn);
  }

  const base::SystemTime moment = now();
  // Codes leave at the front while AddCoinStoreCards appends at the back, so the one stored first
  // goes first. It is copied before the erase destroys it.
  const std::string code = cards.front();
  cards.erase(cards.begin());
  const int64_t left = static_cast<int64_t>(cards.size());
  json next_good = good;
  next_good["cards"] = codeList(cards);
  next_good["card_count"] = left;
  // The order holds its own name, price and code, so later edits of the good do not reach it. It
  // is built before the row is changed because good refers to the row's current values.
  json order{{"self_id", self_id},
             {"group_id", group_id},
             {"qq", qq},
             {"item_id", id},
             {"display_id", storeField(good, "display_id")},
             {"name", storeString(storeField(good, "name"))},
             {"price", price.value},
             {"delivery_code", code},
             {"status", "completed"},
             {"balance_after", *balance},
             {"created_at", base::FormatRFC3339(moment)}};

  // One undo covers the good, the coin row, the order and the log, so a failed save takes back the
  // payment along with the code.
  StoreUndo undo(state_);
  undo.Logs();
  undo.Row(kGoods, good_at->index);
  suite::Item& good_row = good_at->row();
  good_row.values = share(std::move(next_good));
  good_row.updated_at = moment;

  putCoinRow(undo, state_, found->index, std::move(ledger_id),
             share(ledgerValues(self_id, group_id, qq, *balance)), moment);

  undo.Appends(kOrders);
  suite::Item order_row;
  order_row.id = std::move(*order_id);
  order_row.module = kOrders;
  order_row.values = share(std::move(order));
  order_row.created_at = moment;
  order_row.updated_at = moment;
  // Pushed as a copy, because order_row is moved into the result below.
  state_.items[kOrders].push_back(order_row);

  appendLogLocked("兑换金币商品", kGoods,
                  share(json{{"item_id", id}, {"group_id", group_id}, {"qq", qq}, {"price", price.value}}));
  CoinStoreRedemption result{good_row, std::move(order_row), *balance, left};
  if (auto st = saveLocked(); !st) {
    undo.Restore();
    return base::Fail(st.error());
  }
  return result;
}

}  // namespace suite
