#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

namespace base {
namespace fs = std::filesystem;

namespace internal {
int (*link_file)(const char* from, const char* to) = ::link;
}  // namespace internal

namespace {

// Wraps cause with text, or returns it unchanged when text is empty.
tl::unexpected<Error> failWith(const std::string& text, const Error& cause) {
  if (text.empty()) return Fail(cause);
  return FailWrap(text, cause);
}

fs::path dirOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string withSuffix(const fs::path& path, std::string_view suffix) {
  std::string s = path.string();
  s.append(suffix);
  return s;
}

// Random decimal digits for temporary names; only uniqueness matters.
std::string randomDigits() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::to_string(engine());
}

// A file descriptor closed on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close's errno (0 on success).
  int close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

// Removes the named file on scope exit unless dismissed.
class TempGuard {
 public:
  TempGuard() = default;
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void set(std::string path) { path_ = std::move(path); }
  void dismiss() { path_.clear(); }

 private:
  std::string path_;
};

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Opens a new temporary file "<dir>/<prefix><digits>.tmp" exclusively.
Result<int> createTemp(const fs::path& dir, std::string_view prefix, std::string& name) {
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = (dir / (std::string(prefix) + randomDigits() + ".tmp")).string();
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(SystemError("createtemp", (dir / (std::string(prefix) + "*.tmp")).string(), err));
}

struct TempSteps {
  const std::string* chmod;
  const std::string* write;
  const std::string* sync;
  const std::string* close;
};

// chmod 0600, write, optional fsync, close; the first failure returned (the
// file closed before returning).
Status fillTemp(Fd& fd, const std::string& name, std::string_view data, bool sync,
                const TempSteps& texts) {
  static const std::string kNone;
  auto text = [](const std::string* t) -> const std::string& { return t ? *t : kNone; };
  if (::fchmod(fd.get(), 0600) != 0) {
    Error e = SystemError("chmod", name, errno);
    fd.close();
    return failWith(text(texts.chmod), e);
  }
  if (auto st = writeAll(fd.get(), data, name); !st) {
    fd.close();
    return failWith(text(texts.write), st.error());
  }
  if (sync && ::fsync(fd.get()) != 0) {
    Error e = SystemError("sync", name, errno);
    fd.close();
    return failWith(text(texts.sync), e);
  }
  if (int err = fd.close(); err != 0) {
    return failWith(text(texts.close), SystemError("close", name, err));
  }
  return Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SystemError("rename", from + " " + to, errno));
  }
  return Ok();
}

}  // namespace

fs::path CleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

Status EnsureDir(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", dir.string(), ENOTDIR));
  }
  // Create the parents first, then this one; a racing creator is fine.
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = EnsureDir(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", dir.string(), err));
  }
  return Ok();
}

Status SyncDir(const fs::path& dir) {
  fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", d.string(), errno));
  // EINVAL: a filesystem that cannot sync directories; nothing to wait for.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(SystemError("sync", d.string(), errno));
  return Ok();
}

