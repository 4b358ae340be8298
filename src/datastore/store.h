// The data store: every group setting, collection and audit entry of the
// program lives in one JSON document held in memory by one Store. Every
// change is appended to a journal beside the data file before it is
// published; the whole document goes to the data file later, in the
// background (see Durability).
//
// Ownership and sharing. Rows handed out by Items, Item, UpsertItem and
// CurrentService, and entries handed out by Logs, share their `values` /
// `detail` JSON with the store through std::shared_ptr<const nlohmann::json>.
// Those values are immutable: no writer ever changes one in place, it builds
// a new value and swaps the pointer. A reader therefore keeps a consistent
// value for as long as it holds the pointer, even after later writes (saves
// also reuse the encoded text of a value by its identity, so a value must
// never change once it is in the document). Settings returns a deep copy the
// caller owns.
//
// Snapshots and locking. Every public method is thread-safe and takes what
// it needs itself. Readers take the last committed document: an immutable
// State behind a pointer that is swapped, never changed, so a read never
// waits for a write and always sees one whole committed document. Writers
// serialise on the writers' mutex (not reentrant) only while they build
// their change: each builds the next document from the newest accepted one
// (which may still wait for its append), queues it and lets the mutex go;
// the journal append and its fsync happen outside it, one writer leading
// the append of everything queued. A change is published once its append
// succeeded; a failed append fails every change queued on top of it. No
// writer holds a lock across the data file's write: that happens from a
// committed snapshot under ckpt_mu_ alone, on the background writer's thread
// or, for Checkpoint and Close, on the caller's. Functions passed to
// UpdateItems, UpdateItem, UpdateSettingsWith, DeleteItems, DeleteTaskItems,
// ReplaceItems and the checks of UpsertItem/UpdateItemsIf run under the writers' mutex
// and must not call the store (a debug build asserts on it; a release build
// could deadlock); RowKeys functions run under an index's lock, likewise
// (and likewise asserted).
//
// The locks, in the order they may be taken (a lock is only ever taken
// while holding locks above it):
//   write_mu_     writers building a change (head_, the menu rule)
//   commit_mu_    the queue of accepted changes, publishing a document
//   ckpt_mu_      one checkpoint at a time (encode cache, save buffer)
//   journal_mu_   the journal file and its marks (an appending writer holds
//                 it alone, after letting write_mu_ go)
//   snapshot_mu_  the committed pointer, held for a pointer copy only
//   wake_mu_      the background writer's wake-up state
//   report_mu_    whether the recovery report on disk waits to be shown;
//                 taken alone (LastRecovery), or by Open
//   Chunk::mu     a chunk of rows building its id and member lookup on the
//                 first search (datastore/shared_list.h); taken under any of the
//                 above, or none, and takes nothing itself
// An index's locks (datastore/row_index.h) are taken by readers holding none of
// the above but a snapshot, one after the other, never nested: RowIndexes'
// to find or make the index, then the RowIndex's to bring it up to date and
// search it (its RowKeys function runs under it). Open holds the first four
// while it builds the store, before anything else can reach it. clang checks
// the rest at compile time (-Wthread-safety, base/mutex.h): each member of
// the store, of an index and of a chunk names its lock (GUARDED_BY), each
// helper the locks it needs (REQUIRES), a PendingCommit's shared state is
// reached only through accessors that require commit_mu_, and commitLocked
// and the helpers that commit end the writer's hold of write_mu_ (RELEASE),
// so nothing guarded by it is touched after a commit. Not checked: the
// order itself, and the read of a chunk's built lookup without its lock
// (published once by an atomic flag, never changed after).
//
// Durability. A change is saved as one record appended to the journal
// beside the data file ("<path>.journal") and fsynced; writers arriving
// while an append is in flight go together in the next append (one fsync).
// The whole document reaches the data file later, from a committed snapshot,
// by a background writer (see StoreOptions), at Checkpoint and at Close;
// Open replays the records the data file (or its .bak) does not hold yet.
// The journal keeps the records since the .bak's checkpoint, so either file
// plus the journal gives every change back. A reader of the file by path
// sees the last checkpoint, and always finds the file (the .bak is made
// without taking the file's name away: a second name of the old file, or a
// copy of it where the filesystem makes no hard links).
//
// Recovery. Open applies every intact record of the journal that follows in
// sequence from the checkpoint the file holds, damaged bytes between records
// notwithstanding; a record that cannot be placed (one before it is missing
// or damaged) is kept aside, never applied out of order. A file the journal
// does not know is checked against the last checkpoint the journal proves
// written (a mark is appended before its write, so only the first mark after
// the header's own counts, or else the header). When the journal holds
// changes after it, the .bak replaces the file if the .bak and the journal
// match; otherwise the file is used and those changes are kept aside, and
// counted. When it holds none (an edit by hand after a clean stop) the file
// is taken as it is: no damage, the old journal emptied. A start that takes
// a file the journal does not name (that, or one whose journal is empty or
// kept aside) first makes the .bak a copy of it, so that the .bak and the
// new journal give every change back if the file is lost. Every damaged or
// replaced file is kept under the next free ".corrupt" name, and only once
// what it gave back is durable again (a new journal holds the records
// applied): a start cut short at any step loses nothing. Damage that is
// only a checkpoint mark the file (or the header) and the records around it
// prove, costs nothing: the journal is written back as it was, nothing set
// aside; and a file that the .bak with the journal rebuilds exactly stays
// in place. LastRecovery tells what was found, and whether it cost a
// change; a report with a loss is on disk ("<path>.recovery") before
// anything is set aside, so that a start cut short still has it shown.
//
// Failed saves. A change is published only once saved: when the save fails,
// the document stays exactly as it was before the call, the call returns
// the save's error, and Revision does not move. No reader ever sees a change
// that did not reach the journal.
//
// Numbers. Every number read from the file and every value that passes
// through cloneMap is held as a double; code that puts values into the
// document under the lock may still use integers. Non-finite numbers are
// refused with an error. Invalid UTF-8 in texts and keys is replaced by U+FFFD.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "datastore/shared_list.h"

