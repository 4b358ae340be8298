// Reading, recovering and writing config.json.
#include <optional>
#include <string>

#include "base/file.h"
#include "base/owned_files.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace config {

namespace {

// The texts of config.json.
const base::OwnedFile& configFile() {
  static const base::OwnedFile f = base::MakeOwnedFile({
      ".zever-udizavaver-config-",
      {.create_dir = "创建配置目录",
       .create_temp = "创建临时配置文件",
       .chmod = "设置配置文件权限",
       .write = "写入配置文件",
       .sync = "同步配置文件",
       .close = "关闭配置文件",
       .check = "检查旧配置文件",
       .backup = "备份旧配置文件",
       .replace = "替换配置文件"},
      ".zever-udizavaver-recovery-",
      {.read = "读取配置文件", .restore = "恢复配置文件备份", .unusable = "解析配置文件"},
  });
  return f;
}

// Load, telling whether it failed only because there is no file and no usable
// backup: the one case in which LoadOrCreate may write the defaults. (A kind
// test would also match a restore that failed with "no such file".)
base::Result<Config> load(const std::filesystem::path& path, bool& missing) {
  missing = false;
  std::optional<Config> cfg;
  base::RecoveryOptions opts = configFile().read;
  // A broken file and its backup stay as they are for the operator to fix.
  opts.move_unusable_aside = false;
  opts.keep_bad_backup_aside = false;
  auto read = base::ReadWithRecovery(
      path,
      [&cfg](std::string_view text) -> base::Status {
        auto decoded = internal::decodeConfig(text);
        if (!decoded) return base::Fail(decoded.error());
        cfg = std::move(*decoded);
        return base::Ok();
      },
      opts);
  if (!read) return base::Fail(read.error());
  if (read->source == base::RecoverySource::Missing) {
    missing = true;
    return base::FailWrap("配置文件不存在 " + path.string(), *read->file_error);
  }
  return std::move(*cfg);
}

}  // namespace

base::Result<Config> Load(const std::filesystem::path& path) {
  bool missing = false;
  return load(path, missing);
}

base::Result<LoadOrCreateResult> LoadOrCreate(const std::filesystem::path& path) {
  bool missing = false;
  auto cfg = load(path, missing);
  if (cfg) return LoadOrCreateResult{std::move(*cfg), false};
  if (!missing) return base::Fail(cfg.error());
  Config defaults;
  // A broken backup is kept: Save only replaces .bak when a current file exists.
  if (auto st = Save(path, defaults); !st) return base::Fail(st.error());
  defaults.normalize();
  return LoadOrCreateResult{std::move(defaults), true};
}

base::Status Save(const std::filesystem::path& path, const Config& cfg) {
  Config copy = cfg;
  copy.normalize();
  if (auto st = copy.Validate(); !st) return st;
  auto text = internal::encodeConfig(copy);
  if (!text) return base::FailWrap("编码配置文件", text.error());

  return base::ReplaceFileAtomic(path, *text, configFile().save);
}

}  // namespace config
