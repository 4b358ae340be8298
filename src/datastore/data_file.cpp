/*
 * Supplies the one shared description of the data file: its temporary name prefixes and message
 * texts for saving and recovery.
 */
#include "datastore/data_file.h"

namespace datastore {

const base::OwnedFile& DataFile() {
  // Built once, on the first call; later calls return the same object.
  static const base::OwnedFile f = base::MakeOwnedFile({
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

}  // namespace datastore
