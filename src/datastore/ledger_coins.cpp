// Coins: the member balances of "coin-ledger", the goods of "points-store"
// and the orders of "coin-store-orders".
#include <mutex>
#include <set>

#include "base/format.h"
#include "datastore/collections.h"
#include "datastore/ledger_internal.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

// Held as std::string because the functions below use these as keys into State::items and pass
// them to the row helpers.
const std::string kGoods(kGoodsCollection);
const std::string kOrders(kGoodsOrderCollection);

constexpr const char* kNoGood = "商品不存在";
constexpr const char* kOtherBot = "商品不属于当前机器人";
constexpr const char* kOtherGroup = "商品不属于当前群";
// Shown when a good lacks a bot or does not name exactly one group. The remedy it names is
// UpdateCoinStoreItemForScope, which writes the bot and a single group onto the good.
constexpr const char* kUnclaimed = "旧商品未完成账号和群认领，请先在目标账号和群的网页中编辑";

// The keys an edit may set; the rest of a good is the store's business.
constexpr const char* kEditableKeys[] = {"name", "price", "enabled", "description"};

base::Error invalid(const char* message) { return base::Error(message, base::ErrorKind::InvalidArgument); }

// The good with this id: its place in the committed goods list.
std::optional<size_t> findGood(const State& state, const std::string& id) {
  return internal::rowIndex(internal::rowsOf(state, kGoods), id);
}

// The bot and group checks of edits and deletes; a good without bot and
// groups passes both.
base::Status checkEditScope(const json& values, const std::string& self_id, const std::string& group_id) {
  // kInScope falls out of the switch to the Ok below. An edit can therefore claim a good that has
  // neither bot nor groups, while RedeemCoinStoreItem makes its own stricter check and refuses
  // such a good.
  switch (internal::rowScope(values, self_id, group_id)) {
    case internal::RowScope::kOtherBot: return base::Fail(invalid(kOtherBot));
    case internal::RowScope::kOtherGroup: return base::Fail(invalid(kOtherGroup));
    case internal::RowScope::kInScope: break;
  }
  return base::Ok();
}

// The good, bot and group of an edit or a delete, trimmed.
struct ScopedGood {
  std::string id;
  std::string self_id;
  std::string group_id;
  // The same three keys go into the log entry of both edits and deletes, so the log shows the
  // trimmed values and not the raw arguments.
  json Detail() const { return json{{"item_id", id}, {"self_id", self_id}, {"group_id", group_id}}; }
};

// Runs before the writer lock is taken: a blank id, bot or group is refused without touching the
// state. Whitespace alone counts as blank because the test follows the trimming.
base::Result<ScopedGood> scopedGood(std::string_view id, std::string_view self_id, std::string_view group_id) {
  ScopedGood g{trimmed(id), trimmed(self_id), trimmed(group_id)};
  if (g.id.empty() || g.self_id.empty() || g.group_id.empty()) {
    return base::Fail(invalid("商品、机器人和群号不能为空"));
  }
  return g;
}

// The position of the good when it exists and the bot and group may change it.
base::Result<size_t> goodInScope(const State& state, const ScopedGood& scope) {
  // The index returned here is a position in the committed list and holds only while the caller
  // keeps the writer lock. Another writer could delete a good and shift the ones after it.
  auto good = findGood(state, scope.id);
  if (!good) return base::Fail(kNoGood, base::ErrorKind::NotFound);
  if (auto st = checkEditScope(internal::rowsOf(state, kGoods)[*good].Values(), scope.self_id, scope.group_id); !st) {
    return base::Fail(st.error());
  }
  return *good;
}

// The good's one group when it holds exactly one non-blank group.
std::optional<std::string> singleGroup(const json& values) {
  std::optional<std::string> found;
  for (const auto& g : storeStrings(storeField(values, "groups"))) {
    std::string t = trimmed(g);
    if (t.empty()) continue;
    // A second non-blank group makes the good ambiguous, so the answer is the same as for no group
    // at all. Blank entries do not count: ["", "20001"] gives "20001", while ["20001", "20002"]
    // gives nothing.
    if (found) return std::nullopt;
    found = std::move(t);
  }
  return found;
}

json codeList(const std::vector<std::string>& codes) {
  json out = json::array();
  for (const auto& c : codes) out.push_back(c);
  return out;
}

}  // namespace

