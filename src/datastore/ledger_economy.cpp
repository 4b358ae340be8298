// The economy's compound operations: a sign-in, the mantou ledger and its
// rewards, the coin-for-mantou exchange and coin changes of a whole group.
// Each one reads, checks and writes under one write lock and one save, so a
// race or a failed save can neither create nor lose a balance.
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "datastore/ledger_internal.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;
using internal::share;
using internal::trimmed;

namespace {

// Field of the settings document that SignIn stores under the caller's sign key; it holds the date
// of the last sign-in made with that key.
constexpr const char* kSettingsDate = "date";
constexpr const char* kCheckins = "checkin-records";
constexpr const char* kRewards = "mantou-rewards";

// locateRow recognises this ledger by the address of this object, so pass it by reference; a copy
// would be looked up by the general ledger rules instead.
const internal::LedgerKind kMantouLedger{"mantou-ledger",
                                         "mantou",
                                         "馒头账本数据无效",
                                         "检测到重复或混合范围的馒头账本，已安全停止，请先清理账本",
                                         "馒头数额超出可保存的范围",
                                         "变更馒头"};

base::Error invalid(const char* message) { return base::Error(message, base::ErrorKind::InvalidArgument); }

// The member's mantou row the way the readers pick it: in newest-first order
// the first row of the bot, else the oldest unscoped row. Other bots' rows
// and further unscoped rows are left alone, so an old ledger with leftovers
// still takes the row the member sees.
base::Result<internal::LedgerRow> locateMantouRow(const Rows& rows, std::string_view self_id,
                                                  std::string_view group_id, std::string_view qq) {
  // The member's rows keep their stored order, so sorting them alone gives
  // the order they have among all rows.
  std::vector<size_t> order = internal::memberRows(rows, group_id, qq);
  // Stability matters for rows created at the same moment: they keep their stored order. Rows 0,
  // 1, 2 created at times 5, 9, 9 are visited as 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].created_at > rows[b].created_at; });
  internal::LedgerRow out;
  for (size_t i : order) {
    const json& v = rows[i].Values();
    // Both fields are compared on the stored values themselves, so the pick doesn't rest on how
    // memberRows narrowed the rows.
    if (storeString(storeField(v, "group_id")) != group_id || storeString(storeField(v, "qq")) != qq) continue;
    const std::string owner = storeString(storeField(v, "self_id"));
    // The bot's own row beats an unscoped one seen earlier, so the legacy pick is dropped.
    // Stopping here keeps an older row of the same bot from replacing the newest.
    if (owner == self_id) {
      out.exact = i;
      out.legacy.reset();
      break;
    }
    // Each later unscoped row overwrites the one before, and the walk runs from new to old, so the
    // oldest is left at the end.
    if (owner.empty()) out.legacy = i;
  }
  // Only the chosen row's balance is parsed. If it isn't a valid integer the lookup fails as
  // corrupt, so no change is built on a guessed balance; bad values in the rows passed over don't
  // matter.
  if (auto i = out.index()) {
    const StoreInteger balance = storeInteger(storeField(rows[*i].Values(), kMantouLedger.field));
    if (!balance.valid) return base::Fail(kMantouLedger.invalid, base::ErrorKind::Corrupt);
    out.balance = balance.value;
  }
  return out;
}

// Mantou rows follow the lenient pick above, while other kinds go through the shared lookup. The
// comparison is by address, not by collection name.
base::Result<internal::LedgerRow> locateRow(const internal::LedgerKind& kind, const Rows& rows,
                                            std::string_view self_id, std::string_view group_id,
                                            std::string_view qq) {
  if (&kind == &kMantouLedger) return locateMantouRow(rows, self_id, group_id, qq);
  return internal::locateLedgerRow(kind, rows, self_id, group_id, qq);
}

using NewID = std::function<base::Result<std::string>()>;
using AuditSink = std::function<void(std::string_view action, std::string_view module, json detail)>;

// A balance step on one ledger kind inside a document under construction.
struct Step {
  // When applied is false, before and after both hold the balance that was found, so callers can
  // report it without a second lookup.
  bool applied = false;
  int64_t before = 0;
  int64_t after = 0;
};

// Applies delta to the member's row of kind in next; refuses (applied false)
// a result outside [0, upper]. The row's upsert audit entry goes to audit
// when upsert_audit is set, else the ledger's change entry.
base::Result<Step> applyStep(State& next, const internal::LedgerKind& kind, const std::string& self_id,
                             const std::string& group_id, const std::string& qq, int64_t delta, int64_t upper,
                             bool upsert_audit, base::SystemTime moment, const NewID& new_id,
                             const AuditSink& audit) {
  auto found = locateRow(kind, internal::rowsOf(next, kind.collection), self_id, group_id, qq);
  if (!found) return base::Fail(found.error());
  // Starts out as a refusal that carries the held balance; the early returns below hand it back
  // unchanged.
  Step step{false, found->balance, found->balance};
  const internal::BalanceStep sum = internal::addToBalance(found->balance, delta);
  if (sum.kind == internal::BalanceStep::kBelowZero) return step;
  // For a ledger with its own cap below kMaxExactInteger, a sum past the exact range is just
  // another result over the cap, so it is refused like one. Without such a cap it is an error with
  // the ledger's own message.
  if (sum.kind == internal::BalanceStep::kOutOfRange) {
    if (upper < internal::kMaxExactInteger) return step;
    return base::Fail(invalid(kind.out_of_range));
  }
  // The cap itself is allowed: with upper 100 and 90 held, a delta of 10 is applied and a delta of
  // 11 is refused.
  if (sum.value > upper) return step;
  std::string id;
  // A new id is drawn only when the member has no row. An existing row's id is read for the audit
  // entry alone.
  const std::optional<size_t> index = found->index();
  if (!index) {
    auto made = new_id();
    if (!made) return base::Fail(made.error());
    id = *made;
  } else {
    id = internal::rowsOf(next, kind.collection)[*index].id;
  }
  // The values carry the caller's self_id even when the row picked was an unscoped one. An
  // existing row is addressed by index with an empty id; a new row has no index and brings its id.
  internal::putRow(next.items[kind.collection], kind.collection, index, index ? std::string() : id,
                   share(internal::ledgerValues(kind, self_id, group_id, qq, sum.value)), moment);
  if (upsert_audit) {
    audit(index ? "编辑记录" : "新增记录", kind.collection, json{{"id", id}});
  } else {
    audit(kind.change_action, kind.collection,
          json{{"self_id", self_id}, {"group_id", group_id}, {"qq", qq}, {"delta", delta}, {"balance", sum.value}});
  }
  step.applied = true;
  step.after = sum.value;
  return step;
}

// The first row (newest first, as Items lists them) of the member's check-in
// on date.
std::optional<size_t> checkinIndex(const Rows& rows, const std::string& self_id, const std::string& group_id,
                                   const std::string& qq, const std::string& date) {
  // Walks the member's rows from the last stored to the first and stops at the first full match,
  // so among several check-ins for one date the latest stored is taken.
  const std::vector<size_t> own = internal::memberRows(rows, group_id, qq);
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const size_t i = *it;
    const json& v = rows[i].Values();
    if (storeString(storeField(v, "self_id")) == self_id && storeString(storeField(v, "group_id")) == group_id &&
        storeString(storeField(v, "qq")) == qq && storeString(storeField(v, "date")) == date) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

// The date kept under the sign key is what stops a second award; the check-in row is only a
// record. Coins, date and record are all built in one copy of the state and become visible with a
// single commit.
SignInResult Store::SignIn(const SignInRequest& in) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(in.self_id);
  const std::string group_id = trimmed(in.group_id);
  const std::string qq = trimmed(in.qq);
  const std::string key = trimmed(in.sign_key);
  const std::string date = trimmed(in.date);
  if (group_id.empty() || qq.empty()) return {false, 0, base::Fail(invalid("群号和 QQ 不能为空"))};
  if (key.empty() || date.empty()) return {false, 0, base::Fail(invalid("签到键和日期不能为空"))};
  if (in.award < 1) return {false, 0, base::Fail(invalid("签到奖励必须大于 0"))};

  WriterLock lock(this);
  const State& current = committedLocked();
  // Only an equal date counts as already signed; any other date, even an earlier one, goes on to
  // an award. This comes before the ledger lookup, so a repeat is answered without needing a
  // readable balance and reports 0 as its balance.
  if (auto it = current.settings.find(key);
      it != current.settings.end() && it->second && storeString(storeField(*it->second.Doc(), kSettingsDate)) == date) {
    return {true, 0, base::Ok()};
  }
  // Read from the committed state to have a balance to report if a later step fails. applyStep
  // finds the row again in the copy.
  auto coins = internal::locateLedgerRow(internal::kCoinLedger, internal::rowsOf(current, "coin-ledger"), self_id,
                                         group_id, qq);
  if (!coins) return {false, 0, base::Fail(coins.error())};

  // All changes go into this copy. An early return before the commit simply drops it, which is how
  // a half-finished sign-in leaves no trace.
  State next = current;
  const base::SystemTime moment = now();
  NewID new_id = [this]() REQUIRES(write_mu_) { return newIDLocked(); };
  // Writes into next by reference, so audit entries are saved or dropped together with the change
  // they describe. It must not be called once next has been moved into the commit.
  AuditSink audit = [&](std::string_view action, std::string_view module, json detail)
                        REQUIRES(write_mu_) { appendLogLocked(next, action, module, share(std::move(detail))); };
  auto step = applyStep(next, internal::kCoinLedger, self_id, group_id, qq, in.award, internal::kMaxExactInteger,
                        false, moment, new_id, audit);
  if (!step) return {false, coins->balance, base::Fail(step.error())};
  // A sign-in has no refused outcome of its own, so a step that wasn't applied is turned into an
  // error here.
  if (!step->applied) return {false, coins->balance, base::Fail(invalid("金币数额超出可保存的范围"))};

  // Replaces the previous date, so only the latest one is remembered for each key.
  next.settings[key] = share(json{{kSettingsDate, date}});

  json row{{"self_id", self_id},   {"group_id", group_id}, {"qq", qq},
           {"nickname", in.nickname}, {"card", in.card},     {"date", date},
           {"award", in.award},    {"signed_at", in.signed_at}};
  // The row holds caller-supplied text such as the nickname, and cloneMap can reject it. That
  // happens before the commit, so the coins already added to next are dropped too.
  auto row_values = cloneMap(row);
  if (!row_values) return {false, coins->balance, base::Fail(row_values.error())};
  // A record for this member and date can already exist, for instance when the same day was signed
  // under another key. It is then edited in place instead of gaining a twin.
  const std::optional<size_t> index = checkinIndex(internal::rowsOf(next, kCheckins), self_id, group_id, qq, date);
  std::string id;
  if (index) {
    id = internal::rowsOf(next, kCheckins)[*index].id;
  } else {
    auto made = newIDLocked();
    if (!made) return {false, coins->balance, base::Fail(made.error())};
    id = *made;
  }
  internal::putRow(next.items[kCheckins], kCheckins, index, index ? std::string() : id, share(std::move(*row_values)),
                   moment);
  audit(index ? "编辑记录" : "新增记录", kCheckins, json{{"id", id}});

  // If the save fails, the caller gets the balance from before the award, since nothing in next
  // took effect.
  if (auto st = commitLocked(std::move(next)); !st) return {false, coins->balance, base::Fail(st.error())};
  return {false, step->after, base::Ok()};
}

BalanceChange Store::ChangeMantouFor(std::string_view self_in, std::string_view group_in, std::string_view qq_in,
                                     int64_t delta) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (group_id.empty() || qq.empty()) return {0, false, base::Fail(invalid("群号和 QQ 不能为空"))};

