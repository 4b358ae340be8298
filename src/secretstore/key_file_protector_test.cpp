/*
 * Runs KeyFileProtector on real key files in temporary directories, then a Store opened through
 * it. The tests seal with Protect and open the result with the same instance, a later one on the
 * same path, or one with another key; the key file is what instances share. The last two tests
 * steer the key path through environment variables, which belong to the whole process, so the
 * order of setting, reading and clearing them matters.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "secretstore/store.h"

namespace secretstore {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::modeOf;

TEST(KeyFileProtector, RoundTripCreatesPrivateKeyFileOnce) {
  TempDir dir;
  fs::path key = dir.path() / "cfg" / "zever-udizavaver" / "secret.key";
  KeyFileProtector p(key);
  // Decrypting never creates a key.
  EXPECT_FALSE(p.Unprotect(std::string(40, 'x')));
  EXPECT_FALSE(fs::exists(key));

  auto a = p.Protect("token");
  auto b = p.Protect("token");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  // A 12-byte nonce, 5 ciphertext bytes for "token" and a 16-byte tag make 33; GCM does not pad
  // the text.
  EXPECT_EQ(a->size(), 12u + 5u + 16u);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(fs::file_size(key), 65u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);

  // Another instance (a later start) reads the same key.
  KeyFileProtector later(key);
  EXPECT_EQ(later.Unprotect(*a).value(), "token");
  // An empty text seals to 28 bytes, nonce and tag alone, and must still open.
  EXPECT_EQ(later.Unprotect(*p.Protect("")).value(), "");
}

TEST(KeyFileProtector, TamperedDataAndForeignKeyFail) {
  TempDir dir;
  KeyFileProtector mine(dir.path() / "mine.key");
  KeyFileProtector theirs(dir.path() / "theirs.key");
  auto sealed = mine.Protect("secret-token").value();
  ASSERT_TRUE(theirs.Protect("x"));  // give the other user a key of its own
  EXPECT_FALSE(theirs.Unprotect(sealed));

  // The sealed text is 12 + 12 + 16 = 40 bytes, so the last position is 39.
  for (size_t pos : {size_t(0), size_t(12), sealed.size() - 1}) {  // nonce, ciphertext, tag
    std::string bad = sealed;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(mine.Unprotect(bad)) << pos;
  }
  // 27 bytes is one short of nonce plus tag, the smallest sealed form.
  EXPECT_FALSE(mine.Unprotect(sealed.substr(0, 27)));
  EXPECT_EQ(mine.Unprotect(sealed).value(), "secret-token");
}

TEST(KeyFileProtector, MalformedKeyFileIsAnErrorNotReplaced) {
  TempDir dir;
  fs::path key = dir.path() / "secret.key";
  std::ofstream(key) << "short";
  KeyFileProtector p(key);
  EXPECT_FALSE(p.Protect("x"));
  std::ifstream in(key);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "short");
}

TEST(KeyFileProtector, DefaultKeyPath) {
  const char* home = std::getenv("HOME");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  const std::string saved_home = home == nullptr ? "" : home;
  setenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE", "/tmp/x/secret.key", 1);
  EXPECT_EQ(KeyFileProtector::DefaultKeyPath().value(), fs::path("/tmp/x/secret.key"));
  unsetenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE");
  setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  EXPECT_EQ(KeyFileProtector::DefaultKeyPath().value(), fs::path("/home/u/.cfg/zever-udizavaver/secret.key"));
  // A relative XDG_CONFIG_HOME is passed over, so the path falls back to HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(KeyFileProtector::DefaultKeyPath().value(), fs::path("/home/u/.config/zever-udizavaver/secret.key"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(SecretStoreOpen, UsesKeyFileAndCopiedStoreDoesNotDecrypt) {
  TempDir dir;
  setenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE", (dir.path() / "user1.key").c_str(), 1);
  auto store = Store::Open(dir.path() / "a" / "service-secrets.json");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->Set("svc", "tok"));
  EXPECT_EQ((*store)->Get("svc").value(), "tok");
  std::ifstream in(dir.path() / "a" / "service-secrets.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The closing quote is part of the search because a bare "tok" would match the member name
  // "tokens".
  EXPECT_EQ(text.find("tok\""), std::string::npos);

  // The same file opened by another user (another key) cannot be read.
  setenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE", (dir.path() / "user2.key").c_str(), 1);
  auto other = Store::Open(dir.path() / "a" / "service-secrets.json");
  // Opening only parses the file; the wrong key shows when Get decrypts.
  ASSERT_TRUE(other);
  auto got = (*other)->Get("svc");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("解密框架令牌: ")) << got.error().message();
  unsetenv("ZEVER_UDIZAVAVER_SECRET_KEY_FILE");
}

}  // namespace
}  // namespace secretstore