namespace datastore {

namespace testing {
class StorePeer;
}  // namespace testing

namespace internal {
class EncodeCache;
class JournalFile;
class RowIndexes;
struct LedgerKind;
}  // namespace internal

// Immutable shared JSON value (an object wherever the store keeps maps).
using JsonPtr = std::shared_ptr<const nlohmann::json>;

// The zero time, "0001-01-01T00:00:00Z": what an absent time member reads
// as. It lies outside SystemTime's range, so the smallest SystemTime stands
// for it (it sorts before every real time).
inline constexpr base::SystemTime kZeroTime = base::SystemTime::min();

// One row of a collection. Members in file order.
struct Item {
  std::string id;      // 24 lower-case hex digits
  std::string module;  // the collection name under which it was created
  JsonPtr values;      // an object, shared with the store; null only in an empty row
  base::SystemTime created_at = kZeroTime;
  base::SystemTime updated_at = kZeroTime;

  // The values object (an empty object when values is null).
  const nlohmann::json& Values() const;
};

// What a chunk of rows caches for lookups: (hash, position in the chunk) of
// each row's id and of its member (the group_id and qq texts of its
// values), sorted by hash. Only the store reads it, but it stays here: it is
// part of every chunk of Rows, and callers that read Rows (CommittedRows)
// instantiate the chunk, so each of them must see this same definition.
template <>
struct ChunkLookup<Item> {
  std::vector<std::pair<uint64_t, uint32_t>> ids, members;
  // A small Bloom filter of each table's hashes, kept in the chunk itself: a
  // search passes most chunks without touching their tables.
  std::array<uint64_t, 8> id_bits{}, member_bits{};
};

// A collection's rows, in stored order.
using Rows = SharedList<Item>;

// One audit-log entry. Members in file order.
struct OperationLog {
  std::string id;  // empty when the random source failed
  std::string action;
  std::string module;
  JsonPtr detail;  // null or an object; left out of the file when null or empty
  base::SystemTime created_at = kZeroTime;
};

// The whole document (defined in datastore/store_state.h: only the store's own
// files and the start-up normalisation work on it).
struct State;

// A secondary index of one collection: the keys each row is filed under.
// Declared once, with static storage (the store tells indexes apart by
// address). keys must be pure (the same row always gives the same keys) and
// must not call the store; it runs under the index's own lock.
struct RowKeys {
  std::string_view collection;
  void (*keys)(const Item& row, std::vector<std::string>& out);
};

inline constexpr size_t kMaxLogs = 2000;
inline constexpr size_t kMaxTaskExecutions = 500;

// What the last Open found damaged, and whether that cost a change. A file
// changed by hand after a clean stop is no damage. A report without losses
// is the start's own; one with losses stays on disk, carried by every start
// (merged with what it finds) until one that opened has answered it from
// LastRecovery: the start after that one reports none.
struct RecoveryReport {
  bool found = false;                   // damage was found (cause says what), whether it cost anything or not
  bool losses = false;                  // a change was lost or set aside, or a file could not be read
  std::string cause;                    // the true cause, without paths
  uint64_t applied = 0;                 // journal records applied
  uint64_t kept_aside = 0;              // intact records that could not be placed
  std::vector<std::string> kept_files;  // file names (not paths) kept as .corrupt
};

struct RecoveryInfo {
  bool restored = false;                // Open put the .bak back in place
  base::SystemTime at = kZeroTime;      // when (kZeroTime otherwise)
};

struct StoreCounts {
  int64_t settings = 0;  // settings keys
  int64_t items = 0;     // rows over all collections
  int64_t logs = 0;      // audit entries
};

// The start-up normalisation run inside Open on the document (nothing else
// can reach it yet); answers whether it changed anything.
using NormalizeHook = std::function<bool(State& state)>;
// The `customized` rule for edits of default menu rows: given the stored
// row's values and the new values (a private copy), sets, clears or carries
// over `customized` in the new values. Must be pure and must not call the
// store.
using MenuCustomizedRule =
    std::function<void(const nlohmann::json& stored_values, nlohmann::json& new_values)>;
// UpdateItems: receives a private copy of one row's values and answers
// whether it changed them.
using ItemMutator = std::function<bool(nlohmann::json& values)>;
// DeleteItems / DeleteTaskItems: receives a copy of one row (values shared,
// read only) and answers whether the row goes.
using ItemMatcher = std::function<bool(const Item& row)>;
// UpdateItem / UpdateSettingsWith: receives the current value (read only)
// and answers the new value (an object, or null for an empty one),
// std::nullopt for "no change", or an error that abandons the update.
using ValueUpdate =
    std::function<base::Result<std::optional<nlohmann::json>>(const nlohmann::json& current)>;
// UpsertItem's optional check: runs under the writers' mutex just before the
// write, with a reader of the committed collections and the new values (a
// private copy it may still adjust), so a duplicate test and its write
// cannot be split by another writer; its error abandons the write and is
// returned as it is. Must not call the store.
using CommittedRows = std::function<const datastore::Rows&(std::string_view collection)>;
using UpsertCheck = std::function<base::Status(const CommittedRows& rows, nlohmann::json& values)>;
// UpdateItemsIf: the precondition of a batch edit (the committed rows, as
// for UpsertCheck); an error abandons it.
using ItemsCheck = std::function<base::Status(const CommittedRows& rows)>;
// ReplaceItems' outcome: the rows the collection holds afterwards and the
// audit entries (action, detail or null) that record the change, in order.
struct ItemsReplacement {
  std::vector<Item> rows;
  std::vector<std::pair<std::string, JsonPtr>> logs;
};
// New row ids from the store's source; valid only while the rewrite runs.
using RowIdSource = std::function<base::Result<std::string>()>;
// ReplaceItems: receives a copy of the committed rows in stored order, the
// store's time and an id source; answers the replacement, std::nullopt for
// "no change", or an error that abandons it. Must not call the store.
using ItemsRewrite = std::function<base::Result<std::optional<ItemsReplacement>>(
    const std::vector<Item>& rows, base::SystemTime now, const RowIdSource& new_id)>;
// Whether UpdateSettingsWith writes an audit entry ("更新配置").
enum class SettingsAudit { kLogged, kSilent };

// Hooks for tests alone: the program sets none of them.
struct StoreTestHooks {
  // Run before each change is committed (under the writers' mutex) and
  // before the first start writes the data file; not before the background
  // writer's writes. Its failure abandons that change, or the open.
  std::function<base::Status()> before_save;
  // Called after each step a start takes on disk while it recovers (and
  // once Open is done): a kill there leaves the files as they are then.
  std::function<void(std::string_view step)> after_recovery_step;
};

struct StoreOptions : StoreTestHooks {
  std::shared_ptr<const base::Clock> clock;  // default: the real clock
  base::LoggerPtr log;                       // default: discard
  // Empty: the document is taken as it is (reports no change).
  NormalizeHook normalize;
  // Empty: a new `response` marks the row customized, otherwise the stored
  // flag is carried over (the rule with no defaults known).
  MenuCustomizedRule menu_customized;
  // Source of row and entry ids; default base::NewRandomID. Tests inject
  // failures.
  std::function<base::Result<std::string>()> random_id;
  // When the background writer puts the whole document back in the data
  // file. A write costs the whole file, a change only its journal record, so
  // writes follow the changes, not the clock: a write is due at once when the
  // journal grew by checkpoint_share of the file's size since the last write
  // (of checkpoint_bytes for a smaller file, so a small file's journal stays
  // within a few MB and is not rewritten for every few changes); otherwise
  // once the oldest change not in the file is hold old, hold = checkpoint_age
  // * (file size / checkpoint_bytes)^2, at most checkpoint_age. Within that, a
  // small file (cheap to write) waits for checkpoint_quiet without a change,
  // or for checkpoint_age. A file of checkpoint_bytes or more under steady or
  // sparse changes is thus written about once per checkpoint_age and lags the
  // journal by that at most. An isolated change costs one write: the journal
  // keeps the records since the .bak's checkpoint until the next write, so
  // the .bak plus the journal give back what the file holds without writing
  // the same text a second time.
  //
  // A write that fails is tried again after checkpoint_retry, doubling after
  // each failure up to checkpoint_retry_max; the journal keeps every change
  // meanwhile and WriteHealth reports the failure until a write succeeds.
  std::chrono::milliseconds checkpoint_quiet{1000};
  std::chrono::milliseconds checkpoint_age{std::chrono::minutes(5)};
  uint64_t checkpoint_bytes = 8u << 20;
  double checkpoint_share = 0.25;
  std::chrono::milliseconds checkpoint_retry{1000};
  std::chrono::milliseconds checkpoint_retry_max{std::chrono::minutes(5)};
  // Replaces the data file with text (a whole-file write). Default:
  // base::ReplaceFileAtomic with the data file's names (the old file kept as
  // "<path>.bak"). Tests inject file-system failures here.
  std::function<base::Status(const std::filesystem::path& path, std::string_view text)> replace_file;
  // How long Open waits (on clock) for another process to let go of the
  // data file before it fails.
  std::chrono::milliseconds lock_wait{60000};
};

// How the data file's writes fare. The store is degraded in two ways, each
// until it ends:
// - the whole-file writes fail (failures > 0): changes still reach the
//   journal (nothing acknowledged is lost), but the data file lags until a
//   write succeeds;
// - the journal refuses changes (changes_refused): a change that could not
//   be appended (a full disk, a file-size limit) was refused with an error.
//   Every later change is still tried, and refused only when its own append
//   fails; the state lasts until a change is taken again or a background
//   whole write succeeds.
struct WriteHealth {
  bool ok = true;                         // neither of the two
  std::string error;                      // why the last write failed, without paths
  uint64_t failures = 0;                  // writes failed in a row
  base::SystemTime failing_since = kZeroTime;  // the first of them
  bool changes_refused = false;
  std::string refused_error;                   // why the last change was refused, without paths
  uint64_t refusals = 0;                       // appends refused in a row
  base::SystemTime refused_since = kZeroTime;  // the first of them
};

// Detail of Open's error when another process still held the data file, or
// its directory, at the end of lock_wait (find it with
// Error::As<DataFileInUse>()).
struct DataFileInUse : base::ErrorDetail {
  explicit DataFileInUse(std::string pid) : holder_pid(std::move(pid)) {}
  std::string holder_pid;  // empty when unknown
  // The data file the holder keeps, in the same directory; empty when
  // unknown (its lock file removed).
  std::string held_file;
  // True when that is another file of the directory: one program per
  // directory, so this one waits all the same.
  bool other_file = false;
  // True when what is known held is the directory: the holder keeps another
  // file of it (other_file), or one nobody can name (held_file empty).
  bool directory = false;
};

// ---- ledgers: coin store, coin and points ledgers, runtime mutes ----

// The result of a goods purchase. The rows share their values with the store
// and are read only for the caller.
struct CoinStoreRedemption {
  datastore::Item Item;   // the good after the purchase
  datastore::Item Order;  // the new "coin-store-orders" row
  int64_t Balance = 0;    // the buyer's coins after the purchase
  int64_t CardsLeft = 0;  // card codes left on the good
};

// One mute the bot keeps track of ("runtime-mutes").
struct RuntimeMute {
  std::string SelfID;
  std::string GroupID;
  std::string QQ;
  std::string OperatorQQ;
  std::string Source;
  base::SystemTime MutedAt = kZeroTime;
  base::SystemTime ExpiresAt = kZeroTime;
  int64_t DurationSec = 0;
};

// A balance change. On a refusal or an error, balance is the balance the
// member still holds (0 when the ledger could not be read).
struct BalanceChange {
  int64_t balance = 0;
  bool applied = false;
  base::Status status;
};

// A points transfer: both balances after the call (the old ones on failure).
struct PointsTransfer {
  int64_t sender_balance = 0;
  int64_t receiver_balance = 0;
  base::Status status;
};

// Card codes added to a good and the good's code count after the call.
struct CardsAdded {
  int64_t added = 0;
  int64_t total = 0;
  base::Status status;
};

// ---- economy: sign-in, mantou, group-wide coin changes ----

// Upper bound of a mantou balance.
inline constexpr int64_t kMaxMantou = 1'000'000'000;

// One daily sign-in: the day test on sign_key, the coin credit, the day
// written under sign_key and the member's check-in row for date.
struct SignInRequest {
  std::string self_id;
  std::string group_id;
  std::string qq;
  std::string sign_key;   // the member's sign-in settings key
  std::string date;       // local date, YYYY-MM-DD
  int64_t award = 0;      // coins credited (at least 1)
  std::string nickname;   // of the check-in row
  std::string card;
  std::string signed_at;  // RFC 3339, whole seconds
};
struct SignInResult {
  bool already_signed = false;  // date was already under sign_key: nothing written
  int64_t coins = 0;            // the member's coins after the call
  base::Status status;          // a refused credit or a failed save: nothing written
};

// One mantou reward: given once per (bot, group, type, member, unique), at
// most daily_limit per type, group and day when daily_limit is above 0.
struct MantouRewardRequest {
  std::string self_id;
  std::string group_id;
  std::string reward_type;  // "join", "invite" or "sign"
  std::string qq;
  std::string unique;
  int64_t amount = 0;
  int64_t daily_limit = 0;
  std::string today;       // local date prefix of created_at of today's rewards
  std::string created_at;  // RFC 3339, whole seconds
};
struct MantouAward {
  bool awarded = false;  // false: given before, limit reached, bound refused or error
  int64_t balance = 0;   // the member's mantou after the call
  base::Status status;
};

// Coins out, mantou in, or nothing.
struct MantouExchange {
  enum Refusal { kNone, kCoins, kMantou };
  bool applied = false;
  Refusal refusal = kNone;  // kCoins: too few coins; kMantou: the mantou bound
  int64_t coins = 0;        // balances after the call
  int64_t mantou = 0;
  base::Status status;
};

// A coin change of many members of one group in one save.
struct GroupCoinChange {
  int64_t changed = 0;  // members whose coins changed
  base::Status status;
};

// ---- end of ledgers ----

class Store {
 public:
  // Opens (or, at first start, creates) the data file at path; recovers from
  // "<path>.bak" when the file is missing or does not parse, and replays the
  // journal (see Recovery above). What a start replayed or normalised is in
  // the journal: the background writer brings the file up to it once the
  // start is quiet (checkpoint_quiet, without the hold of a large file), so
  // the start never waits for a whole write (only a first start writes the
  // file it creates). First locks the data file's directory and
  // "<path>.lock" for the store's life (the lock file alone where the file
  // system cannot lock a directory), waiting up to StoreOptions::lock_wait
  // for another process that holds either, and fails without them. The
  // error texts are the system's own
  // ("读取群管数据: ...", ...).
  static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path,
                                                   StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The cleaned data file path. Immutable; no lock.
  const std::filesystem::path& Path() const { return path_; }

