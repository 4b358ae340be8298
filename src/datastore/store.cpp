// Opening the data file (with recovery from the previous generation), the
// atomic save, and the routines every store operation shares.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/file.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/random.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/timer_queue.h"
#include "datastore/data_file.h"
#include "datastore/journal.h"
#include "datastore/recovery_report.h"
#include "datastore/row_index.h"
#include "datastore/store_internal.h"
#include "datastore/store_state.h"
#include "datastore/values.h"

namespace datastore {

using internal::json;

namespace internal {
constinit thread_local int t_callback_depth = 0;
}  // namespace internal

namespace {

namespace fs = std::filesystem;

// The pid a holder of the lock wrote into it ("" when none could be read).
std::string lockHolder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string pid(buf, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "";
  return pid;
}

// The pid of a process holding a flock on the file open as fd, from
// /proc/locks ("" when none is found): the name of the holder when its lock
// file no longer says it.
std::string flockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
  // "->" after the number.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, pid, id;
    if (!(in >> number >> kind >> mode >> access >> pid >> id) || kind != "FLOCK") continue;
    if (id == file && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
  }
  return "";
}

// Tries a flock without waiting: true when taken, false when another open
// file holds it.
base::Result<bool> tryLock(int fd, const fs::path& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return base::Fail(base::SystemError("flock", path.string(), errno));
  }
}

constexpr std::string_view kLockSuffix = ".lock";

// Who keeps the data directory: the pid holding its flock and the data file
// it keeps there, whose "<file>.lock" in the directory that pid holds too
// (lock files of programs that have ended stay behind, unheld). Either may
// be empty: /proc/locks unreadable, or the holder's lock file removed.
DataFileInUse dirHolder(int dir_fd, const fs::path& dir) {
  DataFileInUse held(flockHolder(dir_fd));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kLockSuffix.size() || !name.ends_with(kLockSuffix)) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    const std::string by = flockHolder(fd);
    ::close(fd);
    if (by.empty() || (!held.holder_pid.empty() && by != held.holder_pid)) continue;
    held.holder_pid = by;
    held.held_file = (dir / name.substr(0, name.size() - kLockSuffix.size())).string();
    break;
  }
  return held;
}

// Holds the data file for the store's life, waiting up to wait for a
// process that holds it: the self-update starts the new program while the
// old one may still be writing its last checkpoint. Without it the store
// does not open: two writers of one file lose each other's changes.
//
// Two flocks (not inherited by child processes): one on the data file's
// directory, which a removal cannot undo (a removed "<file>.lock" would let
// the next program lock a new file of that name beside a running one; the
// directory holds the program's other files too), and one on
// "<file>.lock", which earlier versions of the program wait for and which
// names the holder's pid. The lock file is created only once the directory
// is held: a program that waits for another one's directory, or gives up,
// leaves nothing of its own behind. Where the directory cannot be locked (a
// file system without flock on directories) the lock file alone counts, as
// before. Answers the two descriptors (the directory's -1 then).
base::Result<std::pair<int, int>> lockDataFile(const fs::path& file, base::Logger& log, const base::Clock& clock,
                                               std::chrono::milliseconds wait) {
  const fs::path lock_path = file.string() + std::string(kLockSuffix);
  const fs::path dir = lock_path.parent_path().empty() ? fs::path(".") : lock_path.parent_path();
  auto failed = [&](const base::Error& cause) {
    return base::FailWrap("无法锁定群管数据文件 " + file.string() + "（锁文件 " + lock_path.string() + "）", cause);
  };
  if (auto st = base::EnsureDir(dir); !st) return failed(st.error());
  int fd = -1;
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  base::ScopeExit close_on_failure([&] {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
  });
  auto withoutDirLock = [&](const base::Error& why) {
    log.Warn("无法锁定群管数据目录，只以锁文件防止两个进程同时使用数据文件",
             {{"path", dir.string()}, {"lock", lock_path.string()}, {"error", why}});
    if (dir_fd >= 0) ::close(dir_fd);
    dir_fd = -1;
  };
  if (dir_fd < 0) withoutDirLock(base::SystemError("open", dir.string(), errno));
  const auto give_up = clock.Monotonic() + wait;
  bool told = false;
  bool dir_held = dir_fd < 0;
  for (;;) {
    if (!dir_held) {
      auto taken = tryLock(dir_fd, dir);
      if (!taken) {
        withoutDirLock(taken.error());
        dir_held = true;
      } else {
        dir_held = *taken;
      }
    }
    // The directory first: of two programs of this version, the one that
    // waits for it touches nothing else.
    DataFileInUse held("");
    if (dir_held) {
      if (fd < 0) fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return failed(base::SystemError("open", lock_path.string(), errno));
      auto taken = tryLock(fd, lock_path);
      if (!taken) return failed(taken.error());
      if (*taken) break;
      // An earlier version, or a program where directories cannot be locked.
      held.holder_pid = lockHolder(fd);
      if (held.holder_pid.empty()) held.holder_pid = flockHolder(fd);
    } else {
      held = dirHolder(dir_fd, dir);
    }
    // Another data file of the directory, when the holder's lock file names
    // one. Our own lock file held says it is our file; the directory held
    // says only that, when no lock file names the holder's file (removed).
    held.other_file = !held.held_file.empty() && fs::path(held.held_file).filename() != file.filename();
    if (held.held_file.empty() && dir_held) held.held_file = file.string();
    held.directory = held.held_file.empty() || held.other_file;
    const std::string by = held.holder_pid.empty() ? "另一个进程" : "另一个进程（pid " + held.holder_pid + "）";
    if (clock.Monotonic() >= give_up) {
      const std::string holds = held.held_file.empty() ? "（它使用的数据文件无从得知，其锁文件可能已被删除）"
                                                       : "（它的数据文件 " + held.held_file + "）";
      std::string text =
          held.directory
              ? "群管数据目录 " + dir.string() + " 正被" + by + "使用" + holds + "，等待 " +
                    base::FormatDuration(wait) + " 后仍未释放，未打开数据文件 " + file.string() +
                    "；一个数据目录只能由一个程序使用，请先停止那个进程或为本程序另选数据目录"
              : "群管数据文件 " + file.string() + " 正被" + by + "使用，等待 " + base::FormatDuration(wait) +
                    " 后仍未释放，未打开数据文件（锁文件 " + lock_path.string() + "）；请先停止那个进程";
      return base::Fail(base::Error(std::move(text), base::ErrorKind::Unavailable,
                                    std::make_shared<DataFileInUse>(std::move(held))));
    }
    if (!told) {
      log.Warn(held.directory ? "群管数据目录正被另一个进程使用，等待其退出" : "群管数据文件正被另一个进程使用，等待其退出",
               {{"path", file.string()},
                {"dir", dir.string()},
                {"lock", lock_path.string()},
                {"holder_pid", held.holder_pid},
                {"held_file", held.held_file}});
      told = true;
    }
    base::Sleep(std::chrono::milliseconds(100));
  }
  // Who holds it, for a waiter's message; the locks themselves are what count.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log.Warn("无法在群管数据锁文件中记录进程号", {{"path", lock_path.string()}});
  }
  close_on_failure.Dismiss();
  return std::make_pair(fd, dir_fd);
}

