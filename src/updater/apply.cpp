// The hand-over mode and the clean-up of hand-over copies.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "updater/updater.h"

extern char** environ;

namespace updater {

namespace fs = std::filesystem;

namespace {

// Go's filepath.Abs: absolute against the working directory, then cleaned
// (no trailing separator except for the root).
fs::path absoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  return base::CleanPath(ec ? fs::path(p) : abs);
}

base::Error renameError(const fs::path& from, const fs::path& to, int err) {
  return base::SystemError("rename", from.string() + " " + to.string(), err);
}

base::Status renameOnce(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(renameError(from, to, errno));
  return base::Ok();
}

base::Status exchangeOnce(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return base::Fail(renameError(a, b, errno));
  }
  return base::Ok();
}

// The filesystem (or kernel) has no atomic exchange: use two renames.
bool exchangeUnsupported(const base::Error& e) {
  auto* d = e.As<base::SystemErrorDetail>();
  return d != nullptr && (d->errno_value == EINVAL || d->errno_value == ENOSYS || d->errno_value == ENOTSUP ||
                          d->errno_value == EXDEV);
}

struct Waits {
  const ApplyTiming& timing;
  std::shared_ptr<const base::Clock> clock;
  void sleep(std::chrono::milliseconds d) const {
    if (timing.sleep) {
      timing.sleep(d);
    } else {
      base::Sleep(d);
    }
  }
};

// Tries op until it succeeds or the limit has passed (at least once), waiting
// retry_every between attempts; returns the last failure.
template <class Op>
base::Status retryRename(const Op& op, std::chrono::milliseconds limit, const Waits& w) {
  const base::SystemTime deadline = w.clock->Now() + limit;
  for (;;) {
    auto st = op();
    if (st) return st;
    if (w.clock->Now() > deadline) return st;
    w.sleep(w.timing.retry_every);
  }
}

void syncParent(const fs::path& p) { (void)base::SyncDir(p.parent_path()); }

}  // namespace

base::Status StartProcess(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(base::SystemError("fork/exec", cmd.program.string(), rc));
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> storage;
  storage.push_back(cmd.program.string());
  storage.insert(storage.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process blocks its stop signals; the new program starts with none
  // blocked and the default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::SystemError("fork/exec", cmd.program.string(), rc));
  return base::Ok();
}

base::Status Apply(const std::string& downloaded_file, const std::string& target_executable,
                   const std::string& restart_config, bool systemd_update) {
  return ApplyWithTiming(downloaded_file, target_executable, restart_config, systemd_update, ApplyTiming{});
}

base::Status ApplyWithTiming(const std::string& downloaded_file, const std::string& target_executable,
                             const std::string& restart_config, bool systemd_update, const ApplyTiming& timing) {
  const std::string target_text(base::TrimSpace(target_executable));
  const fs::path source = absoluteClean(std::string(base::TrimSpace(downloaded_file)));
  // A blank target would otherwise resolve to the working directory itself.
  if (target_text.empty()) return base::Fail("更新目标无效", base::ErrorKind::InvalidArgument);
  const fs::path target = absoluteClean(target_text);
  if (source == target || target.filename().empty() || target == target.root_path()) {
    return base::Fail("更新目标无效", base::ErrorKind::InvalidArgument);
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) {
    return base::Fail("已下载的更新包无效", base::ErrorKind::InvalidArgument);
  }
  const Waits waits{timing, timing.clock ? timing.clock : base::DefaultClock()};

  waits.sleep(timing.initial_wait);

  const fs::path previous = fs::path(target.string() + ".previous");
  ::unlink(previous.c_str());

  // Preferred: swap package and target in one step, so the target path is
  // never empty, then move the old program (now at the package's path) aside.
  bool swapped = false;
  auto exchanged = retryRename([&] { return exchangeOnce(source, target); }, timing.backup_limit, waits);
  if (exchanged) {
    if (auto moved = renameOnce(source, previous); !moved) {
      (void)exchangeOnce(source, target);  // put everything back as it was
      return base::FailWrap("备份当前程序", moved.error());
    }
    swapped = true;
  } else if (!exchangeUnsupported(exchanged.error())) {
    return base::FailWrap("备份当前程序", exchanged.error());
  }
  if (!swapped) {
    if (auto r = retryRename([&] { return renameOnce(target, previous); }, timing.backup_limit, waits); !r) {
      return base::FailWrap("备份当前程序", r.error());
    }
    if (auto r = retryRename([&] { return renameOnce(source, target); }, timing.install_limit, waits); !r) {
      (void)renameOnce(previous, target);
      syncParent(target);
      return base::FailWrap("安装新版本", r.error());
    }
  }
  syncParent(target);
  if (systemd_update) return base::Ok();

  std::vector<std::string> args;
  if (!base::TrimSpace(restart_config).empty()) {
    args.push_back("-config");
    args.push_back(restart_config);
  }
  if (auto r = StartProcess(Command{target, args, target.parent_path()}); !r) {
    // One rename puts the old program back over the new one.
    (void)renameOnce(previous, target);
    syncParent(target);
    return base::FailWrap("启动新版本并回滚", r.error());
  }
  return base::Ok();
}

void CleanupHelpers(const fs::path& config_path) {
  const fs::path dir = config_path.parent_path() / "updates";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    if (!base::StartsWith(entry.path().filename().string(), "update-helper-")) continue;
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory || type_ec) continue;
    std::error_code rm_ec;
    fs::remove(entry.path(), rm_ec);
  }
}

}  // namespace updater
