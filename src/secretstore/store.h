// The secret store: service-secrets.json, the few secrets that must survive a
// restart (framework service tokens, SMTP passwords). Each secret is encrypted
// by a Protector bound to the local user and kept as standard Base64.
//
// One Store per process, shared by pointer. Every method is thread-safe: one
// lock guards the state and is held across each file write, so the file always
// matches the state after a successful call.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {
class Logger;
}

namespace secretstore {

// Encrypts and decrypts secrets. Implementations must be thread-safe: Set
// calls Protect outside the store's lock.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual base::Result<std::string> Protect(std::string_view plain) = 0;
  virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;
};

// The program's own protector: AES-256-GCM under a random 32-byte key kept in
// a per-user key file (mode 0600, directory 0700), outside the data directory,
// so a store copied to another user or machine cannot be decrypted. The key
// file is created (exclusively) by the first Protect; Unprotect never creates
// it. Sealed layout: nonce(12) || ciphertext || tag(16).
class KeyFileProtector final : public Protector {
 public:
  explicit KeyFileProtector(std::filesystem::path key_file);

  // $ZEVER_UDIZAVAVER_SECRET_KEY_FILE when set, else
  // $XDG_CONFIG_HOME/zever-udizavaver/secret.key, else
  // ~/.config/zever-udizavaver/secret.key.
  static base::Result<std::filesystem::path> DefaultKeyPath();

  base::Result<std::string> Protect(std::string_view plain) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;

 private:
  base::Result<std::string> key(bool create);

  std::filesystem::path key_file_;
  std::mutex mu_;    // guards key_
  std::string key_;  // 32 bytes once loaded
};

class Store {
 public:
  // Cleans the path and opens it with a KeyFileProtector at DefaultKeyPath.
  static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path, base::Logger* log = nullptr);
  // A missing file gives an empty store (nothing is written until the first
  // change); a missing or broken file is replaced by a good ".bak" (a broken
  // one kept as ".corrupt"). A missing file whose ".bak" cannot be used keeps
  // that backup as ".bak.corrupt" and logs it (on log, when given) before the
  // empty start. Errors: "框架令牌加密器不可用", "读取框架令牌存储: …",
  // "解析框架令牌存储: …", "恢复框架令牌存储备份: …", "保留损坏的框架令牌存储备份: …".
  static base::Result<std::shared_ptr<Store>> OpenWithProtector(const std::filesystem::path& path,
                                                                std::shared_ptr<Protector> protector,
                                                                base::Logger* log = nullptr);

  // Whether a secret is stored under exactly that key (no trimming).
  bool Has(std::string_view key) const;
  // The decrypted secret, trimmed. Errors: "框架令牌尚未配置",
  // "框架令牌存储内容损坏", "解密框架令牌: …", "框架令牌为空".
  base::Result<std::string> Get(std::string_view key) const;
  // Trims both; refuses an empty key or secret or one over 4096 bytes
  // ("框架令牌参数无效"). On a failed save the previous entry is put back.
  // Replacing a secret also rewrites ".bak", so the old secret is left in no
  // file; when only that second write fails, the new secret is in place and
  // the error is "清除旧框架令牌备份: …".
  base::Status Set(std::string_view key, std::string_view secret);
  // A key not stored is no error and writes nothing. Like a replacing Set,
  // rewrites ".bak" after the save (same error when only that fails).
  base::Status Delete(std::string_view key);

 private:
  Store(std::filesystem::path path, std::shared_ptr<Protector> protector);
  base::Status saveLocked();
  // After a save that removed or replaced a secret: saves again, so ".bak"
  // holds the current state and no longer the removed secret.
  base::Status forgetOldBackupLocked();

  const std::filesystem::path path_;
  const std::shared_ptr<Protector> protector_;
  mutable std::mutex mu_;                      // guards tokens_ and every file write
  std::map<std::string, std::string> tokens_;  // key -> Base64 of the sealed bytes
};

}  // namespace secretstore