namespace {

// Whether link() failed because the filesystem makes no hard links here.
bool noHardLinks(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS;
}

// "<base>" for n 0, else "<base>.<n>".
std::string nthName(const std::string& base, int n) { return n == 0 ? base : base + "." + std::to_string(n); }

// A copy of the file at from in a new temporary file of dir (mode 0600,
// fsynced, closed); answers its name.
Result<std::string> copyToTemp(const std::string& from, const fs::path& dir, std::string_view prefix) {
  auto bytes = ReadFile(from);
  if (!bytes) return Fail(bytes.error());
  std::string temp;
  auto raw = createTemp(dir, prefix, temp);
  if (!raw) return Fail(raw.error());
  Fd fd(*raw);
  TempGuard guard;
  guard.set(temp);
  if (auto st = fillTemp(fd, temp, *bytes, true, {nullptr, nullptr, nullptr, nullptr}); !st) return Fail(st.error());
  guard.dismiss();
  return temp;
}

// Renames from to the first free of base, base.1, ... without replacing
// anything; answers the name. The caller syncs the directory.
Result<fs::path> renameFirstFree(const std::string& from, const std::string& base) {
  int err = 0;
  for (int n = 0; n < 10000; ++n) {
    const std::string to = nthName(base, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return fs::path(to);
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A filesystem without the no-replace rename: look first. The caller
      // holds the file's owner lock, so nobody of ours races for the name.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) continue;
      if (errno != ENOENT) return Fail(SystemError("stat", to, errno));
      if (auto r = renameFile(from, to); !r) return Fail(r.error());
      return fs::path(to);
    }
    if (err != EEXIST) return Fail(SystemError("rename", from + " " + to, err));
  }
  return Fail(SystemError("rename", from + " " + base + ".*", err));
}

// Gives the file at target the name kept as well, in place of what kept
// named (a hard link under a temporary name, renamed over kept; where the
// filesystem makes no hard links, a copy of its bytes renamed there).
Status secondNameReplacing(const std::string& target, const std::string& kept, const fs::path& dir,
                           std::string_view prefix) {
  std::string name;
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = (dir / (std::string(prefix) + randomDigits() + ".tmp")).string();
    if (internal::link_file(target.c_str(), name.c_str()) == 0) {
      err = 0;
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (err != 0 && !noHardLinks(err)) return Fail(SystemError("link", target + " " + name, err));
  if (err != 0) {
    auto copy = copyToTemp(target, dir, prefix);
    if (!copy) return Fail(copy.error());
    name = *copy;
  }
  auto st = renameFile(name, kept);
  // Gone after a rename, unless kept already was another name of target's
  // file (a replace stopped between its renames): rename(2) then does
  // nothing and leaves name behind.
  ::unlink(name.c_str());
  return st;
}

// Gives the file at target the first free of base, base.1, ... as a second
// name (a hard link; where the filesystem makes none, a copy of its bytes);
// a name that already is this very file is answered as it is. The caller
// syncs the directory.
Result<fs::path> secondNameFirstFree(const std::string& target, const std::string& base, const fs::path& dir,
                                     std::string_view prefix) {
  struct stat self {};
  if (::stat(target.c_str(), &self) != 0) return Fail(SystemError("stat", target, errno));
  int err = 0;
  for (int n = 0; n < 10000; ++n) {
    const std::string to = nthName(base, n);
    if (internal::link_file(target.c_str(), to.c_str()) == 0) return fs::path(to);
    err = errno;
    if (err == EEXIST) {
      struct stat there {};
      if (::lstat(to.c_str(), &there) == 0 && there.st_dev == self.st_dev && there.st_ino == self.st_ino) {
        return fs::path(to);
      }
      continue;
    }
    if (!noHardLinks(err)) return Fail(SystemError("link", target + " " + to, err));
    auto copy = copyToTemp(target, dir, prefix);
    if (!copy) return Fail(copy.error());
    auto named = renameFirstFree(*copy, base);
    if (!named) ::unlink(copy->c_str());
    return named;
  }
  return Fail(SystemError("link", target + " " + base + ".*", err));
}

// ReplaceFileAtomic, keeping the current file as "<path><aside>" (named per
// naming); *kept_as, when given, is set to where it is kept.
Status replaceKeeping(const fs::path& path, std::string_view data, const AtomicReplaceOptions& options,
                      std::string_view aside, AsideName naming, std::optional<fs::path>* kept_as) {
  const AtomicReplaceErrors& texts = options.errors;
  const fs::path dir = dirOf(path);
  if (options.create_dir) {
    if (auto st = EnsureDir(dir); !st) return failWith(texts.create_dir, st.error());
  }

  TempGuard guard;
  std::string temp;
  Fd fd;
  if (!options.temp_name.empty()) {
    temp = (dir / options.temp_name).string();
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) return failWith(texts.create_temp, SystemError("open", temp, errno));
    fd.reset(raw);
  } else {
    auto raw = createTemp(dir, options.temp_prefix, temp);
    if (!raw) return failWith(texts.create_temp, raw.error());
    fd.reset(*raw);
  }
  guard.set(temp);
  if (auto st = fillTemp(fd, temp, data, options.sync_file,
                         {&texts.chmod, &texts.write, &texts.sync, &texts.close});
      !st) {
    return st;
  }

  const std::string target = path.string();
  const std::string kept = withSuffix(path, aside);
  if (options.remove_backup_without_current && naming == AsideName::kReplace) ::unlink(kept.c_str());
  struct stat cur{};
  bool had_current = false;
  if (!options.keep_backup) {
    // Nothing to set aside: the rename replaces the current file.
  } else if (::stat(target.c_str(), &cur) == 0) {
    had_current = true;
  } else if (errno != ENOENT) {
    return failWith(texts.check, SystemError("stat", target, errno));
  }
  if (had_current) {
    if (!texts.not_regular.empty() && !S_ISREG(cur.st_mode)) return Fail(texts.not_regular);
    // The kept name is a second name of the current file (or a copy of it),
    // and the new file then takes the path over in one rename: a reader
    // never finds the path missing.
    if (naming == AsideName::kFirstFree) {
      auto named = secondNameFirstFree(target, kept, dir, options.temp_prefix);
      if (!named) return failWith(texts.backup, named.error());
      if (kept_as) *kept_as = *named;
    } else {
      if (auto st = secondNameReplacing(target, kept, dir, options.temp_prefix); !st) {
        return failWith(texts.backup, st.error());
      }
      if (kept_as) *kept_as = fs::path(kept);
    }
  }
  if (auto st = renameFile(temp, target); !st) {
    (void)SyncDir(dir);
    return failWith(texts.replace, st.error());
  }
  guard.dismiss();
  // The data is in place but may not survive a power cut: the caller hears
  // of it (a retry writes the same again).
  if (auto st = SyncDir(dir); !st) return failWith(texts.sync, st.error());
  return Ok();
}

}  // namespace