  // A clean stop: ends the background writer and writes the data file once
  // when it lags, so the file holds every committed change (the journal
  // keeps only the records that bring the .bak up to it). On failure the
  // journal still holds every change and the next start replays them; the
  // caller reports it (the store logs nothing: no retry follows a stop).
  // Later changes still reach the journal. Idempotent: a second call with no
  // change since writes nothing and answers what the first did. The
  // destructor calls it, and logs a failure only of a write of its own.
  base::Status Close() EXCLUDES(ckpt_mu_);

  // Whether the whole-file writes and the journal's appends succeed.
  // Thread-safe.
  WriteHealth FileWriteHealth() const EXCLUDES(wake_mu_);

  // Whether Open restored the file from .bak, and when.
  RecoveryInfo RecoveryStatus() const;
  // What the last Open recovered from damage, and a loss an earlier start
  // found that no run has shown yet. Answering counts as showing it: the
  // report on disk goes (the first call), and the next start reports none
  // unless it finds damage itself. Thread-safe.
  RecoveryReport LastRecovery() const EXCLUDES(wake_mu_, report_mu_);
  // Tests only: what LastRecovery answers from now on.
  void SetLastRecoveryForTesting(RecoveryReport report) EXCLUDES(wake_mu_);

  // Replaces the rule used by UpsertItem for default menu rows. Taken with
  // the writers' mutex.
  void SetMenuCustomizedRule(MenuCustomizedRule rule) EXCLUDES(write_mu_);

