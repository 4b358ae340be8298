/*
 * Checks the store's file format, error texts, rollback and recovery against a fake protector
 * whose sealed form is predictable. The fixture gives a test its own directory and protector, and
 * calling open() again on the same path stands in for a restart. Tests then compare two views:
 * what the Store answers from memory and what the main, ".bak" and ".corrupt" files hold. Expected
 * Base64 strings are written out by hand, so a change in sealing or encoding shows up as a text
 * difference.
 */
#include "secretstore/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing_support.h"

namespace secretstore {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::writeFile;
using base::testing::readFile;

// Seals by prefixing "P:"; switches make it fail or yield a fixed plain text.
class FakeProtector : public Protector {
 public:
  base::Result<std::string> Protect(std::string_view plain) override {
    if (fail_protect) return base::Fail("protect broken");
    return "P:" + std::string(plain);
  }
  base::Result<std::string> Unprotect(std::string_view sealed) override {
    // Refusing text without the prefix imitates data sealed under another key; GetErrors depends
    // on it.
    if (fail_unprotect || !sealed.starts_with("P:")) return base::Fail("wrong user");
    // An empty string means no override, so the override cannot be used to return an empty plain
    // text.
    if (!plain_override.empty()) return plain_override;
    return std::string(sealed.substr(2));
  }
  bool fail_protect = false;
  bool fail_unprotect = false;
  std::string plain_override;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "data" / "service-secrets.json"; }
  std::string bak() const { return path().string() + ".bak"; }
  std::string corrupt() const { return path().string() + ".corrupt"; }
  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets a
  // null pointer.
  std::shared_ptr<Store> open() {
    auto s = Store::OpenWithProtector(path(), protector_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  TempDir dir_;
  std::shared_ptr<FakeProtector> protector_ = std::make_shared<FakeProtector>();
};

TEST_F(SecretStoreTest, RoundTripFileFormAndReopen) {
  auto store = open();
  // A missing file is a valid empty store, and not even the data directory is needed to open it.
  EXPECT_FALSE(fs::exists(path()));  // nothing written at opening
  ASSERT_TRUE(store->Set("  svc-b ", "  token-b\n"));
  ASSERT_TRUE(store->Set("svc-a", "token-a"));
  EXPECT_TRUE(store->Has("svc-b"));
  // Set trimmed the key to "svc-b", but Has and Get look up the exact text they are given.
  EXPECT_FALSE(store->Has("  svc-b "));
  EXPECT_FALSE(store->Get("  svc-b ").has_value());
  EXPECT_EQ(store->Get("svc-b").value(), "token-b");

  // "P:token-a" and "P:token-b" in standard Base64, keys in byte order.
  EXPECT_EQ(readFile(path()),
            "{\n  \"version\": 1,\n  \"tokens\": {\n    \"svc-a\": \"UDp0b2tlbi1h\",\n"
            "    \"svc-b\": \"UDp0b2tlbi1i\"\n  }\n}\n");
  // The mask 0777 strips the file type bits, leaving only the permissions to compare.
  struct stat st {};
  stat(path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(path().parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = open();
  EXPECT_EQ(again->Get("svc-a").value(), "token-a");
  ASSERT_TRUE(again->Delete("svc-a"));
  EXPECT_FALSE(again->Has("svc-a"));
  // A fresh store reads from disk, which shows that the deletion was saved and not just applied in
  // memory.
  EXPECT_FALSE(open()->Has("svc-a"));
}

TEST_F(SecretStoreTest, SetArgumentsAndBackup) {
  auto store = open();
  // 4096 bytes is the largest accepted secret; the loop below starts with 4097.
  EXPECT_TRUE(store->Set("k", std::string(4096, 'x')));
  // The refused calls below write nothing, so this is still the main file's text when "other" is
  // stored and pushes it to ".bak".
  const std::string first = readFile(path());
  for (auto [key, secret] : {std::pair<std::string, std::string>{"k", std::string(4097, 'x')},
                             {" ", "v"}, {"k", " \t "}, {"", "v"}}) {
    auto st = store->Set(key, secret);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "框架令牌参数无效");
  }
  EXPECT_EQ(store->Get("k").value(), std::string(4096, 'x'));
  ASSERT_TRUE(store->Set("other", "v"));
  EXPECT_EQ(readFile(bak()), first);  // a new key leaves the previous version as .bak
  ASSERT_TRUE(store->Set("k", "second"));
  EXPECT_EQ(readFile(bak()), readFile(path()));  // a replaced secret is not kept there

  // Sealing fails before the map is changed, so "second" stays without any rollback.
  protector_->fail_protect = true;
  auto st = store->Set("k", "third");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "加密框架令牌: protect broken");
  EXPECT_EQ(store->Get("k").value(), "second");
}

TEST_F(SecretStoreTest, RotatedAndDeletedSecretsLeaveNoFileBehind) {
  // Base64 of the fake sealing of each secret, as the files hold it.
  const std::string old_sealed = "UDqvjOYke5PhgiF9";  // "P:old-secret"
  const std::string mid_sealed = "UDxbpRPwu2UjvlP5";  // "P:mid-secret"
  // Returns the name of a file in the data directory that contains the needle, or an empty string.
  // Comparing with "" makes a failure print where the secret was left, temporary files included.
  auto anywhere = [&](const std::string& needle) {
    for (const auto& e : fs::directory_iterator(path().parent_path())) {
      if (readFile(e.path()).find(needle) != std::string::npos) return e.path().filename().string();
    }
    return std::string();
  };
  auto store = open();
  ASSERT_TRUE(store->Set("svc", "old-secret"));
  // Storing a second key moves the first file to ".bak", so the old secret now sits in two files
  // and the rotation has to clear both.
  ASSERT_TRUE(store->Set("keep", "k"));
  ASSERT_FALSE(anywhere(old_sealed).empty());

  ASSERT_TRUE(store->Set("svc", "mid-secret"));  // rotation
  EXPECT_EQ(anywhere(old_sealed), "");
  EXPECT_EQ(store->Get("svc").value(), "mid-secret");

  // Deleting takes the same double save as a rotation: the first save pushes the file with the
  // secret to ".bak", the second replaces that backup.
  ASSERT_TRUE(store->Delete("svc"));
  EXPECT_EQ(anywhere(mid_sealed), "");
  EXPECT_FALSE(store->Has("svc"));
  // The backup still serves recovery: the current state.
  fs::remove(path());
  // With the main file gone, this opens from ".bak", which the second save of Delete left holding
  // only "keep".
  auto reopened = open();
  EXPECT_EQ(reopened->Get("keep").value(), "k");
  EXPECT_FALSE(reopened->Has("svc"));
}

TEST_F(SecretStoreTest, GetErrors) {
  fs::create_directories(path().parent_path());
  // "P:  spaced  " and "P:   " in Base64, and a text outside the alphabet.
  writeFile(path(), R"({"version": 1, "tokens": {"spaced": "UDogIHNwYWNlZCAg", "blank": "UDogICA=",
                        "garbled": "!!not base64!!", "other": "eHl6"}})");
  // Opening succeeds despite the bad entries, because it checks only that each value is a JSON
  // string or null; decoding waits for Get.
  auto store = open();
  EXPECT_EQ(store->Get("spaced").value(), "spaced");
  struct Case {
    const char* key;
    const char* error;
  };
  // "blank" decrypts to three spaces and trims to nothing. "garbled" has 14 characters, not a
  // multiple of 4, so it is refused before the alphabet matters. "other" decodes to "xyz", which
  // lacks the "P:" prefix, so the protector's own error follows the colon.
  for (auto c : {Case{"missing", "框架令牌尚未配置"}, Case{"blank", "框架令牌为空"},
                 Case{"garbled", "框架令牌存储内容损坏"}, Case{"other", "解密框架令牌: wrong user"}}) {
    auto r = store->Get(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.error) << c.key;
  }
}

