// Opening the data file (with recovery from the previous generation), the
// atomic save, and the routines every store operation shares.
#include <cmath>

#include "base/file.h"
#include "base/owned_files.h"
#include "base/random.h"
#include "base/text.h"
#include "suite/store_internal.h"

namespace suite {

using internal::json;

namespace internal {
// Opens the data file, holds the committed state in memory and writes a newly committed state to
// disk before readers can see it. Open parses the file or its backup, or starts from defaults,
// lets the optional normalize hook adjust the result and publishes it. commitLocked gives a state
// the next revision, saves it and passes it to publishLocked; readers pick it up through snapshot
// without taking write_mu_. The other functions copy JSON values and build rows and log entries.
constinit thread_local int t_callback_depth = 0;
}  // namespace internal

namespace {

namespace fs = std::filesystem;

// Go's filepath.Clean: "." for nothing, no trailing separator.
fs::path cleanPath(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.empty()) return ".";
  // lexically_normal keeps a trailing slash: "data/x/../" becomes "data/" and is then cut to
  // "data", while "/" alone stays.
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Deep copy of a free value; false on a non-finite number.
bool copyValue(const json& in, json& out) {
  switch (in.type()) {
    case json::value_t::number_integer:
      // Integers become doubles, so 3 is held as 3.0 and magnitudes above 2^53 may be rounded.
      out = static_cast<double>(in.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out = static_cast<double>(in.get<uint64_t>());
      return true;
    case json::value_t::number_float: {
      double d = in.get<double>();
      // JSON text cannot express NaN or infinity; one such number anywhere makes the whole copy
      // fail.
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    case json::value_t::string: {
      const auto& s = in.get_ref<const std::string&>();
      out = base::IsValidUTF8(s) ? s : base::SanitizeUTF8(s);
      return true;
    }
    case json::value_t::array: {
      out = json::array();
      auto& arr = out.get_ref<json::array_t&>();
      arr.reserve(in.size());
      for (const auto& e : in) {
        // A null slot is appended first and filled in place, so a finished child need not be
        // moved.
        arr.emplace_back();
        if (!copyValue(e, arr.back())) return false;
      }
      return true;
    }
    case json::value_t::object: {
      out = json::object();
      auto& obj = out.get_ref<json::object_t&>();
      for (const auto& [k, e] : in.items()) {
        // Two keys that sanitize to the same text share one slot, and the one visited later wins.
        json& slot = base::IsValidUTF8(k) ? obj[k] : obj[base::SanitizeUTF8(k)];
        if (!copyValue(e, slot)) return false;
      }
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      out = nullptr;
      return true;
    default:
      out = in;  // null, boolean
      return true;
  }
}

}  // namespace

// ---- shared routines ----

const json& Item::Values() const { return values ? *values : *internal::emptyObject(); }

// Null gives an empty object, so a caller may pass no values; any other non-object fails. The
// result shares nothing with the input, so later changes to the caller's JSON cannot reach it.
base::Result<json> cloneMap(const json& values) {
  if (values.is_null()) return json::object();
  if (!values.is_object()) return base::Fail("值必须是 JSON 对象", base::ErrorKind::InvalidArgument);
  json out;
  if (!copyValue(values, out)) return base::Fail(internal::kNonFiniteMessage, base::ErrorKind::InvalidArgument);
  return out;
}

namespace internal {

Item newRow(std::string id, std::string_view module, JsonPtr values, base::SystemTime moment) {
  Item row;
  row.id = std::move(id);
  row.module = std::string(module);
  row.values = std::move(values);
  row.created_at = moment;
  row.updated_at = moment;
  return row;
}

// With an index, which must be below rows.size(), the row keeps its id, module and created_at, and
// new_id goes unused. Without one, a row is appended with both times set to moment.
void putRow(std::vector<Item>& rows, std::string_view module, std::optional<size_t> index, std::string new_id,
            JsonPtr values, base::SystemTime moment) {
  if (index) {
    rows[*index].values = std::move(values);
    rows[*index].updated_at = moment;
    return;
  }
  rows.push_back(newRow(std::move(new_id), module, std::move(values), moment));
}

const std::vector<Item>& rowsOf(const State& state, std::string_view collection) {
  // A static empty list lets a missing collection be returned by reference too. A reference to a
  // real collection is good only while state lives and keeps that entry.
  static const std::vector<Item> kNoRows;
  auto it = state.items.find(std::string(collection));
  return it == state.items.end() ? kNoRows : it->second;
}

std::optional<size_t> rowIndex(const std::vector<Item>& rows, std::string_view id) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace internal

// ---- the store ----

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)), encode_cache_(std::make_unique<internal::EncodeCache>()) {
  // Defaults are filled in here so that later code can use the clock, the logger and the id source
  // without null checks.
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.log) options_.log = base::DiscardLogger();
  if (!options_.random_id) options_.random_id = base::NewRandomID;
}

Store::~Store() = default;

base::SystemTime Store::now() const { return options_.clock->Now(); }

base::Result<std::string> Store::newIDLocked() { return options_.random_id(); }

base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path, StoreOptions options) {
  std::shared_ptr<Store> store(new Store(cleanPath(path), std::move(options)));
  const fs::path& file = store->path_;
  // Nobody else can reach the store yet; the lock is for the Locked helpers.
  std::lock_guard lock(store->write_mu_);

  // The document the last successful parse gave. A .bak read in place of a
  // damaged file starts from version 0 (what an empty document holds), one
  // read in place of a missing file from the defaults.
  State parsed;
  // Set as soon as text reaches the parser, even if decoding then fails; this is how parse_backup
  // tells a damaged file from a missing one.
  bool file_present = false;
  auto parseFile = [&](std::string_view text) -> base::Status {
    file_present = true;
    State s;
    if (auto st = internal::decodeState(text, s); !st) return st;
    // Moved only after decoding succeeded, so a half-decoded state never reaches parsed.
    parsed = std::move(s);
    return base::Ok();
  };
  base::RecoveryOptions read = base::SuiteDataFile().read;
  read.move_unusable_aside = false;  // a damaged file stays where the operator left it
  read.texts.log_both_unusable = "群管数据和备份都无法解析";
  read.parse_backup = [&](std::string_view text) -> base::Status {
    State s;
    if (file_present) s.version = 0;
    if (auto st = internal::decodeState(text, s); !st) return st;
    parsed = std::move(s);
    return base::Ok();
  };
  read.both_unusable = [](const base::Error& file_error, const base::Error& backup_error) {
    return base::Error("解析群管数据失败且备份也已损坏: 当前=" + file_error.message() + "，备份=" +
                           backup_error.message(),
                       base::ErrorKind::Corrupt);
  };
  auto recovered = base::ReadWithRecovery(file, parseFile, read, store->options_.log.get());
  if (!recovered) return base::Fail(recovered.error());

  if (recovered->source == base::RecoverySource::Missing) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (auto st = base::EnsureDir(dir); !st) return base::FailWrap("创建群管数据目录", st.error());
    State fresh;
    if (store->options_.normalize) store->options_.normalize(fresh);
    // The defaults are written at once, so the file exists when Open returns. That is why the
    // result of normalize is not looked at above.
    if (auto st = store->commitLocked(std::move(fresh)); !st) return base::Fail(st.error());
    return store;
  }
  if (recovered->source == base::RecoverySource::Backup) {
    store->recovered_from_backup_ = true;
    store->recovered_at_ = store->now();
  }
  // True from normalize means the state must be saved, so it is committed and starts at revision
  // 1.
  if (store->options_.normalize && store->options_.normalize(parsed)) {
    if (auto st = store->commitLocked(std::move(parsed)); !st) return base::Fail(st.error());
    return store;
  }
  // Nothing needs writing, so the state is published as read with revision 0; the first commit
  // then gives 1.
  store->publishLocked(std::make_shared<const Committed>(Committed{std::move(parsed), 0}));
  return store;
}