  // ---- settings ----
  // Deep copy of the document under key (an empty object when absent).
  nlohmann::json Settings(std::string_view key) const;
  // The committed document under key itself (null when absent): immutable
  // and shared, no copy. A new pointer means a new document, so a reader
  // may keep what it derived from it while it holds the same pointer. A
  // document held in chunks is built anew on every call (a new pointer each
  // time, so such a cache never hits): one patched by PatchRuntimeSettings,
  // and any document with an object member of 512 or more entries, as every
  // update and every load holds it.
  JsonPtr SettingsDoc(std::string_view key) const;
  // Replaces the document under the trimmed key with a deep copy of values
  // (an object or null) and logs "更新配置". "module 不能为空".
  base::Status UpdateSettings(std::string_view module, const nlohmann::json& values) EXCLUDES(write_mu_);
  // Same without an audit entry. "key 不能为空".
  base::Status UpdateRuntimeSettings(std::string_view key, const nlohmann::json& values) EXCLUDES(write_mu_);
  // UpdateRuntimeSettings for a document that grows with use: changes some
  // entries of its object member `member` (removed's erased, then put's set;
  // an absent document or a member that is not an object starts empty) and
  // sets the top-level members of fields besides (an object or null; never
  // member). Costs, and journals, what it changes, not the document. No
  // audit entry. "key 不能为空".
  base::Status PatchRuntimeSettings(std::string_view key, std::string_view member, const nlohmann::json& put,
                                    const std::vector<std::string>& removed, const nlohmann::json& fields)
      EXCLUDES(write_mu_);
  // The atomic read-modify-write of one settings document: update runs under
  // the writers' mutex on the document under the trimmed key as committed
  // (an empty object when absent), so no other change can come between its
  // read and its write. A new value is copied and checked like
  // UpdateSettings' values, saved once (with the audit entry "更新配置"
  // unless audit is kSilent) and published only when saved. Returns the
  // document after the call: the new one, or the current one when update
  // answered "no change" (nothing saved). update's error is returned as it
  // is. "key 不能为空".
  base::Result<nlohmann::json> UpdateSettingsWith(std::string_view key, const ValueUpdate& update,
                                                  SettingsAudit audit = SettingsAudit::kLogged) EXCLUDES(write_mu_);
  // Deletes every key beginning with the trimmed prefix; returns the count
  // (0: nothing saved). "prefix 不能为空".
  base::Result<int> DeleteSettings(std::string_view prefix) EXCLUDES(write_mu_);
  // Deletes exactly the trimmed key; returns 1 or 0 (0: nothing saved).
  // "key 不能为空".
  base::Result<int> DeleteSettingsExact(std::string_view key) EXCLUDES(write_mu_);
  // Moves the legacy document to the scoped key unless one is there already
  // (that one wins); the legacy key goes either way. False when there was no
  // legacy key. "旧配置键和账号配置键无效".
  base::Result<bool> ClaimLegacyRuntimeSettings(std::string_view legacy_key, std::string_view scoped_key)
      EXCLUDES(write_mu_);