namespace internal {

// A LedgerKind holds what differs between the two ledgers: the collection, the key of the amount,
// the error texts and the log action. locateLedgerRow, ledgerValues and changeBalance take the
// rest from shared code, so a rule changed there changes for coins and points alike.
const LedgerKind kCoinLedger{"coin-ledger", "coins", "金币账本数据无效",
                             "检测到重复或混合范围的旧金币账本，已安全停止，请先清理账本", "金币数额超出可保存的范围",
                             "变更金币"};
const LedgerKind kPointsLedger{"points-ledger", "points", "积分账本数据无效",
                               "检测到重复或混合范围的积分账本，已安全停止，请先清理账本", "积分数额超出可保存的范围",
                               "变更积分"};

// Adds a signed change without ever storing a negative or inexact amount. With a balance of 15, a
// delta of -16 gives -1 and kBelowZero, and -15 gives 0 and kOk. The value is 0 in both refusals,
// so callers must look at the kind first.
BalanceStep addToBalance(int64_t balance, int64_t delta) {
  int64_t sum = 0;
  const bool wrapped = __builtin_add_overflow(balance, delta, &sum);
  // When the addition wraps, sum is meaningless and only the sign of delta tells which end was
  // passed. This test must come before the upper bound, otherwise a wrapped debit would be
  // reported as out of range.
  if (wrapped ? delta < 0 : sum < 0) return {BalanceStep::kBelowZero, 0};
  if (wrapped || sum > kMaxExactInteger) return {BalanceStep::kOutOfRange, 0};
  return {BalanceStep::kOk, sum};
}

// Finds the one row that may hold this member's balance for the bot. A row with a self_id is exact
// and belongs to that bot; a row without one is legacy. More than one candidate owner is refused
// as corrupt rather than summed or picked from. No row at all is a success with balance 0 and no
// index.
base::Result<LedgerRow> locateLedgerRow(const LedgerKind& kind, const Rows& rows, std::string_view self_id,
                                        std::string_view group_id, std::string_view qq) {
  LedgerRow out;
  bool scoped = false;
  for (size_t i : memberRows(rows, group_id, qq)) {
    const json& v = rows[i].Values();
    // Compares the values again after memberRows, so a row counts only when its group and member
    // really match.
    if (storeString(storeField(v, "group_id")) != group_id || storeString(storeField(v, "qq")) != qq) continue;
    const std::string owner = storeString(storeField(v, "self_id"));
    const StoreInteger balance = storeInteger(storeField(v, kind.field));
    // Checked before the owner is looked at, so an unreadable amount in another bot's row for the
    // same member also stops the change.
    if (!balance.valid) return base::Fail(kind.invalid, base::ErrorKind::Corrupt);
    if (!owner.empty()) {
      scoped = true;
      // Another bot's row is no conflict by itself, but scoped stays set. If only bot A has a row
      // with 10 coins, bot B starts from 0 and gets a row of its own.
      if (owner != self_id) continue;
      if (out.exact) return base::Fail(kind.conflict, base::ErrorKind::Corrupt);
      out.exact = i;
    } else {
      if (out.legacy) return base::Fail(kind.conflict, base::ErrorKind::Corrupt);
      out.legacy = i;
    }
    out.balance = balance.value;
  }
  // Decided after the loop because the rows may come in either order. A legacy row beside any
  // scoped row could belong to either bot, and a caller without a bot cannot say which scoped row
  // it means.
  if ((out.legacy && scoped) || (self_id.empty() && scoped)) return base::Fail(kind.conflict, base::ErrorKind::Corrupt);
  return out;
}

// Builds the complete values of a row, not a patch. Keys beyond these four that an older row
// carried are gone once it is rewritten.
json ledgerValues(const LedgerKind& kind, std::string_view self_id, std::string_view group_id, std::string_view qq,
                  int64_t balance) {
  return json{{"self_id", self_id}, {"group_id", group_id}, {"qq", qq}, {kind.field, balance}};
}

// The coin lookup for callers that change the row as part of a larger commit, as
// RedeemCoinStoreItem does. The caller must hold the writer lock until it has committed, because
// the index refers to the list passed in.
base::Result<CoinLedgerRow> coinLedgerMutationRowLocked(const Rows& rows, std::string_view self_id,
                                                        std::string_view group_id, std::string_view qq) {
  auto found = locateLedgerRow(kCoinLedger, rows, self_id, group_id, qq);
  if (!found) return base::Fail(found.error());
  return CoinLedgerRow{found->index(), found->balance};
}

}  // namespace internal