// True for prefix + decimal digits + ".tmp".
bool tempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Deletes the temporary files that saves cut short by a kill left beside the
// file: nothing else removes them. Only names of our own patterns, and only
// with the lock held, so that no save of ours is still writing one.
void removeLeftovers(const fs::path& file, base::Logger& log) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string journal_temp = file.filename().string() + ".journal.tmp";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!tempName(name, DataFile().save.temp_prefix) && !tempName(name, DataFile().read.restore_temp_prefix) &&
        name != journal_temp) {
      continue;
    }
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code size_ec;
    const auto bytes = it->file_size(size_ec);
    if (::unlink(it->path().c_str()) != 0) {
      log.Warn("无法删除中断的保存留下的临时文件",
               {{"path", it->path().string()}, {"error", base::SystemError("unlink", it->path().string(), errno)}});
      continue;
    }
    log.Info("已删除中断的保存留下的临时文件",
             {{"path", it->path().string()}, {"bytes", static_cast<unsigned long>(size_ec ? 0 : bytes)}});
  }
}

// Deep copy of a free value; false on a non-finite number.
bool copyValue(const json& in, json& out) {
  switch (in.type()) {
    case json::value_t::number_integer:
      out = static_cast<double>(in.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out = static_cast<double>(in.get<uint64_t>());
      return true;
    case json::value_t::number_float: {
      double d = in.get<double>();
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
        arr.emplace_back();
        if (!copyValue(e, arr.back())) return false;
      }
      return true;
    }
    case json::value_t::object: {
      out = json::object();
      auto& obj = out.get_ref<json::object_t&>();
      for (const auto& [k, e] : in.items()) {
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

base::Result<json> cloneMap(const json& values) {
  if (values.is_null()) return json::object();
  if (!values.is_object()) return base::Fail("值必须是 JSON 对象", base::ErrorKind::InvalidArgument);
  // copyValue recurses; the bound also keeps the data file readable.
  if (base::JSONValueNestingExceeds(values)) return base::Fail("值的嵌套层数过多", base::ErrorKind::InvalidArgument);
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

void putRow(Rows& rows, std::string_view module, std::optional<size_t> index, std::string new_id, JsonPtr values,
            base::SystemTime moment) {
  if (index) {
    Item& row = rows.Mut(*index);
    row.values = std::move(values);
    row.updated_at = moment;
    return;
  }
  rows.push_back(newRow(std::move(new_id), module, std::move(values), moment));
}

const Rows& rowsOf(const State& state, std::string_view collection) {
  static const Rows kNoRows;
  auto it = state.items.find(std::string(collection));
  return it == state.items.end() ? kNoRows : it->second;
}

namespace {

uint64_t textHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

uint64_t memberHash(std::string_view group_id, std::string_view qq) {
  return textHash(group_id) * 1000003u ^ textHash(qq);
}

using HashTable = std::vector<std::pair<uint64_t, uint32_t>>;
using HashBits = std::array<uint64_t, 8>;

// Two bits of the 512 per hash.
std::pair<uint64_t, uint64_t> bitsOf(uint64_t hash) { return {hash & 511u, (hash >> 23) & 511u}; }

void addBits(HashBits& bits, uint64_t hash) {
  const auto [a, b] = bitsOf(hash);
  bits[a >> 6] |= uint64_t{1} << (a & 63);
  bits[b >> 6] |= uint64_t{1} << (b & 63);
}

bool mayHold(const HashBits& bits, uint64_t hash) {
  const auto [a, b] = bitsOf(hash);
  return (bits[a >> 6] >> (a & 63) & 1) != 0 && (bits[b >> 6] >> (b & 63) & 1) != 0;
}

// The chunk's lookup, built on first use.
const ChunkLookup<Item>& lookupOf(const Rows::Chunk& chunk) {
  if (!chunk.built.load(std::memory_order_acquire)) {
    base::MutexLock lock(chunk.mu);
    if (!chunk.built.load(std::memory_order_relaxed)) {
      auto& l = chunk.lookup;
      l.ids.reserve(chunk.items.size());
      l.members.reserve(chunk.items.size());
      for (uint32_t i = 0; i < chunk.items.size(); ++i) {
        const Item& row = chunk.items[i];
        l.ids.emplace_back(textHash(row.id), i);
        addBits(l.id_bits, l.ids.back().first);
        const json& v = row.Values();
        l.members.emplace_back(memberHash(storeString(storeField(v, "group_id")), storeString(storeField(v, "qq"))), i);
        addBits(l.member_bits, l.members.back().first);
      }
      std::sort(l.ids.begin(), l.ids.end());
      std::sort(l.members.begin(), l.members.end());
      chunk.built.store(true, std::memory_order_release);
    }
  }
  return chunk.BuiltLookup();
}

// Calls fn(position) for the rows whose entry in table (of each chunk's
// lookup) has hash, in stored order; fn answers whether to go on.
template <class Fn>
void eachHashed(const Rows& rows, HashTable ChunkLookup<Item>::*table, HashBits ChunkLookup<Item>::*bits, uint64_t hash,
                Fn fn) {
  for (size_t k = 0; k < rows.ChunkCount(); ++k) {
    const auto& lookup = lookupOf(rows.ChunkAt(k));
    if (!mayHold(lookup.*bits, hash)) continue;
    const auto& entries = lookup.*table;
    auto it = std::lower_bound(entries.begin(), entries.end(), std::pair<uint64_t, uint32_t>{hash, 0});
    for (; it != entries.end() && it->first == hash; ++it) {
      if (!fn(rows.ChunkStart(k) + it->second)) return;
    }
  }
}

}  // namespace

std::optional<size_t> rowIndex(const Rows& rows, std::string_view id) {
  std::optional<size_t> found;
  eachHashed(rows, &ChunkLookup<Item>::ids, &ChunkLookup<Item>::id_bits, textHash(id), [&](size_t i) {
    if (rows[i].id != id) return true;
    found = i;
    return false;
  });
  return found;
}

size_t countId(const Rows& rows, std::string_view id) {
  size_t n = 0;
  eachHashed(rows, &ChunkLookup<Item>::ids, &ChunkLookup<Item>::id_bits, textHash(id), [&](size_t i) {
    n += rows[i].id == id ? 1 : 0;
    return true;
  });
  return n;
}

std::vector<size_t> memberRows(const Rows& rows, std::string_view group_id, std::string_view qq) {
  std::vector<size_t> out;
  eachHashed(rows, &ChunkLookup<Item>::members, &ChunkLookup<Item>::member_bits, memberHash(group_id, qq),
             [&](size_t i) {
               const json& v = rows[i].Values();
               if (storeString(storeField(v, "group_id")) == group_id && storeString(storeField(v, "qq")) == qq) {
                 out.push_back(i);
               }
               return true;
             });
  return out;
}

}  // namespace internal

// ---- the store ----

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      encode_cache_(std::make_unique<internal::EncodeCache>()),
      indexes_(std::make_unique<internal::RowIndexes>()) {
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.log) options_.log = base::DiscardLogger();
  if (!options_.random_id) options_.random_id = base::NewRandomID;
  menu_customized_ = std::move(options_.menu_customized);
}

Store::~Store() {
  // Released last, once the final checkpoint is written.
  base::ScopeExit unlock([fd = lock_fd_, dir_fd = dir_lock_fd_] {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
  });
  if (!journal_ || !durable_) return;  // Open failed
  // A Close that a caller already heard from is not repeated: only changes
  // since then are written, and only such a write's failure is told here.
  bool wrote = false;
  if (auto st = closeStore(wrote); !st && wrote) {
    options_.log->Error("关闭群管数据时写入数据文件失败，修改仍保存在日志中，下次启动时恢复",
                        {{"path", path_.string()}, {"journal", path_.string() + ".journal"}, {"error", st.error()}});
  }
}

base::SystemTime Store::now() const { return options_.clock->Now(); }

base::Result<std::string> Store::newIDLocked() { return options_.random_id(); }

base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path, StoreOptions options) {
  std::shared_ptr<Store> store(new Store(base::CleanPath(path), std::move(options)));
  const fs::path& file = store->path_;
  base::Logger& log = *store->options_.log;
  auto locked = lockDataFile(file, log, *store->options_.clock, store->options_.lock_wait);
  if (!locked) return base::Fail(locked.error());
  std::tie(store->lock_fd_, store->dir_lock_fd_) = *locked;
  removeLeftovers(file, log);
  store->loadReport();
  // Nobody else can reach the store yet: the locks are for the helpers (and
  // the compiler's checks), in the order of the table in store.h.
  WriterLock writer(store.get());
  base::MutexLock commit(store->commit_mu_);
  base::MutexLock ckpt(store->ckpt_mu_);
  base::UniqueLock journal(store->journal_mu_);

  // The document the last successful parse gave. A .bak read in place of a
  // damaged file starts from version 0 (what an empty document holds), one
  // read in place of a missing file from the defaults.
  State parsed;
  bool file_present = false;
  auto parseFile = [&](std::string_view text) -> base::Status {
    file_present = true;
    State s;
    if (auto st = internal::decodeState(text, s); !st) return st;
    parsed = std::move(s);
    return base::Ok();
  };
  base::RecoveryOptions read = DataFile().read;
  read.move_unusable_aside = false;  // a damaged file stays where the operator left it
  read.aside_names = base::AsideName::kFirstFree;  // an earlier damaged file is never replaced
  read.texts.log_both_unusable = "群管数据和备份都无法解析";
  read.texts.log_no_backup = "群管数据文件无法解析，且没有备份文件";
  read.texts.log_restored.clear();  // logged below, saying why the .bak was used
  // An unusable .bak beside a missing file: kept aside below, once the
  // start knows whether it starts empty or refuses.
  read.keep_bad_backup_aside = false;
  read.texts.log_backup_kept.clear();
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
  auto recovered = base::ReadWithRecovery(file, parseFile, read, &log);
  if (!recovered) return base::Fail(recovered.error());
  RecoveryReport report;
  for (const auto& kept : recovered->kept) report.kept_files.push_back(kept.filename().string());
  const std::string bak = file.string() + ".bak";
  if (recovered->source == base::RecoverySource::Backup) {
    store->recovered_from_backup_ = true;
    store->recovered_at_ = store->now();
    if (recovered->file_error && recovered->file_error->Is(base::ErrorKind::NotFound)) {
      // What a save cut short by an older version (which took the file's name
      // away for a moment) leaves: nothing is damaged.
      log.Warn("群管数据文件不存在，已改用其备份（上次保存可能在中途被中断）",
               {{"path", file.string()}, {"backup", bak}});
    } else {
      report.cause = "数据文件无法解析，已改用备份";
      log.Warn("群管数据已从备份恢复",
               {{"path", file.string()},
                {"backup", bak},
                {"corrupt", recovered->kept.empty() ? std::string() : recovered->kept.front().string()},
                {"error", *recovered->file_error}});
    }
  }
  const bool missing = recovered->source == base::RecoverySource::Missing;
  if (missing) {
    parsed = State{};
    // A journal holds changes to a document, not the document: without the
    // file or its .bak it cannot be replayed, and a fresh start would bury it.
    std::error_code ec;
    const fs::path jpath = file.string() + ".journal";
    const auto jsize = fs::file_size(jpath, ec);
    if (!ec && jsize > 0) {
      // Refused: every file stays as it is, the unusable .bak too.
      std::string why = "群管数据文件 " + file.string() + " 不存在，";
      why += recovered->backup_error
                 ? "其备份 " + bak + " 也无法使用（" + recovered->backup_error->message() + "）"
                 : "其备份 " + bak + " 也不存在";
      why += "，但日志 " + jpath.string() + " 中还有 " + std::to_string(jsize) +
             " 字节未写入数据文件的修改；日志不能单独恢复数据，未打开，也未新建数据。请找回数据文件或其备份；"
             "确认放弃这些修改时，先移走该日志再启动";
      std::vector<base::LogAttr> attrs{{"path", file.string()}, {"journal", jpath.string()}};
      if (recovered->backup_error) {
        attrs.emplace_back("backup", bak);
        attrs.emplace_back("backup_error", *recovered->backup_error);
      }
      log.Log(base::LogLevel::Error, "群管数据文件缺失而日志中还有修改，拒绝以空数据启动", attrs);
      return base::Fail(why, base::ErrorKind::Corrupt);
    }
    if (recovered->backup_error) {
      // Starting empty buries what the .bak held: said on disk before it
      // goes aside.
      report.cause = "数据文件不存在且备份无法读取，已新建数据";
      report.losses = true;
      store->persistReport(report, false);
      auto aside = base::KeepAside(bak, ".corrupt");
      if (!aside) return base::FailWrap(DataFile().read.texts.keep_aside, aside.error());
      report.kept_files.push_back(aside->filename().string());
      store->persistReport(report, false);
      log.Error(DataFile().read.texts.log_backup_kept,
                {{"path", file.string()}, {"backup", aside->string()}, {"error", *recovered->backup_error}});
    }
  }

  // Changes the file does not hold yet are in the journal: replayed onto
  // the file (or its .bak), and the journal left ready for appends.
  auto replayed =
      store->recoverJournal(recovered->text, recovered->source == base::RecoverySource::Primary, parsed, report);
  if (!replayed) return base::Fail(replayed.error());
  uint64_t revision = *replayed;
  const uint64_t applied = report.applied;
  report.found = !report.cause.empty();
  if (report.found) {
    // One line with the whole story, for the operator: an error only when
    // a change was lost or set aside.
    std::string kept;
    for (const auto& name : report.kept_files) kept += (kept.empty() ? "" : ",") + name;
    log.Log(report.losses ? base::LogLevel::Error : base::LogLevel::Warn, "群管数据恢复时发现损坏",
            {{"path", file.string()},
             {"cause", report.cause},
             {"losses", report.losses},
             {"applied", static_cast<unsigned long>(report.applied)},
             {"kept_aside", static_cast<unsigned long>(report.kept_aside)},
             {"kept", kept}});
  }
  // What this start shows: a loss an earlier start found and no run has
  // shown yet stays, with what this one found.
  RecoveryReport shown = report;
  if (store->carried_.found) {
    const RecoveryReport& carried = store->carried_;
    std::string kept;
    for (const auto& name : carried.kept_files) kept += (kept.empty() ? "" : ",") + name;
    log.Error("此前的启动发现群管数据有修改丢失，尚未显示过，本次启动继续报告",
              {{"path", file.string()},
               {"report", store->reportPath().string()},
               {"cause", carried.cause},
               {"applied", static_cast<unsigned long>(carried.applied)},
               {"kept_aside", static_cast<unsigned long>(carried.kept_aside)},
               {"kept", kept}});
    shown = internal::mergeReports(carried, store->carried_opened_, report);
  }

  // The start-up normalisation: what it changes is one record of its own,
  // so the journal alone brings the file up to the document the program
  // starts from.
  const State before_normalize = parsed;  // shares its rows with parsed
  bool changed = false;
  if (missing) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (auto st = base::EnsureDir(dir); !st) return base::FailWrap("创建群管数据目录", st.error());
    if (store->options_.normalize) store->options_.normalize(parsed);
  } else {
    changed = store->options_.normalize && store->options_.normalize(parsed);
  }

  bool lagging = false;  // the file lags the document the start holds
  if (missing) {
    // A first start creates the file: nothing to run on without it.
    if (auto st = store->saveHeld(parsed); !st) return base::Fail(st.error());
    const std::string hash = internal::sha256Hex(store->save_buffer_);
    store->file_bytes_ = store->save_buffer_.size();
    revision = 1;
    store->base_seq_ = store->ckpt_seq_ = revision;
    store->base_hash_ = store->ckpt_hash_ = hash;
    store->revision_origin_ = 0;
  } else {
    store->file_bytes_ = recovered->text.size();
    store->revision_origin_ = revision;
    if (changed) {
      auto body = internal::encodeChange(before_normalize, parsed, revision + 1);
      if (!body) return base::Fail(body.error());
      std::string frame;
      internal::appendFrame(frame, internal::kFrameChange, *body);
      if (auto st = store->appendJournalHeld(frame, nullptr); !st) {
        return base::FailWrap("写入群管数据日志", st.error());
      }
      ++revision;
    }
    lagging = changed || applied > 0;
  }

  auto c = std::make_shared<const Committed>(Committed{std::move(parsed), revision});
  store->head_ = c;
  store->durable_ = c;
  store->publishLocked(std::move(c));
  journal.Unlock();
  if (lagging) {
    // Open reports a change (Revision 1): what it recovered or normalised.
    store->revision_origin_ = revision - 1;
    // The journal holds it all: the file follows by a background write once
    // the start is quiet (checkpoint_quiet), so the start does not wait for
    // the whole file, nor share the machine with it. The journal's share
    // counts the changes made since.
    base::MutexLock wake(store->wake_mu_);
    const auto now = store->options_.clock->Monotonic();
    store->first_change_ = store->last_change_ = now;
    store->dirty_ = true;
    store->start_lag_ = true;
  }
  if (shown.losses) {
    // Opened: only a run that shows it (LastRecovery) lets it go.
    store->persistReport(report, true);
    base::MutexLock lock(store->report_mu_);
    store->report_unshown_ = true;
  }
  {
    base::MutexLock wake(store->wake_mu_);
    store->recovery_ = std::move(shown);
  }
  store->recoveryStep("opened");

  std::tie(store->ckpt_ctx_, store->ckpt_stop_) = base::WithCancel(base::Background());
  Store* self = store.get();
  store->checkpointer_ = std::jthread([self, ctx = store->ckpt_ctx_] {
    base::RunGuarded("群管数据检查点", [&] { self->checkpointLoop(ctx); }, self->options_.log.get());
  });
  return store;
}

std::shared_ptr<const Store::Committed> Store::snapshot() const {
  base::MutexLock lock(snapshot_mu_);
  return committed_;
}

struct Store::PendingCommit {
  // Set by the writer before it marks the entry ready, read by a leader only
  // after it saw the mark (mark and check under commit_mu_).
  std::shared_ptr<const Committed> prev;  // the document the change was built on
  std::shared_ptr<const Committed> c;
  std::string frame;
  base::Status encoded;  // a change that could not be written fails
  // Woken when done, or when it is first in the queue with no leader; so a
  // finished batch wakes its own writers, not every writer waiting.
  std::condition_variable cv;

  // The state the writer and the leader share, under the store's commit_mu_
  // (a nested type cannot name that lock on a member: these take the store).
  bool& ready(const Store& s) REQUIRES(s.commit_mu_) { return ready_; }
  bool& done(const Store& s) REQUIRES(s.commit_mu_) { return done_; }
  base::Status& status(const Store& s) REQUIRES(s.commit_mu_) { return status_; }

 private:
  bool ready_ = false;  // frame (or encoded's error) is set
  bool done_ = false;
  base::Status status_;
};

void Store::releaseWriterLocked() {
  assert(writer_ != nullptr && "commit outside a WriterLock");
  writer_->held_ = false;
  writer_ = nullptr;
  write_mu_.unlock();
}

base::Status Store::commitLocked(State next) {
  if (options_.before_save) {
    base::Status st;
    {
      internal::CallbackScope scope;
      st = options_.before_save();
    }
    if (!st) {
      releaseWriterLocked();
      return st;
    }
  }
  PendingCommit entry;
  entry.prev = head_;
  entry.c = std::make_shared<const Committed>(Committed{std::move(next), head_->revision + 1});
  head_ = entry.c;
  {
    base::MutexLock lock(commit_mu_);
    queue_.push_back(&entry);
  }
  // The caller's lock goes now, for good: the next writers build on this
  // change and queue behind it while it is encoded and appended.
  releaseWriterLocked();
  // Both documents are immutable: the record is encoded outside every lock,
  // beside the next writers' work. The batch keeps the queue's order.
  auto body = internal::encodeChange(entry.prev->state, entry.c->state, entry.c->revision);
  if (body) {
    internal::appendFrame(entry.frame, internal::kFrameChange, *body);
  } else {
    entry.encoded = base::Fail(body.error());
  }
  entry.prev.reset();
  return runCommitQueue(entry);
}

base::Status Store::runCommitQueue(PendingCommit& entry) {
  base::UniqueLock lock(commit_mu_);
  entry.ready(*this) = true;
  while (!entry.done(*this)) {
    // An entry not done is queued, or in the batch in flight (leading_).
    if (leading_ || !queue_.front()->ready(*this)) {
      lock.Wait(entry.cv);
      continue;
    }
    leading_ = true;
    // The encoded front of the queue, up to the first change that could not
    // be encoded: that one fails, and so does what was built on it.
    size_t ready = 0, good = 0;
    while (ready < queue_.size() && queue_[ready]->ready(*this)) ++ready;
    while (good < ready && queue_[good]->encoded) ++good;
    const base::Status encoded = good < ready ? queue_[good]->encoded : base::Ok();
    std::vector<PendingCommit*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(good));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(good));
    lock.Unlock();

    std::string frames;
    for (const PendingCommit* e : batch) frames += e->frame;
    base::Status appended;
    if (!batch.empty()) {
      appended = appendJournal(frames, batch.back()->c);
      if (!appended) {
        // Writers answer group members with the error: the paths stay in the log.
        options_.log->Error("保存群管数据失败", {{"path", path_.string() + ".journal"}, {"error", appended.error()}});
        appended = base::Fail(base::PathlessFileError("数据保存失败", appended.error()));
      }
      // Health says so before any writer of the batch hears its answer.
      base::MutexLock wake(wake_mu_);
      noteAppend(appended);
    }
    if (appended && !batch.empty()) {
      lock.Lock();
      publishLocked(batch.back()->c);
      for (PendingCommit* e : batch) {
        e->done(*this) = true;
        e->cv.notify_one();
      }
      lock.Unlock();
    }
    const base::Status failed = appended ? encoded : appended;
    if (!failed) {
      // Whatever queued since was built on the failed changes: it fails too,
      // and the next writer starts again from the committed document.
      base::MutexLock writers(write_mu_);
      lock.Lock();
      if (!appended) {
        for (PendingCommit* e : batch) {
          e->status(*this) = failed;
          e->done(*this) = true;
          e->cv.notify_one();
        }
      }
      for (PendingCommit* e : queue_) {
        e->status(*this) = failed;
        e->done(*this) = true;
        e->cv.notify_one();
      }
      queue_.clear();
      head_ = snapshot();
      lock.Unlock();
    }

    lock.Lock();
    leading_ = false;
    // The next batch gets a leader once its first change is encoded; until
    // then that change's writer leads when it is.
    if (!queue_.empty() && queue_.front()->ready(*this)) queue_.front()->cv.notify_one();
    if (appended && !batch.empty()) {
      base::MutexLock wake(wake_mu_);
      const auto now = options_.clock->Monotonic();
      if (!dirty_) first_change_ = now;
      last_change_ = now;
      dirty_ = true;
      dirty_bytes_ += frames.size();
      wake_cv_.notify_all();
    }
  }
  return entry.status(*this);
}