  // ---- collections ----
  // Copies of the rows (values shared): "menu-management" by integer `sort`
  // (rows with one first, ascending) then created_at ascending; every other
  // collection newest created_at first. Stable.
  std::vector<datastore::Item> Items(std::string_view collection) const;
  // The same, with the collection's stamp (see Stamp) of the snapshot read.
  std::vector<datastore::Item> Items(std::string_view collection, uint64_t* stamp) const;
  // The rows the index files under key, in Items order. The index follows
  // the committed collection chunk by chunk, so a read costs what it finds
  // plus, after a change of the collection, what the change touched.
  std::vector<datastore::Item> ItemsByKey(const RowKeys& index, std::string_view key) const;
  // Whether the index files any row under key (no copy).
  bool AnyByKey(const RowKeys& index, std::string_view key) const;
  // Builds now what the first look-ups would build: the id and member
  // lookups of every collection's rows and the given indexes. For a
  // background thread after a start, so that the first events on a large
  // file do not wait for them.
  void PrepareLookups(const std::vector<const RowKeys*>& indexes) const;
  // The committed collection's stamp: it changes with every change of the
  // collection and only then, so whatever a reader derived from Items stays
  // right while the stamp stays (0: no such collection).
  uint64_t Stamp(std::string_view collection) const;
  // The first row with exactly this id.
  std::optional<datastore::Item> Item(std::string_view collection, std::string_view id) const;
  // Empty id: appends a new row ("新增记录"). Otherwise replaces the values of
  // the row with that id ("编辑记录"; "记录不存在" when there is none),
  // carrying over `source` and `source_key`, applying the menu `customized`
  // rule and the goods rules of "points-store". "module 不能为空".
  base::Result<datastore::Item> UpsertItem(std::string_view collection, std::string_view id,
                                           const nlohmann::json& values, const UpsertCheck& check = {})
      EXCLUDES(write_mu_);
  // The atomic read-modify-write of one row: update runs under the writers'
  // mutex on the values of the first row with exactly this id as committed,
  // so no other change can come between its read and its write. New values
  // are copied and checked like UpsertItem's and replace the row's values
  // as they are (nothing carried over), with a new updated_at and the audit
  // entry "编辑记录"; saved once and published only when saved. Returns the
  // row after the call (the stored row when update answered "no change":
  // nothing saved). update's error is returned as it is. "module 不能为空",
  // "记录不存在".
  base::Result<datastore::Item> UpdateItem(std::string_view collection, std::string_view id, const ValueUpdate& update)
      EXCLUDES(write_mu_);
  // Removes the first row with exactly this id ("删除记录"). "记录不存在".
  base::Status DeleteItem(std::string_view collection, std::string_view id) EXCLUDES(write_mu_);
  // Calls mutate on a copy of every row's values; the rows it answers true
  // for take the copy and a new updated_at ("批量更新记录"). Returns the
  // count (0: nothing saved). "module 和 mutate 不能为空".
  base::Result<int> UpdateItems(std::string_view collection, const ItemMutator& mutate) EXCLUDES(write_mu_);
  // UpdateItems behind a precondition: check runs first, under the same
  // writers' mutex, on the committed document, so no change can come between
  // the check and the edit; its error is returned as it is and nothing is
  // written. check and mutate must not call the store.
  base::Result<int> UpdateItemsIf(std::string_view collection, const ItemsCheck& check, const ItemMutator& mutate)
      EXCLUDES(write_mu_);
  // Removes the rows match answers true for ("批量删除记录"); returns the
  // count (0: nothing saved). "module 和 match 不能为空".
  base::Result<int> DeleteItems(std::string_view collection, const ItemMatcher& match) EXCLUDES(write_mu_);
  // Rewrites a whole collection in one save: rewrite runs under the writers'
  // mutex on the committed rows, so no change can come between its read and
  // its write; its rows are installed as they are and its audit entries
  // appended, published only when saved. Nothing is saved on "no change";
  // rewrite's error is returned as it is. "module 和 rewrite 不能为空".
  base::Status ReplaceItems(std::string_view collection, const ItemsRewrite& rewrite) EXCLUDES(write_mu_);

  // ---- audit log ----
  // The newest entries, newest first; a limit outside 1..500 means 100.
  std::vector<OperationLog> Logs(int limit) const;
  // Appends an entry with a deep copy of detail (null: none) and saves.
  base::Status AppendOperationLog(std::string_view action, std::string_view module, const nlohmann::json& detail)
      EXCLUDES(write_mu_);
  StoreCounts Counts() const;
  // Successful saves since Open (Open's own included).
  uint64_t Revision() const;

  // ---- framework services ("services") ----
  // The first row whose `current` is the boolean true.
  std::optional<datastore::Item> CurrentService() const;
  // Makes the row current (every other row not current), status "连接中",
  // empty last_error; logs "切换框架服务". "服务不存在".
  base::Status SetCurrentService(std::string_view id) EXCLUDES(write_mu_);
  // Sets status and last_error of the row (no audit entry). "服务不存在".
  base::Status UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view last_error)
      EXCLUDES(write_mu_);