Status ReplaceFileAtomic(const fs::path& path, std::string_view data, const AtomicReplaceOptions& options) {
  return replaceKeeping(path, data, options, ".bak", AsideName::kReplace, nullptr);
}

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  static const AtomicReplaceOptions kDefaults;
  return ReplaceFileAtomic(path, data, kDefaults);
}

Result<std::optional<fs::path>> RestoreFromBytes(const fs::path& path, std::string_view data,
                                                 std::string_view temp_prefix, AsideName naming) {
  AtomicReplaceOptions options;  // every error unwrapped
  options.temp_prefix = std::string(temp_prefix);
  options.remove_backup_without_current = true;  // with kReplace, an older .corrupt goes in any case
  std::optional<fs::path> kept;
  if (auto st = replaceKeeping(path, data, options, ".corrupt", naming, &kept); !st) return Fail(st.error());
  return kept;
}

Status MoveAside(const fs::path& path, std::string_view suffix) {
  const std::string aside = withSuffix(path, suffix);
  ::unlink(aside.c_str());
  if (auto st = renameFile(path.string(), aside); !st) return st;
  return SyncDir(dirOf(path));
}

Result<fs::path> KeepAside(const fs::path& path, std::string_view suffix) {
  auto to = renameFirstFree(path.string(), withSuffix(path, suffix));
  if (!to) return to;
  if (auto st = SyncDir(dirOf(path)); !st) return Fail(st.error());
  return to;
}

Result<fs::path> KeepSecondName(const fs::path& path, std::string_view suffix, std::string_view temp_prefix) {
  auto to = secondNameFirstFree(path.string(), withSuffix(path, suffix), dirOf(path), temp_prefix);
  if (!to) return to;
  if (auto st = SyncDir(dirOf(path)); !st) return Fail(st.error());
  return to;
}