base::Status Store::appendJournal(std::string_view frames, std::shared_ptr<const Committed> durable) {
  base::MutexLock lock(journal_mu_);
  return appendJournalHeld(frames, std::move(durable));
}

base::Status Store::appendJournalHeld(std::string_view frames, std::shared_ptr<const Committed> durable) {
  if (journal_->Size() == 0) {
    // An empty journal starts with the checkpoint its records follow.
    std::string all;
    internal::appendFrame(all, internal::kFrameHeader, internal::encodeMark(base_seq_, base_hash_));
    const uint64_t header = all.size();
    all.append(frames);
    if (auto st = journal_->Append(all); !st) return st;
    header_len_ = header;
    base_offset_ = ckpt_offset_ = 0;
  } else if (auto st = journal_->Append(frames); !st) {
    return st;
  }
  if (durable) durable_ = std::move(durable);
  return base::Ok();
}

base::Status Store::Checkpoint(bool settle) {
  DATASTORE_ENTRY();
  base::MutexLock lock(ckpt_mu_);
  return checkpointHeld(settle ? CheckpointKind::kSettle : CheckpointKind::kUpdate);
}

base::Status Store::checkpointHeld(CheckpointKind kind) {
  std::shared_ptr<const Committed> c;
  uint64_t offset = 0;
  bool ahead = false;
  {
    base::MutexLock lock(journal_mu_);
    c = durable_;
    offset = journal_->Size() > 0 ? journal_->Size() - header_len_ : 0;
    ahead = c->revision != ckpt_seq_;
    if (!ahead && (kind == CheckpointKind::kUpdate || (base_seq_ == ckpt_seq_ && journal_->Size() == 0))) {
      return base::Ok();
    }
  }
  if (auto st = internal::encodeState(c->state, encode_cache_.get(), save_buffer_); !st) return st;
  const std::string hash = internal::sha256Hex(save_buffer_);
  if (ahead) {
    {
      // The journal names the new file before it is written, so recovery
      // knows where its records start whichever file survives. A retry of
      // the same write finds its mark there already.
      base::MutexLock lock(journal_mu_);
      if (marked_seq_ != c->revision || marked_hash_ != hash || journal_->Size() == 0) {
        std::string mark;
        internal::appendFrame(mark, internal::kFrameCheckpoint, internal::encodeMark(c->revision, hash));
        if (auto st = appendJournalHeld(mark, nullptr); !st) return st;
        marked_seq_ = c->revision;
        marked_hash_ = hash;
      }
    }
    if (auto st = replaceFile(save_buffer_); !st) return st;
    file_bytes_ = save_buffer_.size();
    base::MutexLock lock(journal_mu_);
    base_seq_ = ckpt_seq_;
    base_hash_ = ckpt_hash_;
    base_offset_ = ckpt_offset_;
    ckpt_seq_ = c->revision;
    ckpt_hash_ = hash;
    ckpt_offset_ = offset;
    if (auto st = cutJournalHeld(); !st) {
      // The file holds the document: the write succeeded. The journal only
      // keeps records it no longer needs until the next write cuts them.
      options_.log->Error("群管数据已写入，但截断日志失败（日志暂时多保留已写入的记录，下次写入时再截断）",
                          {{"path", path_.string() + ".journal"}, {"error", st.error()}});
      if (kind == CheckpointKind::kUpdate) return base::Ok();
      return st;
    }
  }
  if (kind == CheckpointKind::kUpdate) return base::Ok();
  bool bak_behind = false;  // the marks change only under ckpt_mu_, which this holds
  {
    base::MutexLock lock(journal_mu_);
    if (base_seq_ == ckpt_seq_ && journal_->Size() == 0) return base::Ok();
    bak_behind = base_seq_ != ckpt_seq_ || base_hash_ != ckpt_hash_;
  }
  if (bak_behind) {
    // The same text once more: the .bak holds it as well.
    if (auto st = replaceFile(save_buffer_); !st) return st;
  }
  base::MutexLock lock(journal_mu_);
  base_seq_ = ckpt_seq_;
  base_hash_ = ckpt_hash_;
  base_offset_ = ckpt_offset_;
  return cutJournalHeld();
}