  WriterLock lock(this);
  // A zero delta works as a balance query: it neither copies the state nor commits, and reports
  // applied as false with an Ok status.
  if (delta == 0) {
    auto held = locateMantouRow(internal::rowsOf(committedLocked(), kMantouLedger.collection), self_id, group_id, qq);
    if (!held) return {0, false, base::Fail(held.error())};
    return {held->balance, false, base::Ok()};
  }
  State next = committedLocked();
  AuditSink audit = [&](std::string_view action, std::string_view module, json detail)
                        REQUIRES(write_mu_) { appendLogLocked(next, action, module, share(std::move(detail))); };
  auto step = applyStep(
      next, kMantouLedger, self_id, group_id, qq, delta, kMaxMantou, true, now(),
      [this]() REQUIRES(write_mu_) { return newIDLocked(); }, audit);
  if (!step) return {0, false, base::Fail(step.error())};
  // A result below zero or above kMaxMantou is a normal refusal: the status stays Ok and the held
  // balance is returned, so callers must look at the applied flag as well.
  if (!step->applied) return {step->before, false, base::Ok()};
  if (auto st = commitLocked(std::move(next)); !st) return {step->before, false, base::Fail(st.error())};
  return {step->after, true, base::Ok()};
}

// Grants a reward at most once per member, type and unique value within a bot and group, and up to
// a daily limit. The reward rows serve as the memory for both checks, so they are written in the
// same commit as the balance.
MantouAward Store::AwardMantou(const MantouRewardRequest& in) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(in.self_id);
  const std::string group_id = trimmed(in.group_id);
  const std::string type = trimmed(in.reward_type);
  const std::string qq = trimmed(in.qq);
  const std::string unique = trimmed(in.unique);
  const std::string today = trimmed(in.today);
  if (group_id.empty() || qq.empty()) return {false, 0, base::Fail(invalid("群号和 QQ 不能为空"))};
  if (type.empty() || today.empty()) return {false, 0, base::Fail(invalid("奖励类型和日期不能为空"))};

  WriterLock lock(this);
  const State& current = committedLocked();
  // Looked up before any reason to decline is checked, because those returns report the current
  // balance.
  auto held = locateMantouRow(internal::rowsOf(current, kMantouLedger.collection), self_id, group_id, qq);
  if (!held) return {false, 0, base::Fail(held.error())};
  if (in.amount <= 0) return {false, held->balance, base::Ok()};

  int64_t today_count = 0;
  for (const datastore::Item& row : internal::rowsOf(current, kRewards)) {
    const json& v = row.Values();
    // The member isn't part of this filter, so the daily count covers the whole group. With a
    // limit of 3, three rewards of a type to different members use up the day for everyone.
    if (storeString(storeField(v, "self_id")) != self_id || storeString(storeField(v, "group_id")) != group_id ||
        storeString(storeField(v, "reward_type")) != type) {
      continue;
    }
    // No date is compared here, so a unique value blocks the same member for good, not just for
    // today.
    if (storeString(storeField(v, "qq")) == qq && storeString(storeField(v, "unique")) == unique) {
      return {false, held->balance, base::Ok()};
    }
    // A prefix match on text: today "2024-05-01" matches a created_at of "2024-05-01 08:30". The
    // caller must therefore pass both in the same date format, since in.created_at is stored as
    // given.
    if (storeString(storeField(v, "created_at")).starts_with(today)) ++today_count;
  }
  // A limit of zero or less means no limit. Otherwise the award that would make the count exceed
  // it is declined: with a limit of 3 the third passes and the fourth doesn't.
  if (in.daily_limit > 0 && today_count >= in.daily_limit) return {false, held->balance, base::Ok()};

  State next = current;
  const base::SystemTime moment = now();
  AuditSink audit = [&](std::string_view action, std::string_view module, json detail)
                        REQUIRES(write_mu_) { appendLogLocked(next, action, module, share(std::move(detail))); };
  auto step = applyStep(
      next, kMantouLedger, self_id, group_id, qq, in.amount, kMaxMantou, true, moment,
      [this]() REQUIRES(write_mu_) { return newIDLocked(); }, audit);
  if (!step) return {false, held->balance, base::Fail(step.error())};
  if (!step->applied) return {false, held->balance, base::Ok()};

  // The balance has already changed in next at this point; failing here drops it, so no award is
  // left without its reward row.
  auto id = newIDLocked();
  if (!id) return {false, held->balance, base::Fail(id.error())};
  json reward{{"self_id", self_id}, {"group_id", group_id},   {"reward_type", type},       {"qq", qq},
              {"unique", unique},   {"amount", in.amount},    {"created_at", in.created_at}};
  next.items[kRewards].push_back(internal::newRow(*id, kRewards, share(std::move(reward)), moment));
  audit("新增记录", kRewards, json{{"id", *id}});
  if (auto st = commitLocked(std::move(next)); !st) return {false, held->balance, base::Fail(st.error())};
  return {true, step->after, base::Ok()};
}

