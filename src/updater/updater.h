// The self-update: the periodic manifest check, the verified download and the
// launch of the hand-over copy (Manager), the hand-over itself (Apply), and
// the clean-up of hand-over copies left behind by an earlier update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace updater {

// Called by the updater one second after it has started the hand-over of an
// installed update; the start-up passes its stop function. Must be safe from
// any thread.
using RestartHook = std::function<void()>;

// One downloadable item of a release.
struct Asset {
  std::string name;
  std::string browser_download_url;  // absolute after a successful check
  int64_t size = 0;                  // 0: not declared
};

// The update manifest.
struct Release {
  std::string tag_name;
  std::string name;
  std::string body;
  std::string html_url;
  bool draft = false;
  bool prerelease = false;
  std::optional<base::SystemTime> published_at;  // nothing: the zero time
  std::string checksum_url;
  std::vector<Asset> assets;
  std::string SourceURL;  // the manifest address it was read from
};

// The state the console shows.
struct Status {
  std::string current_version;
  std::string latest_version;
  bool available = false;
  bool checking = false;
  bool installing = false;
  std::optional<base::SystemTime> last_checked_at;  // nothing before the first check
  std::string last_error;
  std::string release_name;
  std::string release_notes;
  std::string release_url;
  std::optional<base::SystemTime> published_at;
  config::Updates settings;
};

// The JSON form the console sends: keys in the documented order, the empty
// texts left out, the times in RFC 3339 ("0001-01-01T00:00:00Z" when unset).
std::string StatusJSON(const Status& s);

// A process the updater starts without waiting for it.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path dir;      // working directory
};

// Starts cmd without waiting: no standard input, this process's standard
// output and error, no blocked signals.
base::Status StartProcess(const Command& cmd);

// What the manager takes from its surroundings; tests replace parts of it.
struct Environment {
  std::shared_ptr<const base::Clock> clock;  // null: the real clock
  // Waits d or until ctx ends (false then); null: ctx->SleepFor. A test
  // sleeper may move a fake clock instead of waiting.
  std::function<bool(const base::ContextPtr& ctx, base::Nanos d)> sleep;
  // Path of the running program; null: /proc/self/exe.
  std::function<base::Result<std::filesystem::path>()> executable;
  // Starts the hand-over copy; null: StartProcess.
  std::function<base::Status(const Command&)> startCommand;
  std::string os;    // empty: BuildOS(), the platform this program was built for
  std::string arch;  // empty: BuildArch()
  int64_t max_package_bytes = 256LL << 20;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(1);
};

// Copies src to dst (created or truncated with mode), flushed to disk; the
// first failure of copying, flushing or closing is returned.
base::Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst, unsigned mode);

// The platform of this build ("linux"/"amd64" here).
std::string_view BuildOS();
std::string_view BuildArch();

// Update checker and installer; one per process. All methods are safe from
// any thread; Check and Install exclude each other (the second one is refused
// with "更新任务正在执行"). No lock is held during network or file work.
class Manager {
 public:
  static std::shared_ptr<Manager> New(std::filesystem::path config_path, std::string current_version,
                                      config::Updates settings, base::LoggerPtr logger, RestartHook restart,
                                      Environment env = {});
  // The start-up's form.
  static std::shared_ptr<Manager> New(std::filesystem::path config_path, std::string current_version, bool enabled,
                                      std::string manifest_url, int64_t check_interval_minutes, bool auto_install,
                                      base::LoggerPtr logger, RestartHook restart_hook);

  // A copy of the state with the current settings.
  updater::Status Status() const;
  // Reads the manifest now. The Status is always filled; after a failed
  // fetch it shows the failure in last_error.
  std::pair<updater::Status, base::Status> Check(const base::ContextPtr& ctx);
  // Rewrites the "updates" section of config.json and adopts the normalised
  // values; Run keeps the interval it started with.
  std::pair<updater::Status, base::Status> UpdateSettings(const config::Updates& settings);
  // Downloads and verifies the newest release, starts the hand-over copy and
  // one second later calls the restart hook. On success installing stays set.
  std::pair<updater::Status, base::Status> Install(const base::ContextPtr& ctx);
  // The periodic check: returns at once when updates are disabled; otherwise
  // checks at once, then once per interval (at least 15 minutes), never two
  // checks at a time, until ctx ends.
  void Run(const base::ContextPtr& ctx);