  // ---- task rows ("scheduled", "interval", "task-executions") ----
  // Appends one run record (the newest 500 are kept); no audit entry.
  base::Status RecordTaskExecution(const nlohmann::json& values) EXCLUDES(write_mu_);
  // Removes the rows of "scheduled" and "interval" that match answers true
  // for ("清理定时任务"); returns the count (0: nothing saved).
  // "match 不能为空".
  base::Result<int> DeleteTaskItems(const ItemMatcher& match) EXCLUDES(write_mu_);
  // Removes the task with this id when it belongs to the bot and group (a
  // blank self_id or empty groups on the row admit any). Every refusal:
  // "当前账号和群没有该任务".
  base::Status DeleteTaskItemForScope(std::string_view id, std::string_view self_id, std::string_view group_id)
      EXCLUDES(write_mu_);

  // ---- ledgers (coin store, coin and points ledgers, runtime mutes) ----
  // Every operation below trims its texts, checks them before the lock,
  // holds the write lock to its end and, when its save fails, leaves the
  // document exactly as it was. Balances and mute ends are exact: a result
  // beyond +-(2^53-1) is refused with an error, never wrapped.

  // Adds delta coins to the member's balance of this bot and group (an empty
  // bot is the legacy, unscoped ledger). A debit beyond the balance is
  // refused whole: applied false, no error, nothing written.
  BalanceChange ChangeCoinsFor(std::string_view self_id, std::string_view group_id, std::string_view qq, int64_t delta)
      EXCLUDES(write_mu_);
  // Claims the good for the bot and group and applies the edits' "name",
  // "price", "enabled" and "description" (other keys are ignored).
  base::Result<datastore::Item> UpdateCoinStoreItemForScope(std::string_view id, std::string_view self_id,
                                                            std::string_view group_id, const nlohmann::json& edits)
      EXCLUDES(write_mu_);
  // Deletes a good of the bot and group (or an unclaimed one).
  base::Status DeleteCoinStoreItemForScope(std::string_view id, std::string_view self_id, std::string_view group_id)
      EXCLUDES(write_mu_);
  // Appends the new, non-blank codes to the good's codes (oldest first).
  CardsAdded AddCoinStoreCards(std::string_view id, std::string_view self_id, const std::vector<std::string>& codes)
      EXCLUDES(write_mu_);
  // Sells the good: takes the price, hands out the oldest code, writes the
  // order; all of it or nothing.
  base::Result<CoinStoreRedemption> RedeemCoinStoreItem(std::string_view id, std::string_view self_id,
                                                        std::string_view group_id, std::string_view qq)
      EXCLUDES(write_mu_);
  // Points: as ChangeCoinsFor, on "points-ledger".
  BalanceChange ChangePointsFor(std::string_view self_id, std::string_view group_id, std::string_view qq, int64_t delta)
      EXCLUDES(write_mu_);
  // Moves amount points between two members of one bot and group in one save.
  PointsTransfer TransferPointsFor(std::string_view self_id, std::string_view group_id, std::string_view from_qq,
                                   std::string_view to_qq, int64_t amount) EXCLUDES(write_mu_);
  // Records a mute (seconds > 0; a zero start means now) or forgets it
  // (seconds <= 0). No audit entry.
  base::Status SetRuntimeMute(std::string_view self_id, std::string_view group_id, std::string_view qq,
                              std::string_view operator_qq, std::string_view source, int64_t seconds,
                              base::SystemTime start) EXCLUDES(write_mu_);
  // Drops expired and damaged mutes of every bot and group, then returns the
  // active mutes of this bot and group, earliest expiry first (then QQ). A
  // failed save of the pruning is logged; the list is still returned.
  base::Result<std::vector<RuntimeMute>> RuntimeMutes(std::string_view self_id, std::string_view group_id,
                                                      base::SystemTime now) EXCLUDES(write_mu_);
  // ---- end of ledgers ----

  // ---- economy (sign-in, mantou, group-wide coins) ----
  // Same rules as the ledgers above: texts trimmed, one write lock, one
  // save, nothing changed when the save fails.

  // The whole sign-in in one save; see SignInRequest.
  SignInResult SignIn(const SignInRequest& request) EXCLUDES(write_mu_);
  // Adds delta to the member's "mantou-ledger" balance; the new balance must
  // stay within 0..kMaxMantou (else applied false, no error, nothing
  // written); delta 0 changes nothing. A legacy row is taken over. Audit
  // entry "新增记录" or "编辑记录" {id} as an upsert of the row writes.
  BalanceChange ChangeMantouFor(std::string_view self_id, std::string_view group_id, std::string_view qq, int64_t delta)
      EXCLUDES(write_mu_);
  // The existence test, the daily count, the credit and the "mantou-rewards"
  // row in one save.
  MantouAward AwardMantou(const MantouRewardRequest& request) EXCLUDES(write_mu_);
  // Debits price coins and credits gain mantou in one save.
  MantouExchange ExchangeCoinsForMantou(std::string_view self_id, std::string_view group_id, std::string_view qq,
                                        int64_t price, int64_t gain) EXCLUDES(write_mu_);
  // Adds delta coins to every distinct non-blank member of qqs; members who
  // would go negative, leave the exact range or whose rows are damaged are
  // skipped. One save and one audit entry "批量变更金币" {self_id,
  // group_id, delta, count}; nothing saved when nobody changed.
  GroupCoinChange ChangeCoinsForMembers(std::string_view self_id, std::string_view group_id,
                                        const std::vector<std::string>& qqs, int64_t delta) EXCLUDES(write_mu_);
  // ---- end of economy ----

 private:
  // A document as saved, with the number of saves it took to reach it
  // (defined in datastore/store_state.h).
  struct Committed;
  struct PendingCommit;
  class WriterLock;
  // Tests reach Checkpoint through it (datastore/testing_store.h).
  friend class testing::StorePeer;

  // Writes the last committed document to the data file now (when it lags),
  // waiting for a background write in flight first. With settle, also
  // empties the journal: the file is written a second time so that its .bak
  // holds the document too. For tests: the program leaves the file to the
  // background writer and Close.
  base::Status Checkpoint(bool settle = true) EXCLUDES(ckpt_mu_);

  Store(std::filesystem::path path, StoreOptions options);

  // The last committed document; readers hold it as long as they need it.
  std::shared_ptr<const Committed> snapshot() const EXCLUDES(snapshot_mu_);