base::Status Store::replaceFile(std::string_view text) {
  if (options_.replace_file) return options_.replace_file(path_, text);
  return base::ReplaceFileAtomic(path_, text, DataFile().save);
}

base::Status Store::cutJournalHeld() {
  // Marks before the cut are gone: the next write names its file again.
  marked_seq_ = 0;
  marked_hash_.clear();
  if (durable_->revision == base_seq_) {
    // Nothing follows the checkpoint both files hold.
    if (auto st = journal_->Truncate(); !st) return st;
    header_len_ = base_offset_ = ckpt_offset_ = 0;
    return base::Ok();
  }
  // The header and then the mark of the same file: a start reads the first
  // mark after them as a file written whole (the one this write put in
  // place), where a journal without them proves only its header. The bytes
  // kept may begin with that mark again; a second one changes nothing.
  std::string header;
  internal::appendFrame(header, internal::kFrameHeader, internal::encodeMark(base_seq_, base_hash_));
  internal::appendFrame(header, internal::kFrameCheckpoint, internal::encodeMark(base_seq_, base_hash_));
  const uint64_t from = journal_->Size() > 0 ? header_len_ + base_offset_ : 0;
  if (auto st = journal_->Rewrite(header, from); !st) return st;
  const uint64_t cut = base_offset_;
  header_len_ = journal_->Size() > 0 ? header.size() : 0;
  ckpt_offset_ = journal_->Size() > 0 ? ckpt_offset_ - cut : 0;
  base_offset_ = 0;
  return base::Ok();
}