// Takes the coins first and adds the mantou second, both in the same uncommitted copy. Either side
// can refuse, and then neither balance moves.
MantouExchange Store::ExchangeCoinsForMantou(std::string_view self_in, std::string_view group_in,
                                             std::string_view qq_in, int64_t price, int64_t gain) {
  DATASTORE_ENTRY();
  MantouExchange out;
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  const std::string qq = trimmed(qq_in);
  if (group_id.empty() || qq.empty()) {
    out.status = base::Fail(invalid("群号和 QQ 不能为空"));
    return out;
  }
  if (price < 1 || gain < 1) {
    out.status = base::Fail(invalid("兑换数量必须大于 0"));
    return out;
  }

  WriterLock lock(this);
  State next = committedLocked();
  AuditSink audit = [&](std::string_view action, std::string_view module, json detail)
                        REQUIRES(write_mu_) { appendLogLocked(next, action, module, share(std::move(detail))); };
  const base::SystemTime moment = now();
  NewID new_id = [this]() REQUIRES(write_mu_) { return newIDLocked(); };
  // price is at least 1 here, so negating it can't overflow. With 25 coins and a price of 10 the
  // step leaves 15; with 9 coins it is refused.
  auto coins = applyStep(next, internal::kCoinLedger, self_id, group_id, qq, -price, internal::kMaxExactInteger,
                         false, moment, new_id, audit);
  if (!coins) {
    out.status = base::Fail(coins.error());
    return out;
  }
  // Holds the balance before the exchange until the commit succeeds, so every refusal or failure
  // after this reports what the member still has.
  out.coins = coins->before;
  // Leaves before the mantou ledger is looked at, so out.mantou isn't filled in for this refusal.
  if (!coins->applied) {
    out.refusal = MantouExchange::kCoins;
    return out;
  }
  auto mantou = applyStep(next, kMantouLedger, self_id, group_id, qq, gain, kMaxMantou, true, moment, new_id, audit);
  if (!mantou) {
    out.status = base::Fail(mantou.error());
    return out;
  }
  out.mantou = mantou->before;
  // The coins are already deducted in next, but returning without a commit throws that deduction
  // away.
  if (!mantou->applied) {
    out.refusal = MantouExchange::kMantou;
    return out;
  }
  if (auto st = commitLocked(std::move(next)); !st) {
    out.status = base::Fail(st.error());
    return out;
  }
  out.applied = true;
  out.coins = coins->after;
  out.mantou = mantou->after;
  return out;
}