TEST_F(SecretStoreTest, FailedSaveRollsBack) {
  auto store = open();
  ASSERT_TRUE(store->Set("k", "old"));
  ASSERT_TRUE(store->Set("gone", "x"));
  ASSERT_TRUE(store->Delete("never-stored"));
  const std::string before = readFile(path());

  // The data directory turns into a plain file: every save fails.
  fs::remove_all(path().parent_path());
  // A plain file under the directory's name makes creating the directory fail, the first step of a
  // save, hence the error prefix expected below.
  writeFile(path().parent_path(), "not a directory");
  auto st = store->Set("k", "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("创建框架令牌目录: ")) << st.error().message();
  // Three rollbacks are checked from here: a replaced value returns, a new key vanishes again and
  // a deleted entry reappears.
  EXPECT_EQ(store->Get("k").value(), "old");
  EXPECT_FALSE(store->Set("fresh", "x"));
  EXPECT_FALSE(store->Has("fresh"));
  EXPECT_FALSE(store->Delete("gone"));
  EXPECT_EQ(store->Get("gone").value(), "x");
  EXPECT_TRUE(store->Delete("never-stored"));  // writes nothing, so succeeds
}

TEST_F(SecretStoreTest, OpenRecovery) {
  const std::string good = R"({"version": 1, "tokens": {"k": "UDp2"}})";
  struct Case {
    const char* name;
    // std::nullopt means the file is not created at all, unlike an empty text.
    std::optional<std::string> main;
    std::optional<std::string> backup;
    // Compared as a prefix, so a case can leave out the parser's own wording after the colon.
    const char* error;     // nullptr: opens
    bool has_k;
    bool restored;         // the backup was copied into place
  };
  // The main file may omit members: {"Version": 1} opens, as names ignore case and the token map
  // defaults to empty. The same omission in a backup makes it unusable, so that case starts empty
  // with nothing restored. An explicit null for tokens drops the default and fails. A version of
  // 1.5 is no int64, so the good backup takes over.
  const Case cases[] = {
      {"missing, no backup", std::nullopt, std::nullopt, nullptr, false, false},
      {"missing, good backup", std::nullopt, good, nullptr, true, true},
      {"missing, backup without tokens", std::nullopt, R"({"version": 1})", nullptr, false, false},
      {"only version", R"({"Version": 1})", std::nullopt, nullptr, false, false},
      {"version 2", R"({"version": 2, "tokens": {}})", std::nullopt, "解析框架令牌存储: 框架令牌存储版本无效",
       false, false},
      {"tokens null", R"({"version": 1, "tokens": null})", std::nullopt, "解析框架令牌存储: 框架令牌存储版本无效",
       false, false},
      {"fraction", R"({"version": 1.5, "tokens": {}})", good, nullptr, true, true},
      {"syntax, good backup", "{", good, nullptr, true, true},
      {"wrong type, good backup", R"({"version": 1, "tokens": {"k": 5}})", good, nullptr, true, true},
      {"syntax, broken backup", "{", "also {", "解析框架令牌存储: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a ".corrupt" or ".bak" from an earlier one cannot affect the
    // checks.
    fs::remove_all(dir_.path() / "data");
    fs::create_directories(dir_.path() / "data");
    if (c.main) writeFile(path(), *c.main);
    if (c.backup) writeFile(bak(), *c.backup);
    auto s = Store::OpenWithProtector(path(), protector_);
    if (c.error != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
      if (c.main) {
        EXPECT_EQ(readFile(path()), *c.main);  // left for the operator
      }
      if (c.backup) {
        EXPECT_EQ(readFile(bak()), *c.backup);
      }
      // With no usable backup, the broken main file keeps its name, as move_unusable_aside is
      // false.
      EXPECT_FALSE(fs::exists(corrupt()));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Has("k"), c.has_k);
    if (c.restored) {
      EXPECT_EQ(readFile(path()), good);
      // Restoring copies the backup, so both names hold the good text afterwards.
      EXPECT_EQ(readFile(bak()), good);
      if (c.main) {
        // Once a backup takes its place, the broken main text is kept under ".corrupt".
        EXPECT_EQ(readFile(corrupt()), *c.main);
      }
    }
  }
}

// A missing file with an unreadable backup: the backup is kept aside (later
// saves would replace a .bak), a line says so, and the store starts empty.
TEST_F(SecretStoreTest, BrokenBackupOfMissingFileIsKeptAsideAndLogged) {
  fs::create_directories(path().parent_path());
  writeFile(bak(), "{broken");
  std::string lines;
  // The sink appends to lines by reference, so lines is declared first and outlives the logger.
  base::Logger log(base::LogLevel::Info, [&](std::string_view line) { lines.append(line); });
  auto s = Store::OpenWithProtector(path(), protector_, &log);
  ASSERT_TRUE(s) << s.error().message();
  auto store = *s;
  EXPECT_FALSE(store->Has("k"));
  // The broken backup was renamed, which frees ".bak" for the saves that follow.
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_EQ(readFile(bak() + ".corrupt"), "{broken");
  EXPECT_NE(lines.find("level=ERROR msg=框架令牌存储缺失且备份无法读取，已保留损坏的备份并新建存储"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("backup=" + bak() + ".corrupt"), std::string::npos) << lines;

  // The first Set finds no main file to back up; the second rotates "k" and fills ".bak". Neither
  // may touch ".bak.corrupt".
  ASSERT_TRUE(store->Set("k", "v"));
  ASSERT_TRUE(store->Set("k", "w"));  // a real previous version becomes .bak
  EXPECT_EQ(readFile(bak() + ".corrupt"), "{broken");
  EXPECT_EQ(lines.find("P:"), std::string::npos);  // no secret in the log

  // A backup that cannot be moved aside stops the opening instead of being lost.
  fs::remove(path());
  // The file kept earlier must go, so that a directory can take its name on the next line.
  fs::remove(bak() + ".corrupt");
  fs::create_directories(bak() + ".corrupt/keep");  // rename onto a non-empty directory fails
  writeFile(bak(), "{broken");
  auto blocked = Store::OpenWithProtector(path(), protector_, &log);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("保留损坏的框架令牌存储备份: ")) << blocked.error().message();
  // The failed rename leaves the backup's text unchanged under its old name.
  EXPECT_EQ(readFile(bak()), "{broken");
}

// The protector is checked before the path is used, so the missing directory plays no part in the
// error.
TEST(SecretStore, NeedsAProtector) {
  auto s = Store::OpenWithProtector("/nonexistent/service-secrets.json", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "框架令牌加密器不可用");
}

}  // namespace
}  // namespace secretstore