namespace {

// The health is public: the cause without paths (the log has them).
std::string publicCause(std::string_view summary, const base::Error& err) {
  std::string cause = base::PathlessFileError(summary, err).message();
  if (cause == err.message() && err.As<base::SystemErrorDetail>() == nullptr) {
    cause = std::string(summary) + "：" + err.message();
  }
  return cause;
}

}  // namespace

void Store::noteWriteFailed(const base::Error& err, bool retry) {
  if (health_.failures == 0) health_.failing_since = now();
  ++health_.failures;
  health_.ok = false;
  health_.error = publicCause("群管数据文件写入失败", err);
  if (!retry) return;
  using Duration = std::chrono::steady_clock::duration;
  const auto first = std::chrono::duration_cast<Duration>(options_.checkpoint_retry);
  const auto most = std::chrono::duration_cast<Duration>(options_.checkpoint_retry_max);
  retry_pause_ = health_.failures == 1 ? first : std::min(most, retry_pause_ * 2);
  retry_at_ = options_.clock->Monotonic() + retry_pause_;
  options_.log->Error("写入群管数据检查点失败",
                      {{"path", path_.string()},
                       {"error", err},
                       {"failures", static_cast<unsigned long>(health_.failures)},
                       {"retry_in", base::FormatDuration(retry_pause_)},
                       {"journal", path_.string() + ".journal"}});
}