  // Names ending in Locked require the caller to hold write_mu_ (through a
  // WriterLock), Held ones the lock their comment names.

  // The newest accepted document, for a writer building the next one from it.
  const State& committedLocked() const REQUIRES(write_mu_);
  // Appends next's change to the journal and, only when that succeeded,
  // publishes it as the committed document with the next revision. On
  // failure nothing changes. Lets write_mu_ go for good, on every path: once
  // the change is queued (or refused by before_save) the caller holds it no
  // more (its WriterLock does nothing then) and touches no guarded member.
  base::Status commitLocked(State next) RELEASE(write_mu_);
  // Ends the caller's WriterLock early: unlocks write_mu_ now.
  void releaseWriterLocked() RELEASE(write_mu_);
  // Waits until entry is appended, leading the append of the queue when no
  // other writer does; answers entry's status.
  base::Status runCommitQueue(PendingCommit& entry) EXCLUDES(write_mu_, commit_mu_, journal_mu_);
  // Appends frames to the journal (a header first into an empty one) and
  // records durable as the last appended document.
  base::Status appendJournal(std::string_view frames, std::shared_ptr<const Committed> durable) EXCLUDES(journal_mu_);
  base::Status appendJournalHeld(std::string_view frames, std::shared_ptr<const Committed> durable)
      REQUIRES(journal_mu_);
  // What a checkpoint does: bring the file up to date; or that, then settle
  // (write it again so the .bak holds it too, and empty the journal). Its
  // error is the file's write failing: a journal cut that fails once the
  // file is written is logged as what it is, and a kUpdate still succeeds
  // (the next write cuts the journal).
  enum class CheckpointKind { kUpdate, kSettle };
  base::Status checkpointHeld(CheckpointKind kind) REQUIRES(ckpt_mu_) EXCLUDES(journal_mu_);
  // Cuts the records both the data file and its .bak hold from the journal.
  base::Status cutJournalHeld() REQUIRES(journal_mu_);
  // The background writer's loop.
  void checkpointLoop(const base::ContextPtr& ctx) EXCLUDES(wake_mu_, ckpt_mu_);
  // A whole-file write failed (err) or succeeded: the health, the retry's
  // pause and the log line. A stop's write (retry false) schedules no retry
  // and logs nothing: Close's caller reports it.
  void noteWriteFailed(const base::Error& err, bool retry = true) REQUIRES(wake_mu_);
  void noteWriteOk() REQUIRES(wake_mu_);
  // A journal append failed (err) or succeeded: whether changes are refused.
  void noteAppend(const base::Status& appended) REQUIRES(wake_mu_);
  // Close; wrote tells whether it tried a write of its own (not only
  // answered the last Close).
  base::Status closeStore(bool& wrote) EXCLUDES(ckpt_mu_);
  // The whole-file write (options_.replace_file).
  base::Status replaceFile(std::string_view text);
  // Recovery of Open (datastore/store_recovery.cpp): replays the journal onto
  // state, the document read from file_text (from the file itself when
  // file_primary), or onto the .bak's when the journal does not know the file
  // but knows the .bak (file_text then becomes the .bak's); keeps whatever is
  // damaged aside once what it gave back is durable; leaves the journal ready
  // for appends and its marks set. Adds what it found to report; answers the
  // revision of the document recovered.
  base::Result<uint64_t> recoverJournal(std::string& file_text, bool file_primary, State& state, RecoveryReport& report)
      REQUIRES(journal_mu_);
  // The test hook after each step of a recovering start.
  void recoveryStep(std::string_view step);
  // The report kept on disk (see LastRecovery), "<path>.recovery".
  std::filesystem::path reportPath() const;
  // Open, first: a report there that no run has shown is carried (carried_),
  // one that cannot be read counts as a loss.
  void loadReport();
  // Writes now's findings on top of the carried report (opened: this start
  // has finished opening). A failure is logged; the start goes on.
  void persistReport(const RecoveryReport& now, bool opened);
  // LastRecovery answered: the report on disk, shown now, goes.
  void reportShown() const EXCLUDES(report_mu_);
  // Makes "<path>.bak" a copy of file_text (fsynced, with its directory)
  // unless it holds that already: a start that takes a file the journal does
  // not name builds the new journal on it, and the .bak must match. A
  // failure is logged; the start goes on.
  void backupOrLog(std::string_view file_text);
  // Encodes state and replaces the data file atomically.
  base::Status saveHeld(const State& state) REQUIRES(ckpt_mu_);
  // ChangeCoinsFor and ChangePointsFor on the ledger of kind.
  BalanceChange changeBalance(const internal::LedgerKind& kind, std::string_view self_id, std::string_view group_id,
                              std::string_view qq, int64_t delta) EXCLUDES(write_mu_);
  // Makes c the document readers see.
  void publishLocked(std::shared_ptr<const Committed> c) REQUIRES(commit_mu_) EXCLUDES(snapshot_mu_);
  // Gives the row at index of the committed collection new values and
  // updated_at moment, appends the audit entry action with detail (none when
  // action is empty) and commits; answers the row as committed.
  base::Result<datastore::Item> replaceRowLocked(const std::string& collection, size_t index, JsonPtr values,
                                                 base::SystemTime moment, std::string_view action, JsonPtr detail)
      RELEASE(write_mu_);
  // Removes the row at index of the committed collection, appends the audit
  // entry action with detail and commits.
  base::Status eraseRowLocked(const std::string& collection, size_t index, std::string_view action, JsonPtr detail)
      RELEASE(write_mu_);
  // Appends an audit entry to state (detail not copied; null for none) and
  // cuts the log to the newest kMaxLogs.
  void appendLogLocked(State& state, std::string_view action, std::string_view module, JsonPtr detail)
      REQUIRES(write_mu_);
  // A new row / entry id from the injected source.
  base::Result<std::string> newIDLocked() REQUIRES(write_mu_);
  base::SystemTime now() const;

  const std::filesystem::path path_;  // immutable after construction
  // Revision() counts from here: the journal's sequence number at Open (less
  // one when Open changed the document), so it reads 0 or 1 after Open.
  uint64_t revision_origin_ = 0;  // set by Open, then immutable
  bool recovered_from_backup_ = false;  // set by Open, then immutable
  base::SystemTime recovered_at_ = kZeroTime;
  // Immutable once constructed (the menu rule lives in menu_customized_).
  StoreOptions options_;

