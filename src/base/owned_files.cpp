#include "base/owned_files.h"

// A text left out of a row is empty on purpose (the cause returned as it is).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace base {

namespace {

// One row: the steps' texts in the order of AtomicReplaceErrors, then the
// reader's. Empty texts return the cause unwrapped.
struct Row {
  const char* temp_prefix;
  AtomicReplaceErrors save;
  const char* restore_temp_prefix;
  RecoveryTexts read;
};

OwnedFile make(const Row& row) {
  OwnedFile f;
  f.save.temp_prefix = row.temp_prefix;
  f.save.errors = row.save;
  f.read.restore_temp_prefix = row.restore_temp_prefix;
  f.read.texts = row.read;
  return f;
}

}  // namespace

const OwnedFile& ConfigFile() {
  static const OwnedFile f = make({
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

const OwnedFile& SecretStoreFile() {
  static const OwnedFile f = make({
      ".service-secrets-",
      {.create_dir = "创建框架令牌目录",
       .create_temp = "创建框架令牌临时文件",
       .backup = "备份旧框架令牌存储",
       .replace = "替换框架令牌存储"},
      ".service-secrets-recovery-",
      {.read = "读取框架令牌存储",
       .restore = "恢复框架令牌存储备份",
       .keep_aside = "保留损坏的框架令牌存储备份",
       .unusable = "解析框架令牌存储",
       .log_restored = "框架令牌存储已从备份恢复",
       .log_backup_kept = "框架令牌存储缺失且备份无法读取，已保留损坏的备份并新建存储"},
  });
  return f;
}

const OwnedFile& SuiteDataFile() {
  static const OwnedFile f = make({
      ".suite-",
      {.check = "检查旧群管数据",
       .backup = "备份旧群管数据",
       .replace = "原子保存群管数据",
       .not_regular = "群管数据路径不是普通文件"},
      ".suite-recovery-",
      {.read = "读取群管数据",
       .restore = "恢复群管数据备份",
       .keep_aside = "保留损坏的群管数据备份",
       .unusable = "解析群管数据",
       .log_restored = "群管数据已从备份恢复",
       .log_backup_kept = "群管数据缺失且备份无法读取，已保留损坏的备份并新建数据"},
  });
  return f;
}

const OwnedFile& EventSpoolFile() {
  static const OwnedFile f = make({
      ".tmp-",
      {.create_dir = "创建 SDK 事件缓冲目录",
       .create_temp = "写入 SDK 事件缓冲",
       .chmod = "写入 SDK 事件缓冲",
       .write = "写入 SDK 事件缓冲",
       .sync = "写入 SDK 事件缓冲",
       .close = "写入 SDK 事件缓冲",
       .check = "备份 SDK 事件缓冲",
       .backup = "备份 SDK 事件缓冲",
       .replace = "替换 SDK 事件缓冲"},
      ".sdk-event-spool-recovery-",
      {.read = "读取 SDK 事件缓冲"},
  });
  return f;
}

}  // namespace base