void Store::noteWriteOk() {
  if (health_.failures == 0) return;
  options_.log->Info("群管数据文件已恢复写入",
                     {{"path", path_.string()}, {"failures", static_cast<unsigned long>(health_.failures)}});
  health_.error.clear();
  health_.failures = 0;
  health_.failing_since = kZeroTime;
  health_.ok = !health_.changes_refused;
  retry_pause_ = {};
}

void Store::noteAppend(const base::Status& appended) {
  if (!appended) {
    if (health_.refusals == 0) health_.refused_since = now();
    ++health_.refusals;
    health_.changes_refused = true;
    health_.ok = false;
    health_.refused_error = publicCause("修改无法写入群管数据日志", appended.error());
    return;
  }
  if (!health_.changes_refused) return;
  options_.log->Info(
      "群管数据日志已恢复写入，修改不再被拒绝",
      {{"path", path_.string() + ".journal"}, {"refused", static_cast<unsigned long>(health_.refusals)}});
  health_.changes_refused = false;
  health_.refused_error.clear();
  health_.refusals = 0;
  health_.refused_since = kZeroTime;
  health_.ok = health_.failures == 0;
}

WriteHealth Store::FileWriteHealth() const {
  DATASTORE_ENTRY();
  base::MutexLock lock(wake_mu_);
  return health_;
}

