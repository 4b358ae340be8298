/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte key that lives as hex text in a file.
 * Protect returns nonce, ciphertext and tag in one string, and Unprotect takes the same layout
 * apart. Both get the key through key(), which loads it from the file and then serves the copy in
 * key_, guarded by mu_. Only Protect lets key() create a missing file.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "secretstore/store.h"

namespace secretstore {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds every sealed secret to this store format.
constexpr std::string_view kAAD = "zever-udizavaver/service-secrets/v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Trimming allows for the newline that key() writes after the digits. The exact length check keeps
// the indexes in range; the pair 1f gives 1 * 16 + 15 = 31.
base::Result<std::string> parseKey(std::string_view text) {
  std::string_view hex = base::TrimSpace(text);
  if (hex.size() != kKeySize * 2) return base::Fail("密钥文件格式无效", base::ErrorKind::Corrupt);
  std::string key(kKeySize, '\0');
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = base::HexDigitValue(hex[2 * i]);
    int lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("密钥文件格式无效", base::ErrorKind::Corrupt);
    key[i] = static_cast<char>(hi * 16 + lo);
  }
  return key;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  // A return of 0 with out still null means that the user has no entry. pw_dir points into buf, so
  // the return has to copy it into a string.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}

}  // namespace

KeyFileProtector::KeyFileProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

base::Result<std::filesystem::path> KeyFileProtector::DefaultKeyPath() {
  // A variable holding only blanks counts as unset.
  if (const char* p = std::getenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE"); p != nullptr) {
    std::string_view v = base::TrimSpace(p);
    if (!v.empty()) return std::filesystem::path(std::string(v));
  }
  // The XDG rule: a relative XDG_CONFIG_HOME is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return std::filesystem::path(x) / "zever-udizavaver" / "secret.key";
  }
  std::string home = homeDir();
  if (home.empty()) return base::Fail("无法确定当前用户的主目录", base::ErrorKind::NotFound);
  return std::filesystem::path(home) / ".config" / "zever-udizavaver" / "secret.key";
}

base::Result<std::string> KeyFileProtector::key(bool create) {
  // Held through the file work as well, so threads sharing this object end up with one key.
  std::lock_guard lock(mu_);
  if (!key_.empty()) return key_;
  // Two tries: when another process creates the key between our read and our
  // exclusive create, its key is the one to use.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = base::ReadFile(key_file_);
    if (text) {
      auto k = parseKey(*text);
      if (!k) return base::FailWrap("密钥文件 " + key_file_.string(), k.error());
      key_ = *k;
      return key_;
    }
    // Only a missing file may lead to a new key. One that cannot be read is left alone, because a
    // new key could not open what the old one sealed.
    if (!text.error().Is(base::ErrorKind::NotFound)) return base::FailWrap("读取密钥文件", text.error());
    if (!create) return base::FailWrap("密钥文件不存在", text.error());
    auto random = base::CryptoRandomBytes(kKeySize);
    if (!random) return base::FailWrap("生成密钥", random.error());
    if (auto st = base::EnsureDir(key_file_.parent_path()); !st) return base::FailWrap("创建密钥目录", st.error());
    // After success too, the loop goes round and takes the key from the file, so the winner and
    // the loser of a race follow the same path.
    auto st = base::CreateFileExclusive(key_file_, base::HexEncode(*random) + "\n");
    OPENSSL_cleanse(random->data(), random->size());
    if (!st && !st.error().Is(base::ErrorKind::AlreadyExists)) return base::FailWrap("创建密钥文件", st.error());
  }
  return base::Fail("创建密钥文件: 密钥文件反复变化", base::ErrorKind::Io);
}

base::Result<std::string> KeyFileProtector::Protect(std::string_view plain) {
  auto k = key(true);
  if (!k) return base::Fail(k.error());
  // GCM needs a different nonce for every message under one key, so each call draws a new one.
  auto nonce = base::CryptoRandomBytes(kNonceSize);
  if (!nonce) return base::FailWrap("生成随机数", nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce->begin(), nonce->end(), out.begin());
  int len = 0;
  int total = 0;
  // The first init only picks the cipher, so that the nonce length is set before key and nonce go
  // in. The update with a null output feeds kAAD, which is authenticated but not stored.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*k), bytes(*nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kAAD), int(kAAD.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, bytes(plain), int(plain.size())) == 1;
  if (ok) {
    total = len;
    // The tag can be read only after the final step, which adds no bytes in GCM.
    ok = EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + total, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + plain.size()) == 1;
  }
  if (!ok) return base::Fail("AES-GCM 加密失败", base::ErrorKind::Generic);
  return out;
}

base::Result<std::string> KeyFileProtector::Unprotect(std::string_view sealed) {
  // 28 bytes is the sealed form of an empty secret. Anything shorter would make the subtraction
  // for body wrap.
  if (sealed.size() < kNonceSize + kTagSize) return base::Fail("密文长度无效", base::ErrorKind::Corrupt);
  auto k = key(false);
  if (!k) return base::Fail(k.error());

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // kAAD must match the one used in Protect. The tag has to be set before the final step, which
  // compares it.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*k), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAAD), int(kAAD.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &len, bytes(body), int(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  if (!ok) {
    // EVP_DecryptUpdate writes plaintext before the tag is checked, so unverified bytes are wiped
    // here.
    OPENSSL_cleanse(out.data(), out.size());
    // Wrong key (another user or machine) or altered data.
    return base::Fail("AES-GCM 解密失败：密钥不符或数据已被改动", base::ErrorKind::Corrupt);
  }
  return out;
}

}  // namespace secretstore
