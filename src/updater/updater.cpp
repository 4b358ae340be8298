/*
 * Swaps an installed executable for a downloaded one and starts it, undoing the swap when a later
 * step fails. ApplyWithTiming checks the paths, waits, renames the target to "<target>.previous",
 * renames the download into its place and, unless systemd_update is set, spawns it. The order
 * matters because the ".previous" file is the only source for a rollback. The forward renames are
 * retried up to a limit, the rollback ones tried once. Apart from this, Manager::New stores its
 * settings and CleanupHelpers sweeps leftover helper files.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace updater {

namespace fs = std::filesystem;

std::shared_ptr<Manager> Manager::New(fs::path config_path, std::string current_version, bool enabled,
                                      std::string manifest_url, int64_t check_interval_minutes, bool auto_install,
                                      base::LoggerPtr logger, RestartHook restart_hook) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Manager> m(new Manager());
  m->config_path_ = std::move(config_path);
  m->current_version_ = std::string(base::TrimSpace(current_version));
  m->enabled_ = enabled;
  m->manifest_url_ = std::move(manifest_url);
  m->check_interval_minutes_ = check_interval_minutes;
  m->auto_install_ = auto_install;
  m->logger_ = logger ? std::move(logger) : base::DiscardLogger();
  m->restart_hook_ = std::move(restart_hook);
  return m;
}

void Manager::Run(const base::ContextPtr& ctx) {
  if (!enabled_ || !ctx) return;
  // The manifest check is not wired in yet; the task only lives as long as
  // the program so that its place in the start-up and shutdown stays right.
  ctx->Wait();
}

namespace {

// Go's filepath.Abs: absolute against the working directory, then cleaned
// (no trailing separator except for the root).
fs::path absoluteClean(const std::string& p) {
  // With /opt as working directory, "bin/../app/" becomes /opt/bin/../app/, then /opt/app/, then
  // /opt/app. With the last slash left on, filename() would be empty and ApplyWithTiming would
  // refuse the target.
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) abs = fs::path(p);
  abs = abs.lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

base::Error renameError(const fs::path& from, const fs::path& to, int err) {
  return base::SystemError("rename", from.string() + " " + to.string(), err);
}

base::Status renameOnce(const fs::path& from, const fs::path& to) {
  // errno is read as an argument, before renameError builds strings that could change it.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(renameError(from, to, errno));
  return base::Ok();
}

// Retries the rename every timing.retry_every until limit has passed.
base::Status renameRetrying(const fs::path& from, const fs::path& to, std::chrono::milliseconds limit,
                            const ApplyTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = renameOnce(from, to);
    if (st) return st;
    // Gives up once the next try would fall past the deadline, instead of sleeping for nothing. A
    // limit of 10000 ms with 250 ms steps gives about 40 tries, and even a zero limit gives one.
    // The kind of error makes no difference.
    if (std::chrono::steady_clock::now() + timing.retry_every > deadline) return st;
    std::this_thread::sleep_for(timing.retry_every);
  }
}

// Starts the program without waiting for it: stdin from /dev/null, standard
// output and error inherited, working directory dir.
base::Status startProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(base::SystemError("fork/exec", program.string(), rc));
  }
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // storage must be complete before argv takes pointers into it, since growing the vector would
  // move the strings.
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process blocks its stop signals; the new program starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not use errno. Success means only that the
  // program was started; if it exits soon after, nothing here notices.
  if (rc != 0) return base::Fail(base::SystemError("fork/exec", program.string(), rc));
  return base::Ok();
}

}  // namespace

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
  // Runs before the wait and the first rename, so a missing or empty package fails with the target
  // untouched.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) {
    return base::Fail("已下载的更新包无效", base::ErrorKind::InvalidArgument);
  }

  std::this_thread::sleep_for(timing.initial_wait);

  // Same directory as the target, so this rename stays within one file system. Only one earlier
  // program is kept: the next line drops an older one.
  const fs::path previous = fs::path(target.string() + ".previous");
  ::unlink(previous.c_str());
  if (auto r = renameRetrying(target, previous, timing.backup_limit, timing); !r) {
    return base::FailWrap("备份当前程序", r.error());
  }
  // rename cannot cross file systems, so the download must lie on the same one as the target.
  if (auto r = renameRetrying(source, target, timing.install_limit, timing); !r) {
    (void)renameOnce(previous, target);
    return base::FailWrap("安装新版本", r.error());
  }
  if (systemd_update) return base::Ok();

  std::vector<std::string> args;
  if (!base::TrimSpace(restart_config).empty()) {
    args.push_back("-config");
    args.push_back(restart_config);
  }
  if (auto r = startProcess(target, args, target.parent_path()); !r) {
    ::unlink(target.c_str());
    (void)renameOnce(previous, target);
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
    // symlink_status looks at the link itself: a link to a directory is removed, a real directory
    // stays.
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory || type_ec) continue;
    // Kept apart from ec, which ends the loop, so one failed removal does not stop the rest.
    std::error_code rm_ec;
    fs::remove(entry.path(), rm_ec);
  }
}

}  // namespace updater