// Applies one change to a member's balance and logs it in the same commit. Callers need both
// status and applied: a debit beyond the balance gives an Ok status with applied false and the
// unchanged balance, while bad input, a corrupt ledger or a failed save gives an error.
BalanceChange Store::changeBalance(const internal::LedgerKind& kind, std::string_view self_in,
                                   std::string_view group_in, std::string_view qq_in, int64_t delta) {
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  // self_id may be blank: such a call works on a legacy row or creates a row without a bot, and is
  // refused by the lookup once a bot's row exists for the member.
  if (group_id.empty() || qq.empty()) return {0, false, base::Fail(invalid("群号和 QQ 不能为空"))};

  WriterLock lock(this);
  auto found = internal::locateLedgerRow(kind, internal::rowsOf(committedLocked(), kind.collection), self_id,
                                         group_id, qq);
  if (!found) return {0, false, base::Fail(found.error())};
  const int64_t balance = found->balance;
  const internal::BalanceStep step = internal::addToBalance(balance, delta);
  if (step.kind == internal::BalanceStep::kBelowZero) return {balance, false, base::Ok()};
  if (step.kind == internal::BalanceStep::kOutOfRange) return {balance, false, base::Fail(invalid(kind.out_of_range))};
  const int64_t next_balance = step.value;

  std::string new_id;
  // A new id is drawn only when a row has to be added. A failure here returns before the state is
  // copied, so nothing needs undoing.
  if (!found->index()) {
    auto id = newIDLocked();
    if (!id) return {balance, false, base::Fail(id.error())};
    new_id = std::move(*id);
  }

  // A legacy row becomes the bot's row in its place.
  State next = committedLocked();
  internal::putRow(next.items[kind.collection], kind.collection, found->index(), std::move(new_id),
                   share(internal::ledgerValues(kind, self_id, group_id, qq, next_balance)), now());
  appendLogLocked(next, kind.change_action, kind.collection,
                  share(json{{"self_id", self_id},
                             {"group_id", group_id},
                             {"qq", qq},
                             {"delta", delta},
                             {"balance", next_balance}}));
  // All edits were made on the copy in next, so a failed commit just drops it. The old balance is
  // returned in that case, since it is still the one in force.
  if (auto st = commitLocked(std::move(next)); !st) return {balance, false, base::Fail(st.error())};
  return {next_balance, true, base::Ok()};
}

BalanceChange Store::ChangeCoinsFor(std::string_view self_id, std::string_view group_id, std::string_view qq,
                                    int64_t delta) {
  DATASTORE_ENTRY();
  return changeBalance(internal::kCoinLedger, self_id, group_id, qq, delta);
}

// Edits a good and claims it for the bot and group in one step. The stored values are the base,
// the picked keys go over them, and the keys the store manages are written last so that no edit
// can decide them.
base::Result<datastore::Item> Store::UpdateCoinStoreItemForScope(std::string_view id_in, std::string_view self_in,
                                                                 std::string_view group_in, const json& edits) {
  DATASTORE_ENTRY();
  auto scope = scopedGood(id_in, self_in, group_in);
  if (!scope) return base::Fail(scope.error());
  // Only the editable keys are taken over, copied (and checked) before the lock.
  json picked = json::object();
  // Edits that are not an object pick nothing, yet the call goes on: the good is still claimed and
  // its cards are still rewritten as a list.
  if (edits.is_object()) {
    for (const char* key : kEditableKeys) {
      if (auto it = edits.find(key); it != edits.end()) picked[key] = *it;
    }
  }
  auto copied = cloneMap(picked);
  if (!copied) return base::Fail(copied.error());

  WriterLock lock(this);
  auto good = goodInScope(committedLocked(), *scope);
  if (!good) return base::Fail(good.error());
  const json& stored = internal::rowsOf(committedLocked(), kGoods)[*good].Values();

  json next = stored;
  for (auto& [key, value] : copied->items()) next[key] = value;
  next["self_id"] = scope->self_id;
  // Narrows the good to the one group that edits it. A good for ["20001", "20002"] edited from
  // 20002 ends as ["20002"], and later edits from 20001 are refused.
  next["groups"] = json::array({scope->group_id});
  next.erase("scope_status");
  next.erase("scope_error");
  // Read from the stored good, so codes sent along with an edit are ignored. Rewriting them also
  // turns a text such as "c1, c2" into the list ["c1", "c2"], with a card_count of 2 that agrees
  // with it.
  const std::vector<std::string> cards = storeStrings(storeField(stored, "cards"));
  next["cards"] = codeList(cards);
  next["card_count"] = static_cast<int64_t>(cards.size());

  return replaceRowLocked(kGoods, *good, share(std::move(next)), now(), "认领并编辑商品", share(scope->Detail()));
}