  // Steps of Install, public for the tests and the benchmark.
  base::Result<std::filesystem::path> downloadAndVerify(const base::ContextPtr& ctx, const Release& release);
  base::Status launchApplyHelper(const std::filesystem::path& package);

  const std::filesystem::path& ConfigPath() const { return configPath_; }

 private:
  Manager() = default;
  base::Result<Release> fetchManifest(const base::ContextPtr& ctx, const config::Updates& settings);
  void finishInstall(const base::Error* err);
  void guardedCheck(const base::ContextPtr& ctx);
  base::Result<std::string> downloadBytes(const base::ContextPtr& ctx, const std::string& name,
                                          const std::string& url, int64_t declared, int64_t limit);
  httpclient::Request assetRequest(const std::string& url) const;
  bool sleep(const base::ContextPtr& ctx, base::Nanos d) const;

  mutable std::mutex mu_;  // guards settings_, status_, release_
  std::filesystem::path configPath_;
  std::string current_;
  config::Updates settings_;
  updater::Status status_;
  Release release_;
  base::LoggerPtr logger_;
  RestartHook restart_;
  Environment env_;
};

// Package file name of a platform; error "自动更新暂不支持 <os>/<arch>".
base::Result<std::string> PlatformAssetName(std::string_view os, std::string_view arch);
// The lower-case SHA-256 listed for name in a checksum list, if any.
std::pair<std::string, bool> ParseChecksum(std::string_view list, std::string_view name);
// 1 when a is newer than b, -1 when older, 0 when they rank equal.
int CompareVersions(std::string_view a, std::string_view b);
// The directory name for a release tag: only A-Z a-z 0-9 . - _ kept;
// "release" when nothing (or "." or "..") is left.
std::string safeVersion(std::string_view tag);

// Address rules of the manifest check (curl's URL parser, RFC 3986).
// Same scheme and host (port as written), both ignoring case.
bool sameOrigin(std::string_view a, std::string_view b);
// Resolves ref against base; error texts use label ("更新包", …): "<label>地址无效"
// or "<label>必须来自同一服务器更新源".
base::Result<std::string> resolveSameOrigin(std::string_view base, std::string_view ref, std::string_view label);
// Resolves every address of a manifest read from source_url.
base::Status resolveRelease(Release& release, std::string_view source_url);
// Decodes one manifest (anything after the first JSON value is ignored).
base::Result<Release> decodeRelease(std::string_view body);

// The waits of the hand-over; the defaults are the real ones. Tests shorten
// them or give a clock and a sleeper that moves it.
struct ApplyTiming {
  std::chrono::milliseconds initial_wait{1500};   // lets the old process exit
  std::chrono::milliseconds retry_every{250};
  std::chrono::milliseconds backup_limit{45000};  // the old executable may still be busy
  std::chrono::milliseconds install_limit{10000};
  std::shared_ptr<const base::Clock> clock;       // null: the real clock
  std::function<void(base::Nanos)> sleep;         // null: this thread sleeps
};

// The hand-over mode: replaces target_executable with downloaded_file, the
// previous one kept as "<target>.previous" (an atomic exchange where the
// filesystem has one, so the target path is never empty), and, unless
// systemd_update, starts the new program in its own directory with
// "-config restart_config" when that is not blank. Any failure puts the
// previous executable back.
base::Status Apply(const std::string& downloaded_file, const std::string& target_executable,
                   const std::string& restart_config, bool systemd_update);
base::Status ApplyWithTiming(const std::string& downloaded_file, const std::string& target_executable,
                             const std::string& restart_config, bool systemd_update, const ApplyTiming& timing);

// Deletes the files named "update-helper-*" in "updates" beside the
// configuration file; every failure is ignored.
void CleanupHelpers(const std::filesystem::path& config_path);

}  // namespace updater