std::shared_ptr<const Store::Committed> Store::snapshot() const {
  // The lock covers just the pointer copy. The document is const and stays alive for as long as
  // the caller holds the result, even after a newer one is published.
  std::lock_guard lock(snapshot_mu_);
  return committed_;
}

base::Status Store::commitLocked(State next) {
  auto c = std::make_shared<const Committed>(Committed{std::move(next), committed_ ? committed_->revision + 1 : 1});
  // Saving comes before publishing: on failure readers keep the old document and the revision is
  // not used up.
  if (auto st = saveLocked(c->state); !st) return st;
  publishLocked(std::move(c));
  return base::Ok();
}

void Store::publishLocked(std::shared_ptr<const Committed> c) {
  {
    // Swapping keeps the locked part to a pointer exchange; list upkeep and freeing old documents
    // happen after the lock is released.
    std::lock_guard lock(snapshot_mu_);
    c.swap(committed_);
  }
  // c now holds the replaced document. A reader holding one of these drops
  // its reference but never the last: that stays here until it is alone.
  if (c) retired_.push_back(std::move(c));
  // A count of 1 means retired_ is the sole holder. The document has left committed_, so no new
  // reader can pick it up and it can be freed here, on the writer's side.
  std::erase_if(retired_, [](const std::shared_ptr<const Committed>& old) { return old.use_count() == 1; });
}