base::Status Store::DeleteCoinStoreItemForScope(std::string_view id_in, std::string_view self_in,
                                                std::string_view group_in) {
  DATASTORE_ENTRY();
  auto scope = scopedGood(id_in, self_in, group_in);
  if (!scope) return base::Fail(scope.error());
  WriterLock lock(this);
  auto good = goodInScope(committedLocked(), *scope);
  if (!good) return base::Fail(good.error());
  return eraseRowLocked(kGoods, *good, "删除商品", share(scope->Detail()));
}

// Appends new codes to the end of the stock, which keeps the order in which RedeemCoinStoreItem
// hands them out. A good with one group but no bot is claimed by the caller; a good without
// exactly one group is refused, as the call has no group to give it.
CardsAdded Store::AddCoinStoreCards(std::string_view id_in, std::string_view self_in,
                                    const std::vector<std::string>& codes) {
  DATASTORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  if (id.empty() || self_id.empty()) return {0, 0, base::Fail(invalid("商品和机器人 QQ 不能为空"))};

  WriterLock lock(this);
  auto good = findGood(committedLocked(), id);
  if (!good) return {0, 0, base::Fail(kNoGood, base::ErrorKind::NotFound)};
  const json& stored = internal::rowsOf(committedLocked(), kGoods)[*good].Values();
  const std::string owner = storeString(storeField(stored, "self_id"));
  if (!owner.empty() && owner != self_id) return {0, 0, base::Fail(invalid(kOtherBot))};
  if (!singleGroup(stored)) return {0, 0, base::Fail(invalid(kUnclaimed))};

  std::vector<std::string> list = storeStrings(storeField(stored, "cards"));
  const int64_t before = static_cast<int64_t>(list.size());
  // Starts with the stored codes and grows with each accepted one, so a repeat within the batch is
  // skipped too. With "A" stored, the batch " A ", "A", "", "B", "B " adds only "B": added 1,
  // total 2.
  std::set<std::string> known(list.begin(), list.end());
  for (const auto& code : codes) {
    std::string c = trimmed(code);
    if (c.empty() || !known.insert(c).second) continue;
    list.push_back(std::move(c));
  }
  const int64_t total = static_cast<int64_t>(list.size());
  const int64_t added = total - before;
  // Nothing new is an error, but the present total is still returned with it; the other failures
  // report a total of 0.
  if (added == 0) return {0, total, base::Fail(invalid("没有可添加的新卡密"))};

  json next = stored;
  next["self_id"] = self_id;
  next["cards"] = codeList(list);
  next["card_count"] = total;
  next.erase("scope_status");
  next.erase("scope_error");
  json detail{{"item_id", id},
              {"self_id", self_id},
              {"groups", codeList(storeStrings(storeField(stored, "groups")))},
              {"added", added},
              {"total", total}};

  auto saved = replaceRowLocked(kGoods, *good, share(std::move(next)), now(), "添加商品卡密", share(std::move(detail)));
  if (!saved) return {0, 0, base::Fail(saved.error())};
  return {added, total, base::Ok()};
}

