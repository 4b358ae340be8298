#include "bootstrap/admin_token.h"

#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"

namespace bootstrap {

namespace {

constexpr size_t kMinTokenBytes = 24;
constexpr size_t kMaxTokenBytes = 256;
// Creation loses a race at most a few times in practice; past this the file
// keeps vanishing under us and the start-up should stop instead of spinning.
constexpr int kMaxAttempts = 5;

}  // namespace

base::Result<AdminToken> LoadOrCreateAdminToken(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto data = base::ReadFile(path);
    if (data) {
      std::string token(base::TrimSpace(*data));
      if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes) {
        return base::Fail("WebUI 管理令牌文件格式无效", base::ErrorKind::Corrupt);
      }
      AdminToken out{std::move(token), false};
      if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
        out.mode = static_cast<unsigned>(st.st_mode & 07777);
        out.exposed = (st.st_mode & 077) != 0;
      }
      return out;
    }
    if (!data.error().Is(base::ErrorKind::NotFound)) return base::FailWrap("读取 WebUI 管理令牌", data.error());

    auto random = base::CryptoRandomBytes(32);
    if (!random) return base::FailWrap("生成 WebUI 管理令牌", random.error());
    std::string token = base::HexEncode(*random);
    if (auto st = base::EnsureDir(path.parent_path().empty() ? "." : path.parent_path()); !st) {
      return base::FailWrap("创建 WebUI 管理令牌目录", st.error());
    }
    // Written to a temporary file and linked into place: a process that loses
    // the race reads the winner's complete token, never a partial one.
    auto st = base::CreateFileExclusive(path, token + "\n");
    if (st) return AdminToken{std::move(token), true};
    if (!st.error().Is(base::ErrorKind::AlreadyExists)) return base::FailWrap("创建 WebUI 管理令牌", st.error());
  }
  return base::Fail("创建 WebUI 管理令牌: 令牌文件反复出现又消失", base::ErrorKind::Io);
}

}  // namespace bootstrap
