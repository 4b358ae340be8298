// Install: the verified download and the launch of the hand-over copy.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/guarded.h"
#include "base/random.h"
#include "base/timer_queue.h"
#include "base/text.h"
#include "updater/updater.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "更新任务正在执行";
constexpr int64_t kChecksumLimit = 1024 * 1024;
// The figure in this text is fixed, while the limit applied comes from env_.max_package_bytes;
// change the two together.
constexpr const char* kTooLarge = "更新包大小超过 256 MiB 限制";

// Adds "Authorization: Bearer <token>" when ZEVER_UDIZAVAVER_UPDATE_TOKEN,
// read afresh and trimmed, is not empty.
void authorizeRequest(httpclient::Request& req) {
  const char* env = std::getenv("ZEVER_UDIZAVAVER_UPDATE_TOKEN");
  // getenv gives null for an unset variable, so "" stands in for it. A variable holding only
  // blanks also ends up empty, and no header is added.
  const std::string token(base::TrimSpace(env != nullptr ? env : ""));
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
}

// write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// other 6. An interrupted call is repeated. After a failure the part already written stays in the
// file, so the callers have to discard it.
base::Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates ".download-<digits>.tmp" exclusively in dir, mode 0600.
base::Result<std::pair<int, fs::path>> createTemp(const fs::path& dir) {
  // O_EXCL makes open fail on an existing name instead of reusing that file. Only that failure
  // leads to another random name; any other error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto bytes = base::CryptoRandomBytes(8);
    if (!bytes) return base::Fail(bytes.error());
    uint64_t v = 0;
    for (unsigned char c : *bytes) v = (v << 8) | c;
    // The eight random bytes fill v exactly, and the remainder keeps the name to at most ten
    // digits, without leading zeros.
    const fs::path p = dir / (".download-" + std::to_string(v % 10000000000ULL) + ".tmp");
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, p);
    if (errno != EEXIST) return base::Fail(base::SystemError("open", p.string(), errno));
  }
  return base::Fail(base::SystemError("open", (dir / ".download-*.tmp").string(), EEXIST));
}

// The file is removed unless released; the descriptor is closed when open.
struct TempFile {
  // -1 means nothing to close. Code that closes the descriptor itself must set this first, or the
  // destructor would close a number that may by then belong to another file.
  int fd = -1;
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Copies src to dst (created or truncated with mode), flushed to disk.
base::Status copyFile(const fs::path& src, const fs::path& dst, unsigned mode) {
  // The mode counts only when dst is created; an existing file is truncated and keeps its
  // permissions.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::SystemError("open", src.string(), errno));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // close may overwrite errno, so the reason for the failed open is saved first.
    const int e = errno;
    ::close(in);
    return base::Fail(base::SystemError("open", dst.string(), e));
  }
  // Holds the earliest failure. Later steps still close both descriptors but do not replace the
  // error that explains the rest.
  std::optional<base::Error> first;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      first = base::SystemError("read", src.string(), errno);
      break;
    }
    if (auto st = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !st) {
      first = st.error();
      break;
    }
  }
  if (!first && ::fsync(out) != 0) first = base::SystemError("sync", dst.string(), errno);
  // close can report a write error that was held back until now, so its result counts unless an
  // earlier failure is already recorded.
  if (::close(out) != 0 && !first) first = base::SystemError("close", dst.string(), errno);
  ::close(in);
  if (first) return base::Fail(*first);
  return base::Ok();
}

httpclient::Request Manager::assetRequest(const std::string& url) const {
  httpclient::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", "Zever-Udizavaver-Suite/" + current_}};
  authorizeRequest(req);
  req.timeout = env_.request_timeout;
  // Only https, also after redirects: a plain hop would let anyone on the
  // path swap both the checksum list and the package.
  req.protocols = "https";
  req.redirect_protocols = "https";
  req.max_redirects = 10;
  return req;
}

base::Result<std::string> Manager::downloadBytes(const base::ContextPtr& ctx, const std::string& /*name*/,
                                                 const std::string& url, int64_t declared, int64_t limit) {
  // The declared size allows a refusal without any request; max_body_bytes below holds the actual
  // body to the same limit, whatever was declared.
  if (declared > limit) return base::Fail(std::string(httpclient::kBodyTooLargeMessage), base::ErrorKind::Full);
  httpclient::Request req = assetRequest(url);
  req.max_body_bytes = limit;
  // Turns any status but 200 into an error, so that an error page is not handed on as the checksum
  // list.
  req.on_head = [](const httpclient::Response& head) -> base::Status {
    if (head.status != 200) return base::Fail("HTTP " + std::to_string(head.status));
    return base::Ok();
  };
  auto res = httpclient::Do(ctx, req);
  if (!res) return base::Fail(res.error());
  return std::move(res->body);
}

// Clears the installing mark; a null err leaves last_error as it is.
void Manager::finishInstall(const base::Error* err) {
  std::lock_guard lk(mu_);
  status_.installing = false;
  if (err != nullptr) status_.last_error = err->message();
}