  // The writers' mutex: serialises writers building changes. Writers hold
  // it through a WriterLock, which commitLocked ends early (see there).
  base::Mutex write_mu_;
  std::shared_ptr<const Committed> head_ GUARDED_BY(write_mu_);  // newest accepted document
  MenuCustomizedRule menu_customized_ GUARDED_BY(write_mu_);
  WriterLock* writer_ GUARDED_BY(write_mu_) = nullptr;  // the lock that holds write_mu_

  // Lock order: write_mu_ before commit_mu_ before ckpt_mu_ before
  // journal_mu_ before snapshot_mu_; wake_mu_ last. An appending writer
  // holds journal_mu_ alone.
  // Also guards each queued PendingCommit's state (through its accessors).
  base::Mutex commit_mu_;
  std::vector<PendingCommit*> queue_ GUARDED_BY(commit_mu_);  // accepted changes waiting for an append
  bool leading_ GUARDED_BY(commit_mu_) = false;               // a writer is appending a batch
  // Written under commit_mu_ (publishLocked) and snapshot_mu_; readers copy
  // it under snapshot_mu_ (held for a pointer copy only).
  std::shared_ptr<const Committed> committed_ GUARDED_BY(snapshot_mu_);
  mutable base::Mutex snapshot_mu_;
  // Replaced documents some reader may still hold: the writer lets them go
  // once it holds the last reference, so a reader never pays for freeing a
  // whole document.
  std::vector<std::shared_ptr<const Committed>> retired_ GUARDED_BY(commit_mu_);

  base::Mutex journal_mu_;
  std::unique_ptr<internal::JournalFile> journal_ GUARDED_BY(journal_mu_);
  std::shared_ptr<const Committed> durable_ GUARDED_BY(journal_mu_);  // the last document appended
  uint64_t header_len_ GUARDED_BY(journal_mu_) = 0;  // bytes of the journal's header frame (0: empty journal)
  // The checkpoint the records follow (the one "<path>.bak" holds once a
  // checkpoint replaced the file) and the one the data file holds; offsets
  // count record bytes after the header. Checkpoints change them holding
  // ckpt_mu_ as well.
  uint64_t base_seq_ GUARDED_BY(journal_mu_) = 0, ckpt_seq_ GUARDED_BY(journal_mu_) = 0;
  std::string base_hash_ GUARDED_BY(journal_mu_), ckpt_hash_ GUARDED_BY(journal_mu_);
  uint64_t base_offset_ GUARDED_BY(journal_mu_) = 0, ckpt_offset_ GUARDED_BY(journal_mu_) = 0;
  // The last checkpoint mark appended (a retry of the same write appends none).
  uint64_t marked_seq_ GUARDED_BY(journal_mu_) = 0;
  std::string marked_hash_ GUARDED_BY(journal_mu_);

  base::Mutex ckpt_mu_;  // serialises checkpoints
  // Encoded text of unchanged rows and settings documents, reused by saves.
  std::unique_ptr<internal::EncodeCache> encode_cache_ GUARDED_BY(ckpt_mu_);
  // The secondary indexes readers asked for; their own locks.
  std::unique_ptr<internal::RowIndexes> indexes_;
  std::string save_buffer_ GUARDED_BY(ckpt_mu_);  // the last encoding; its capacity is reused
  // The last Close: the document it wrote (or tried to) and its outcome.
  bool closed_ GUARDED_BY(ckpt_mu_) = false;
  uint64_t closed_revision_ GUARDED_BY(ckpt_mu_) = 0;
  base::Status close_status_ GUARDED_BY(ckpt_mu_);
  // Hold the data file for the store's life (-1: none): "<file>.lock" and
  // the data file's directory (see lockDataFile in store.cpp).
  int lock_fd_ = -1;
  int dir_lock_fd_ = -1;

  // Wakes the background writer.
  mutable base::Mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool dirty_ GUARDED_BY(wake_mu_) = false;
  bool start_lag_ GUARDED_BY(wake_mu_) = false;  // the file lags what Open replayed or normalised
  std::chrono::steady_clock::time_point first_change_ GUARDED_BY(wake_mu_), last_change_ GUARDED_BY(wake_mu_);
  uint64_t dirty_bytes_ GUARDED_BY(wake_mu_) = 0;  // journal bytes appended since the file's write or the start
  // The failed writes in a row, and when the next may start.
  WriteHealth health_ GUARDED_BY(wake_mu_);
  RecoveryReport recovery_ GUARDED_BY(wake_mu_);  // set by Open
  // Set by Open, then immutable: the report on disk of an earlier start that
  // no run has shown (found false: none), and whether that start opened.
  RecoveryReport carried_;
  bool carried_opened_ = false;
  // Whether the report on disk waits for LastRecovery to show it; the
  // removal's failure is logged once. Taken last, alone.
  mutable base::Mutex report_mu_;
  mutable bool report_unshown_ GUARDED_BY(report_mu_) = false;
  mutable bool report_warned_ GUARDED_BY(report_mu_) = false;
  std::chrono::steady_clock::duration retry_pause_ GUARDED_BY(wake_mu_){};
  std::chrono::steady_clock::time_point retry_at_ GUARDED_BY(wake_mu_);
  // The background writer waits for a change or for its next write (due; none
  // when it waits for a change alone). For tests (StorePeer).
  bool writer_parked_ GUARDED_BY(wake_mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> writer_due_ GUARDED_BY(wake_mu_);
  std::atomic<uint64_t> file_bytes_{0};  // size of the document the data file holds
  base::ContextPtr ckpt_ctx_;
  base::CancelFunc ckpt_stop_;
  std::jthread checkpointer_;  // last member: joined first
};

// Deep copy of a map of free JSON values: numbers become doubles, invalid
// UTF-8 becomes U+FFFD. Null gives an empty object. Fails for a value that
// is not an object or null, and for a non-finite number. Pure.
base::Result<nlohmann::json> cloneMap(const nlohmann::json& values);

}  // namespace datastore