// Members are handled one by one and those that can't take the change are skipped, so the returned
// count may be lower than the list. What did change is still saved in one commit.
GroupCoinChange Store::ChangeCoinsForMembers(std::string_view self_in, std::string_view group_in,
                                             const std::vector<std::string>& qqs, int64_t delta) {
  DATASTORE_ENTRY();
  const std::string self_id = trimmed(self_in);
  const std::string group_id = trimmed(group_in);
  if (group_id.empty()) return {0, base::Fail(invalid("群号和 QQ 不能为空"))};
  std::vector<std::string> members;
  std::set<std::string> seen;
  // Trims, drops blanks and keeps the first of each repeat, so " 1", "1", "2" becomes 1, 2. A
  // member listed twice is changed once.
  for (const auto& q : qqs) {
    std::string t = trimmed(q);
    if (!t.empty() && seen.insert(t).second) members.push_back(std::move(t));
  }
  if (members.empty() || delta == 0) return {0, base::Ok()};

  WriterLock lock(this);
  const std::string collection = internal::kCoinLedger.collection;
  State next = committedLocked();
  Rows& rows = next.items[collection];
  // The group's rows by member, so each member is located among its own rows.
  std::unordered_map<std::string, std::vector<size_t>> by_member;
  // Positions are collected once, before any change. This relies on putRow leaving existing rows
  // where they are, and on each member coming up once, since rows added below aren't entered in
  // the map.
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& v = rows[i].Values();
    if (storeString(storeField(v, "group_id")) != group_id) continue;
    by_member[storeString(storeField(v, "qq"))].push_back(i);
  }
  const base::SystemTime moment = now();
  int64_t changed = 0;
  std::vector<datastore::Item> own;
  for (const std::string& qq : members) {
    own.clear();
    const auto it = by_member.find(qq);
    if (it != by_member.end()) {
      for (size_t i : it->second) own.push_back(rows[i]);
    }
    auto found = internal::locateLedgerRow(internal::kCoinLedger, Rows(own), self_id, group_id, qq);
    // An unusable ledger for one member skips that member and doesn't stop the rest.
    if (!found) continue;
    const internal::BalanceStep sum = internal::addToBalance(found->balance, delta);
    // The delta is never cut down to fit: with 3 coins held and a delta of -5, the member is
    // skipped and keeps 3.
    if (sum.kind != internal::BalanceStep::kOk) continue;
    JsonPtr values = share(internal::ledgerValues(internal::kCoinLedger, self_id, group_id, qq, sum.value));
    // The index found counts within own, so it is mapped back to the full list: for a member with
    // rows at 4 and 9, local 1 means row 9. An index exists only if own had rows, so the iterator
    // is valid here.
    if (auto local = found->index()) {
      internal::putRow(rows, collection, it->second[*local], "", std::move(values), moment);
    } else {
      auto id = newIDLocked();
      // Unlike a skipped member, a missing id ends the whole batch, and changes made for earlier
      // members are dropped with next.
      if (!id) return {0, base::Fail(id.error())};
      internal::putRow(rows, collection, std::nullopt, std::move(*id), std::move(values), moment);
    }
    ++changed;
  }
  // With everyone skipped there is nothing to save, so neither a log entry nor a commit is made.
  if (changed == 0) return {0, base::Ok()};
  // One entry covers the batch, and its count is the members changed, not those asked for.
  appendLogLocked(next, "批量变更金币", collection,
                  share(json{{"self_id", self_id}, {"group_id", group_id}, {"delta", delta}, {"count", changed}}));
  if (auto st = commitLocked(std::move(next)); !st) return {0, base::Fail(st.error())};
  return {changed, base::Ok()};
}

}  // namespace datastore