Result<std::string> ReadFile(const fs::path& path) {
  const std::string name = path.string();
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", name, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<RecoveredText> ReadWithRecovery(const fs::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       const RecoveryOptions& options, Logger* log) {
  const RecoveryTexts& texts = options.texts;
  RecoveredText out;
  auto primary = ReadFile(path);
  if (!primary && !primary.error().Is(ErrorKind::NotFound)) return failWith(texts.read, primary.error());
  const bool missing = !primary.has_value();
  if (missing) {
    out.file_error = primary.error();
  } else {
    auto st = parse(*primary);
    if (st) {
      out.text = std::move(*primary);
      out.source = RecoverySource::Primary;
      return out;
    }
    out.file_error = st.error();
  }

  const std::string bak = withSuffix(path, ".bak");
  bool backup_parsed = false;  // read, then refused by the parser
  if (!missing || options.missing_tries_backup) {
    auto backup = ReadFile(bak);
    if (backup) {
      const auto& check = options.parse_backup ? options.parse_backup : parse;
      auto st = check(*backup);
      if (st) {
        auto r = RestoreFromBytes(path, *backup, options.restore_temp_prefix, options.aside_names);
        if (!r) return failWith(texts.restore, r.error());
        if (*r) out.kept.push_back(**r);
        if (log && !texts.log_restored.empty()) log->Warn(texts.log_restored, {{"path", path.string()}});
        out.text = std::move(*backup);
        out.source = RecoverySource::Backup;
        return out;
      }
      out.backup_error = st.error();
      backup_parsed = true;
    } else if (!backup.error().Is(ErrorKind::NotFound)) {
      out.backup_error = backup.error();
    }
  }

  // Moves an unusable file aside as "<file>.corrupt", named per aside_names;
  // answers where it went.
  auto setAside = [&](const fs::path& file) -> Result<fs::path> {
    if (options.aside_names == AsideName::kFirstFree) return KeepAside(file, ".corrupt");
    if (auto st = MoveAside(file, ".corrupt"); !st) return Fail(st.error());
    return fs::path(withSuffix(file, ".corrupt"));
  };

  if (missing) {
    // An empty start; an unusable backup is the operator's, so it stays.
    if (out.backup_error) {
      if (options.keep_bad_backup_aside) {
        auto aside = setAside(bak);
        if (!aside) return failWith(texts.keep_aside, aside.error());
        out.kept.push_back(*aside);
        if (log && !texts.log_backup_kept.empty()) {
          log->Error(texts.log_backup_kept,
                     {{"path", path.string()}, {"backup", aside->string()}, {"error", *out.backup_error}});
        }
      } else if (log && !texts.log_backup_kept.empty()) {
        log->Warn(texts.log_backup_kept, {{"path", bak}, {"error", *out.backup_error}});
      }
    }
    out.source = RecoverySource::Missing;
    return out;
  }

  // Both unusable: nothing is deleted.
  std::string kept = path.string();
  if (options.move_unusable_aside || options.fresh_when_unusable) {
    if (auto r = setAside(path); !r) {
      if (log && !texts.log_move_failed.empty()) {
        log->Error(texts.log_move_failed, {{"path", path.string()}, {"error", r.error()}});
      }
      if (options.fresh_when_unusable) return failWith(texts.unusable, *out.file_error);
    } else {
      kept = r->string();
      out.kept.push_back(*r);
    }
  }
  if (log && !backup_parsed && !out.backup_error && !texts.log_no_backup.empty()) {
    log->Error(texts.log_no_backup, {{"path", kept}, {"backup", bak}, {"error", *out.file_error}});
  } else if (log && !texts.log_both_unusable.empty()) {
    log->Error(texts.log_both_unusable, {{"path", kept}, {"error", *out.file_error}});
  }
  if (options.fresh_when_unusable) {
    out.source = RecoverySource::Unusable;
    return out;
  }
  if (backup_parsed && options.both_unusable) return Fail(options.both_unusable(*out.file_error, *out.backup_error));
  return failWith(texts.unusable, *out.file_error);
}

Result<RecoveredText> ReadWithRecovery(const fs::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       Logger* log) {
  static const RecoveryOptions kFirstPolicy = [] {
    RecoveryOptions o;
    o.keep_bad_backup_aside = false;
    o.texts.log_restored = "已从备份恢复文件";
    o.texts.log_backup_kept = "备份文件不可用，已保留";
    o.texts.log_both_unusable = "文件及其备份都无法使用，已保留";
    o.texts.log_move_failed = "无法移走损坏的文件";
    return o;
  }();
  return ReadWithRecovery(path, parse, kFirstPolicy, log);
}

Status CreateFileExclusive(const fs::path& path, std::string_view data) {
  const fs::path dir = dirOf(path);
  std::string temp;
  auto raw = createTemp(dir, ".tmp-create-", temp);
  if (!raw) return Fail(raw.error());
  Fd fd(*raw);
  TempGuard guard;
  guard.set(temp);
  if (auto st = fillTemp(fd, temp, data, true, {nullptr, nullptr, nullptr, nullptr}); !st) return st;
  const std::string target = path.string();
  // link() refuses an existing name, so exactly one creator wins and readers
  // only ever see the complete file.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    Error e = SystemError("link", temp + " " + target, err);
    if (err == EEXIST) return Fail(Error(e.message(), ErrorKind::AlreadyExists));
    return Fail(e);
  }
  // Linked, but perhaps not durable: reported like any other failure.
  return SyncDir(dir);
}

Error PathlessFileError(std::string_view summary, const Error& cause) {
  const auto* sys = cause.As<SystemErrorDetail>();
  if (sys == nullptr) return cause;
  const int err = sys->errno_value;
  std::string_view reason;
  switch (err) {
    case ENOSPC: reason = "磁盘空间不足"; break;
    case EDQUOT: reason = "磁盘配额已用完"; break;
    case EROFS: reason = "文件系统只读"; break;
    case EACCES:
    case EPERM: reason = "没有写入权限"; break;
    case EIO: reason = "磁盘读写错误"; break;
    case EMFILE:
    case ENFILE: reason = "打开的文件过多"; break;
    case ENOENT:
    case ENOTDIR: reason = "数据目录不存在"; break;
    default: reason = "文件写入失败"; break;
  }
  std::string message(summary);
  message += "：";
  message += reason;
  return Error(std::move(message), ErrorKind::Io, std::make_shared<SystemErrorDetail>(err));
}

}  // namespace base