void Store::checkpointLoop(const base::ContextPtr& ctx) {
  // Due times are on the store's clock: its timer queue wakes the loop (on a
  // fake clock, from the thread that moves it). Declared before the lock, so
  // it stops only once the loop has let go of wake_mu_.
  base::TimerQueue timers(options_.clock, options_.log.get());
  auto wakeUp = [this] {
    base::MutexLock lock(wake_mu_);
    wake_cv_.notify_all();
  };
  auto wake = ctx->OnDone(wakeUp);
  base::UniqueLock lock(wake_mu_);
  std::optional<base::TimerQueue::Id> timer;
  auto cancelTimer = [&] {
    if (timer) timers.Cancel(*timer);
    timer.reset();
  };
  while (!ctx->Done()) {
    if (!dirty_) {
      cancelTimer();
      writer_due_.reset();
      writer_parked_ = true;
      lock.Wait(wake_cv_);
      writer_parked_ = false;
      continue;
    }
    const auto now = options_.clock->Monotonic();
    // A write costs the whole file: it waits the longer the larger the file
    // (see StoreOptions), unless the journal grew by a share of the file.
    // After a failed write only the retry's pause counts.
    using Duration = std::chrono::steady_clock::duration;
    const uint64_t file = file_bytes_.load();
    const double scale = static_cast<double>(file) / static_cast<double>(std::max<uint64_t>(options_.checkpoint_bytes, 1));
    const auto age = std::chrono::duration_cast<Duration>(options_.checkpoint_age);
    // What a start replayed or normalised follows without the hold: the
    // start did not write it, so it goes out once the start is quiet.
    const auto hold =
        start_lag_ ? Duration::zero()
                   : std::chrono::duration_cast<Duration>(std::min(1.0, scale * scale) * options_.checkpoint_age);
    auto due = std::max(first_change_ + hold, std::min(last_change_ + Duration(options_.checkpoint_quiet),
                                                       first_change_ + age));
    const double grown = options_.checkpoint_share * static_cast<double>(std::max(file, options_.checkpoint_bytes));
    bool share_reached = static_cast<double>(dirty_bytes_) >= grown;
    if (health_.failures > 0) {
      due = retry_at_;
      share_reached = false;
    }
    if (now < due && !share_reached) {
      cancelTimer();
      timer = timers.After(due - now, wakeUp);
      // The timer counts from the queue's own reading of the clock: a fake
      // clock moved since the one above would make it late, and it might
      // never fire. Read again, and start over when the clock moved.
      if (options_.clock->Monotonic() - now > std::chrono::milliseconds(1)) continue;
      writer_due_ = due;
      writer_parked_ = true;
      lock.Wait(wake_cv_);
      writer_parked_ = false;
      continue;
    }
    cancelTimer();
    // Changes committed during the write mark the store dirty again; what
    // the share trigger counted stays until a write has taken it.
    dirty_ = false;
    start_lag_ = false;
    const uint64_t taken = dirty_bytes_;
    const auto first = first_change_;
    lock.Unlock();
    base::Status st;
    {
      base::MutexLock held(ckpt_mu_);
      st = checkpointHeld(CheckpointKind::kUpdate);
    }
    lock.Lock();
    if (!st) {
      // The journal keeps every change meanwhile.
      if (!dirty_ || first < first_change_) first_change_ = first;
      if (!dirty_) last_change_ = first;
      dirty_ = true;
      noteWriteFailed(st.error());
    } else {
      dirty_bytes_ -= std::min(taken, dirty_bytes_);
      noteWriteOk();
      // The whole file went to disk (and its mark to the journal, unless a
      // retry found it there): there is room for changes again.
      noteAppend(base::Ok());
    }
  }
}

