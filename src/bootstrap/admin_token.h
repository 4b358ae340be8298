// The console admin token file (admin.token beside config.json).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace bootstrap {

struct AdminToken {
  std::string token;     // never logged
  bool created = false;  // true only when this call wrote the file
  // Permission bits of the file read; exposed when group or others have any
  // access to it (the caller warns: the token opens the console).
  unsigned mode = 0600;
  bool exposed = false;
};

// Reads the token file (24 to 256 bytes after trimming), or creates it
// exclusively with 64 random lower-case hex digits and a line feed (mode 0600,
// directory 0700). Two processes starting together agree on one token.
// Errors: "WebUI 管理令牌文件格式无效", "读取 WebUI 管理令牌: …",
// "生成 WebUI 管理令牌: …", "创建 WebUI 管理令牌目录: …", "创建 WebUI 管理令牌: …",
// "写入 WebUI 管理令牌: …", "同步 WebUI 管理令牌: …", "关闭 WebUI 管理令牌: …".
base::Result<AdminToken> LoadOrCreateAdminToken(const std::filesystem::path& path);

}  // namespace bootstrap