// Sells one code for coins. The lock is held from the first check to the commit, so two buyers
// cannot get the same code or spend the same coins. The good, the ledger row, the order and the
// log entry are saved together or not at all.
base::Result<CoinStoreRedemption> Store::RedeemCoinStoreItem(std::string_view id_in, std::string_view self_in,
                                                             std::string_view group_in, std::string_view qq_in) {
  DATASTORE_ENTRY();
  const std::string id = trimmed(id_in);
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (id.empty() || self_id.empty() || group_id.empty() || qq.empty()) {
    return base::Fail(invalid("商品、机器人、群号和 QQ 不能为空"));
  }

  WriterLock lock(this);
  const State& current = committedLocked();
  auto good_at = findGood(current, id);
  if (!good_at) return base::Fail(kNoGood, base::ErrorKind::NotFound);
  const json& good = internal::rowsOf(current, kGoods)[*good_at].Values();
  const std::string owner = storeString(storeField(good, "self_id"));
  const std::optional<std::string> good_group = singleGroup(good);
  // Missing ownership is tested before the wrong bot or group, so an unclaimed good gets the
  // message that tells how to claim it.
  if (owner.empty() || !good_group) return base::Fail(invalid(kUnclaimed));
  if (owner != self_id) return base::Fail(invalid(kOtherBot));
  if (*good_group != group_id) return base::Fail(invalid(kOtherGroup));
  // A good without an enabled key is on sale; only a present value that reads as false takes it
  // off.
  if (good.contains("enabled") && !storeBool(storeField(good, "enabled"))) return base::Fail(invalid("商品已下架"));
  const StoreInteger price = storeInteger(storeField(good, "price"));
  // A price of zero or less would give codes away or pay the buyer. Requiring it to be positive
  // also keeps the negation of the price further down from overflowing.
  if (!price.valid || price.value <= 0) return base::Fail(invalid("商品金币价格无效"));
  std::vector<std::string> cards = storeStrings(storeField(good, "cards"));
  if (cards.empty()) return base::Fail("商品卡密库存不足", base::ErrorKind::Full);

  const internal::LedgerKind& ledger = internal::kCoinLedger;
  auto found =
      internal::coinLedgerMutationRowLocked(internal::rowsOf(current, ledger.collection), self_id, group_id, qq);
  if (!found) return base::Fail(found.error());
  if (found->balance < price.value) return base::Fail(invalid("金币余额不足"));
  auto balance = base::CheckedAdd(found->balance, -price.value);
  if (!balance) return base::Fail(invalid(ledger.out_of_range));

  // Both ids are drawn before anything changes.
  auto order_id = newIDLocked();
  if (!order_id) return base::Fail(order_id.error());
  std::string ledger_id;
  if (!found->index) {
    auto drawn = newIDLocked();
    if (!drawn) return base::Fail(drawn.error());
    ledger_id = std::move(*drawn);
  }

  // One reading of the clock serves the good, the ledger row, the order row and its created_at, so
  // all of them carry the same time.
  const base::SystemTime moment = now();
  // The front code is the oldest one, since AddCoinStoreCards appends at the back.
  const std::string code = cards.front();
  cards.erase(cards.begin());
  const int64_t left = static_cast<int64_t>(cards.size());
  json next_good = good;
  next_good["cards"] = codeList(cards);
  next_good["card_count"] = left;
  // The order copies name, price and code instead of pointing to the good, so it stays readable
  // after the good is edited or deleted.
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

  State next = committedLocked();
  datastore::Item& good_row = next.items[kGoods].Mut(*good_at);
  good_row.values = share(std::move(next_good));
  good_row.updated_at = moment;
  internal::putRow(next.items[ledger.collection], ledger.collection, found->index, std::move(ledger_id),
                   share(internal::ledgerValues(ledger, self_id, group_id, qq, *balance)), moment);
  datastore::Item order_row = internal::newRow(std::move(*order_id), kOrders, share(std::move(order)), moment);
  // Pushes a copy, because order_row is moved into the result afterwards.
  next.items[kOrders].push_back(order_row);
  appendLogLocked(next, "兑换金币商品", kGoods,
                  share(json{{"item_id", id}, {"group_id", group_id}, {"qq", qq}, {"price", price.value}}));
  // Must be built before next is moved into the commit: good_row is a reference into next. The
  // result is returned only once the commit has succeeded.
  CoinStoreRedemption result{good_row, std::move(order_row), *balance, left};
  if (auto st = commitLocked(std::move(next)); !st) return base::Fail(st.error());
  return result;
}

}  // namespace datastore
