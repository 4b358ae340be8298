// Reading, recovering and writing config.json.
#include <optional>
#include <string>

#include "base/file.h"
#include "config/config.h"
#include "config/config_internal.h"

namespace config {

namespace internal {

base::Status restoreConfigFile(const std::filesystem::path& path, std::string_view bytes) {
  return base::RestoreFromBytes(path, bytes, ".zever-udizavaver-recovery-");
}

}  // namespace internal

namespace {

// Load, telling whether it failed only because there is no file and no usable
// backup: the one case in which LoadOrCreate may write the defaults. (A kind
// test would also match a restore that failed with "no such file".)
base::Result<Config> load(const std::filesystem::path& path, bool& missing) {
  missing = false;
  auto data = base::ReadFile(path);
  if (!data && !data.error().Is(base::ErrorKind::NotFound)) {
    return base::FailWrap("读取配置文件", data.error());
  }
  std::optional<base::Error> decode_error;
  if (data) {
    auto cfg = internal::decodeConfig(*data);
    if (cfg) return cfg;
    decode_error = cfg.error();
  }

  std::filesystem::path bak = path;
  bak += ".bak";
  if (auto backup = base::ReadFile(bak)) {
    if (auto cfg = internal::decodeConfig(*backup)) {
      if (auto st = internal::restoreConfigFile(path, *backup); !st) {
        return base::FailWrap("恢复配置文件备份", st.error());
      }
      return cfg;
    }
  }

  // A broken file and its backup stay as they are for the operator to fix.
  if (decode_error) return base::FailWrap("解析配置文件", *decode_error);
  missing = true;
  return base::FailWrap("配置文件不存在 " + path.string(), data.error());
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

  base::AtomicReplaceOptions opts;
  opts.temp_prefix = ".zever-udizavaver-config-";
  opts.errors.create_dir = "创建配置目录";
  opts.errors.create_temp = "创建临时配置文件";
  opts.errors.chmod = "设置配置文件权限";
  opts.errors.write = "写入配置文件";
  opts.errors.sync = "同步配置文件";
  opts.errors.close = "关闭配置文件";
  opts.errors.check = "检查旧配置文件";
  opts.errors.backup = "备份旧配置文件";
  opts.errors.replace = "替换配置文件";
  return base::ReplaceFileAtomic(path, *text, opts);
}

}  // namespace config