// Gets the checksum list first, then streams the package into a temporary file while hashing it.
// The package takes its final name only after the digests match, so a failed or broken download
// never appears under that name.
base::Result<fs::path> Manager::downloadAndVerify(const base::ContextPtr& ctx, const Release& release) {
  auto name = PlatformAssetName(env_.os, env_.arch);
  if (!name) return base::Fail(name.error());
  const Asset* package = nullptr;
  const Asset* sums = nullptr;
  for (const auto& a : release.assets) {
    // The first match wins and later duplicates are ignored. An asset without an https address is
    // passed over as if it were absent.
    if (package == nullptr && a.name == *name && base::StartsWith(a.browser_download_url, "https://")) package = &a;
    if (sums == nullptr && a.name == "SHA256SUMS" && base::StartsWith(a.browser_download_url, "https://")) sums = &a;
  }
  if (package == nullptr) return base::Fail("Release 缺少当前平台更新包 " + *name);
  // Declared outside the if because sums may point to it until the list has been downloaded.
  Asset from_checksum_url;
  if (sums == nullptr) {
    if (!base::StartsWith(release.checksum_url, "https://")) return base::Fail("Release 缺少 SHA256SUMS，已拒绝更新");
    from_checksum_url.name = "SHA256SUMS";
    from_checksum_url.browser_download_url = release.checksum_url;
    sums = &from_checksum_url;
  }
  auto list = downloadBytes(ctx, sums->name, sums->browser_download_url, sums->size, kChecksumLimit);
  if (!list) return base::FailWrap("下载 SHA256SUMS", list.error());
  auto [expected, listed] = ParseChecksum(*list, *name);
  // Without an entry for this platform's file there is nothing to compare with, so the install
  // stops before the package is fetched.
  if (!listed) return base::Fail("SHA256SUMS 未包含 " + *name);
  const int64_t limit = env_.max_package_bytes;
  if (package->size > limit) return base::Fail(kTooLarge);

  const fs::path dir = configPath_.parent_path() / "updates" / safeVersion(release.tag_name);
  if (auto st = base::EnsureDir(dir); !st) return base::FailWrap("创建更新目录", st.error());
  const fs::path final_path = dir / *name;
  // The temporary file lies in the directory of the final name, so the later rename stays within
  // one filesystem.
  auto created = createTemp(dir);
  if (!created) return base::Fail(created.error());
  TempFile tmp;
  tmp.fd = created->first;
  tmp.path = created->second;

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("保存更新包: SHA-256 初始化失败");
  }
  httpclient::Request req = assetRequest(package->browser_download_url);
  req.max_body_bytes = limit;
  // Tells a failure before any response from one while the body was being stored; the two get
  // different messages below.
  bool head_seen = false;
  std::optional<base::Error> status_error;
  req.on_head = [&](const httpclient::Response& head) -> base::Status {
    head_seen = true;
    if (head.status != 200) {
      status_error = base::Error("下载更新包返回 HTTP " + std::to_string(head.status));
      return base::Fail(*status_error);
    }
    return base::Ok();
  };
  // One pass: every piece goes to the file and into the digest.
  auto sink = [&](std::string_view chunk) -> base::Status {
    if (auto st = writeAll(tmp.fd, chunk, tmp.path); !st) return st;
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    return base::Ok();
  };
  auto res = httpclient::Do(ctx, req, sink);
  if (!res) {
    // Tested first because head_seen is also true after a refused status, and the HTTP code would
    // be lost in the general message.
    if (status_error) return base::Fail(*status_error);
    if (res.error().As<httpclient::BodyTooLarge>() != nullptr) return base::Fail(kTooLarge);
    if (head_seen) return base::FailWrap("保存更新包", res.error());
    return base::FailWrap("下载更新包", res.error());
  }
  if (::fsync(tmp.fd) != 0) return base::FailWrap("保存更新包", base::SystemError("sync", tmp.path.string(), errno));
  const int fd = tmp.fd;
  // Cleared before close, even if close fails, so that tmp's destructor does not close the same
  // number again.
  tmp.fd = -1;
  if (::close(fd) != 0) return base::FailWrap("保存更新包", base::SystemError("close", tmp.path.string(), errno));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  const std::string actual = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
  // The list may write its hex digits in upper case, so they are lowered before the comparison.
  if (base::AsciiLower(expected) != actual) {
    return base::Fail("更新包 SHA256 校验失败：期望 " + expected + "，实际 " + actual);
  }
  // createTemp made the file 0600; the package is to run as the program and needs the execute bit,
  // set before the final name shows it.
  if (::chmod(tmp.path.c_str(), 0700) != 0) return base::Fail(base::SystemError("chmod", tmp.path.string(), errno));
  ::unlink(final_path.c_str());
  if (::rename(tmp.path.c_str(), final_path.c_str()) != 0) {
    return base::FailWrap("保存已校验更新包",
                          base::SystemError("rename", tmp.path.string() + " " + final_path.string(), errno));
  }
  // The rename has moved the file away from tmp.path, so the destructor has nothing left to
  // remove.
  tmp.keep = true;
  (void)base::SyncDir(dir);  // the package is in place either way
  return final_path;
}

