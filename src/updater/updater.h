// The self-update: the periodic check (on a task the caller gives it), the
// hand-over that replaces the running executable with a downloaded one, and
// the clean-up of helper copies left behind by an earlier hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace updater {

// Called by the updater after it has started the hand-over of an installed
// update; the start-up passes its stop function. Must be safe from any thread.
using RestartHook = std::function<void()>;

// Update checker and installer; one per process. Run may be called once on a
// task of its own; the accessors are safe from any thread.
class Manager {
 public:
  // Keeps the settings; starts nothing and cannot fail.
  static std::shared_ptr<Manager> New(std::filesystem::path config_path, std::string current_version, bool enabled,
                                      std::string manifest_url, int64_t check_interval_minutes, bool auto_install,
                                      base::LoggerPtr logger, RestartHook restart_hook);

  // Returns at once when updates are disabled; otherwise runs until ctx ends.
  void Run(const base::ContextPtr& ctx);

  bool Enabled() const { return enabled_; }
  const std::string& CurrentVersion() const { return current_version_; }
  const std::string& ManifestURL() const { return manifest_url_; }
  int64_t CheckIntervalMinutes() const { return check_interval_minutes_; }
  bool AutoInstall() const { return auto_install_; }
  const std::filesystem::path& ConfigPath() const { return config_path_; }

 private:
  Manager() = default;
  std::filesystem::path config_path_;
  std::string current_version_;
  bool enabled_ = false;
  std::string manifest_url_;
  int64_t check_interval_minutes_ = 0;
  bool auto_install_ = false;
  base::LoggerPtr logger_;
  RestartHook restart_hook_;
};

// The waits of the hand-over; the defaults are the real ones, tests shorten them.
struct ApplyTiming {
  std::chrono::milliseconds initial_wait{1500};   // lets the old process exit
  std::chrono::milliseconds retry_every{250};
  std::chrono::milliseconds backup_limit{45000};  // the old executable may still be locked
  std::chrono::milliseconds install_limit{10000};
};

// The hand-over mode: replaces target_executable with downloaded_file (the
// previous one kept as "<target>.previous") and, unless systemd_update, starts
// the new program in its own directory with "-config restart_config" when that
// is not blank. Any failure puts the previous executable back.
base::Status Apply(const std::string& downloaded_file, const std::string& target_executable,
                   const std::string& restart_config, bool systemd_update);
base::Status ApplyWithTiming(const std::string& downloaded_file, const std::string& target_executable,
                             const std::string& restart_config, bool systemd_update, const ApplyTiming& timing);

// Deletes the files named "update-helper-*" in "updates" beside the
// configuration file; every failure is ignored.
void CleanupHelpers(const std::filesystem::path& config_path);

}  // namespace updater