base::Status Store::saveLocked(const State& state) {
  if (options_.before_save) {
    internal::CallbackScope scope;
    // An error from the hook ends the save before anything is encoded or written.
    if (auto st = options_.before_save(); !st) return st;
  }
  // The cache and the buffer are members reused from save to save, so two saves must not overlap.
  if (auto st = internal::encodeState(state, encode_cache_.get(), save_buffer_); !st) return st;
  auto st = base::ReplaceFileAtomic(path_, save_buffer_, base::SuiteDataFile().save);
  if (st) return st;
  // Callers answer group members with the error: the paths stay in the log.
  options_.log->Error("保存群管数据失败", {{"path", path_.string()}, {"error", st.error()}});
  return base::Fail(base::PathlessFileError("数据保存失败", st.error()));
}

void Store::appendLogLocked(State& state, std::string_view action, std::string_view module, JsonPtr detail) {
  OperationLog entry;
  // If no id can be made, the entry is still kept with an empty id, so the operation it records
  // does not fail over it.
  if (auto id = newIDLocked()) entry.id = std::move(*id);
  entry.action = internal::clean(action);
  entry.module = internal::clean(module);
  entry.detail = std::move(detail);
  entry.created_at = now();
  state.logs.push_back(std::move(entry));
  state.logs_null = false;
  // The oldest entries are at the front; with one entry too many, exactly the first is dropped.
  if (state.logs.size() > kMaxLogs) {
    state.logs.erase(state.logs.begin(),
                     state.logs.begin() + static_cast<std::ptrdiff_t>(state.logs.size() - kMaxLogs));
  }
}

RecoveryInfo Store::RecoveryStatus() const {
  SUITE_STORE_ENTRY();
  return {recovered_from_backup_, recovered_at_};
}

// With an empty rule, UpsertItem falls back to fallbackCustomizedRule.
void Store::SetMenuCustomizedRule(MenuCustomizedRule rule) {
  SUITE_STORE_ENTRY();
  std::lock_guard lock(write_mu_);
  options_.menu_customized = std::move(rule);
}

uint64_t Store::Revision() const {
  SUITE_STORE_ENTRY();
  return snapshot()->revision;
}

StoreCounts Store::Counts() const {
  SUITE_STORE_ENTRY();
  // One snapshot serves all three counts, so a commit in between cannot mix two revisions.
  const auto snap = snapshot();
  const State& state = snap->state;
  StoreCounts c;
  c.settings = static_cast<int64_t>(state.settings.size());
  for (const auto& [name, rows] : state.items) c.items += static_cast<int64_t>(rows.size());
  c.logs = static_cast<int64_t>(state.logs.size());
  return c;
}

}  // namespace suite