// Starts a copy of the running program with the arguments for the hand-over, so the copy can
// replace the program file while this process shuts down. Success means only that the copy was
// started, not that the update was applied.
base::Status Manager::launchApplyHelper(const fs::path& package) {
  auto exe = env_.executable ? env_.executable() : [] () -> base::Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::SystemError("readlink", "/proc/self/exe", ec.value()));
    return p;
  }();
  if (!exe) return base::FailWrap("定位当前程序", exe.error());
  std::error_code ec;
  const fs::path target = fs::absolute(*exe, ec);
  if (ec) return base::Fail(base::SystemError("abs", exe->string(), ec.value()));

  // The hand-over renames the package into the program's place: check now,
  // while this process still runs, that the rename can work.
  struct stat pkg_st {}, dir_st {};
  if (::stat(package.c_str(), &pkg_st) != 0) return base::Fail(base::SystemError("stat", package.string(), errno));
  const fs::path target_dir = target.parent_path();
  if (::stat(target_dir.c_str(), &dir_st) != 0) {
    return base::Fail(base::SystemError("stat", target_dir.string(), errno));
  }
  if (pkg_st.st_dev != dir_st.st_dev) return base::Fail("更新包与当前程序不在同一文件系统");

  const fs::path updates = configPath_.parent_path() / "updates";
  if (auto st = base::EnsureDir(updates); !st) return st;
  const auto nanos = base::UnixNanos(env_.clock->Now());
  // Process id and nanoseconds keep the names of separate launches apart. CleanupHelpers finds
  // these copies by the directory and the "update-helper-" prefix, so all three must stay in step.
  const fs::path helper =
      updates / ("update-helper-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".exe");
  if (auto st = copyFile(target, helper, 0700); !st) {
    ::unlink(helper.c_str());  // no partial copy stays behind
    return base::FailWrap("准备更新助手", st.error());
  }
  Command cmd;
  cmd.program = helper;
  cmd.args = {"-apply-update", package.string(), "-update-target", target.string(), "-restart-config",
              configPath_.string()};
  // systemd sets INVOCATION_ID for the services it runs. In that mode Apply swaps the files and
  // returns without starting the program itself.
  if (const char* inv = std::getenv("INVOCATION_ID"); inv != nullptr && inv[0] != '\0') {
    cmd.args.push_back("-systemd-update");
  }
  cmd.dir = target_dir;
  if (auto st = env_.startCommand(cmd); !st) {
    ::unlink(helper.c_str());
    return base::FailWrap("启动更新助手", st.error());
  }
  return base::Ok();
}

std::pair<Status, base::Status> Manager::Install(const base::ContextPtr& ctx_in) {
  const base::ContextPtr ctx = ctx_in ? ctx_in : base::Background();
  Release release;
  bool available = false;
  {
    std::lock_guard lk(mu_);
    // Turns a second caller away before any network work; the same test follows again below,
    // because the lock is released in between.
    if (status_.checking || status_.installing) return {status_, base::Fail(std::string(kBusy))};
    release = release_;
    available = status_.available;
  }
  if (!available || release.tag_name.empty()) {
    auto [checked, err] = Check(ctx);
    // err is true on success, so this is the branch for a failed check.
    if (!err) return {Status(), err};
    std::lock_guard lk(mu_);
    release = release_;
    available = status_.available;
  }
  if (!available) return {Status(), base::Fail("当前已是最新版本")};
  {
    std::lock_guard lk(mu_);
    // Another caller may have started while the lock was free. Testing and setting the mark under
    // one lock lets a single install through.
    if (status_.checking || status_.installing) return {status_, base::Fail(std::string(kBusy))};
    status_.installing = true;
    status_.last_error.clear();
  }
  // Runs without the lock, so the status can still be read during a long download; the local copy
  // of release keeps its data steady meanwhile.
  auto package = downloadAndVerify(ctx, release);
  base::Status launched = package ? launchApplyHelper(*package) : base::Status(base::Fail(package.error()));
  if (!launched) {
    // Only a failure clears the mark here. After a success it stays set, so a further Install is
    // answered as busy while the restart is pending.
    finishInstall(&launched.error());
    return {Status(), launched};
  }
  logger_->Info("更新包校验完成，准备重启安装", {{"version", release.tag_name}});
  if (restart_) {
    // The restart hook only asks for a stop, so the shared timer can run it.
    base::TimerQueue::Shared().After(env_.restart_delay, [restart = restart_, log = logger_] {
      base::RunGuarded("更新重启", restart, log.get());
    });
  }
  return {Status(), base::Ok()};
}

}  // namespace updater