base::Status Store::Close() {
  bool wrote = false;
  return closeStore(wrote);
}

base::Status Store::closeStore(bool& wrote) {
  if (ckpt_stop_) ckpt_stop_();
  if (checkpointer_.joinable()) checkpointer_.join();
  base::MutexLock lock(ckpt_mu_);
  uint64_t revision = 0;
  {
    base::MutexLock journal(journal_mu_);
    revision = durable_->revision;
  }
  if (closed_ && revision == closed_revision_) return close_status_;
  wrote = true;
  const base::Status st = checkpointHeld(CheckpointKind::kUpdate);
  closed_ = true;
  closed_revision_ = revision;
  close_status_ = st;
  base::MutexLock wake(wake_mu_);
  if (!st) {
    noteWriteFailed(st.error(), /*retry=*/false);
  } else {
    noteWriteOk();
  }
  return st;
}

void Store::publishLocked(std::shared_ptr<const Committed> c) {
  {
    base::MutexLock lock(snapshot_mu_);
    c.swap(committed_);
  }
  // c now holds the replaced document. A reader holding one of these drops
  // its reference but never the last: that stays here until it is alone.
  if (c) retired_.push_back(std::move(c));
  std::erase_if(retired_, [](const std::shared_ptr<const Committed>& old) { return old.use_count() == 1; });
}

base::Status Store::saveHeld(const State& state) {
  if (options_.before_save) {
    internal::CallbackScope scope;
    if (auto st = options_.before_save(); !st) return st;
  }
  if (auto st = internal::encodeState(state, encode_cache_.get(), save_buffer_); !st) return st;
  auto st = replaceFile(save_buffer_);
  if (st) return st;
  // Callers answer group members with the error: the paths stay in the log.
  options_.log->Error("保存群管数据失败", {{"path", path_.string()}, {"error", st.error()}});
  return base::Fail(base::PathlessFileError("数据保存失败", st.error()));
}

void Store::appendLogLocked(State& state, std::string_view action, std::string_view module, JsonPtr detail) {
  OperationLog entry;
  if (auto id = newIDLocked()) entry.id = std::move(*id);
  entry.action = internal::clean(action);
  entry.module = internal::clean(module);
  entry.detail = std::move(detail);
  entry.created_at = now();
  state.logs.push_back(std::move(entry));
  state.logs_null = false;
  if (state.logs.size() > kMaxLogs) {
    state.logs.erase_front(state.logs.size() - kMaxLogs);
  }
}

RecoveryInfo Store::RecoveryStatus() const {
  DATASTORE_ENTRY();
  return {recovered_from_backup_, recovered_at_};
}

RecoveryReport Store::LastRecovery() const {
  DATASTORE_ENTRY();
  RecoveryReport report;
  {
    base::MutexLock lock(wake_mu_);
    report = recovery_;
  }
  reportShown();
  return report;
}

void Store::SetLastRecoveryForTesting(RecoveryReport report) {
  base::MutexLock lock(wake_mu_);
  recovery_ = std::move(report);
}

void Store::SetMenuCustomizedRule(MenuCustomizedRule rule) {
  DATASTORE_ENTRY();
  WriterLock lock(this);
  menu_customized_ = std::move(rule);
}

void Store::PrepareLookups(const std::vector<const RowKeys*>& indexes) const {
  DATASTORE_ENTRY();
  const auto snap = snapshot();
  for (const auto& [name, rows] : snap->state.items) {
    for (size_t k = 0; k < rows.ChunkCount(); ++k) internal::lookupOf(rows.ChunkAt(k));
  }
  for (const RowKeys* index : indexes) {
    if (index != nullptr) (void)indexes_->Of(*index).Any(internal::rowsOf(snap->state, index->collection), "");
  }
}

uint64_t Store::Revision() const {
  DATASTORE_ENTRY();
  return snapshot()->revision - revision_origin_;
}

StoreCounts Store::Counts() const {
  DATASTORE_ENTRY();
  const auto snap = snapshot();
  const State& state = snap->state;
  StoreCounts c;
  c.settings = static_cast<int64_t>(state.settings.size());
  for (const auto& [name, rows] : state.items) c.items += static_cast<int64_t>(rows.size());
  c.logs = static_cast<int64_t>(state.logs.size());
  return c;
}

}  // namespace datastore
