/*
 * Runs LoadOrCreateAdminToken against real files, one call at a time. The cases cover creating a
 * token and reading it back, the length limits of a hand-written token, the permission bits
 * reported with it, and a path that can't be read as a file. Each test has its own TempDir; calls
 * within a test build on the file the earlier ones left.
 */
#include "bootstrap/admin_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testing_support.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::readFile;

TEST(AdminToken, FirstCallCreatesSecondReads) {
  TempDir dir;
  // The conf directory does not exist yet, so the call has to make it as well.
  const fs::path path = dir.path() / "conf" / "admin.token";
  auto first = LoadOrCreateAdminToken(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  // 32 random bytes become two hex digits each; the line feed belongs to the file, not to the
  // returned token.
  ASSERT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(path), first->token + "\n");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(path.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = LoadOrCreateAdminToken(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->token, first->token);

  // A deleted file is created anew with another token.
  fs::remove(path);
  auto third = LoadOrCreateAdminToken(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->created);
  EXPECT_NE(third->token, first->token);
}

TEST(AdminToken, HandWrittenTokenBounds) {
  TempDir dir;
  const fs::path path = dir.path() / "admin.token";
  struct Case {
    std::string content;
    const char* token;  // nullptr: refused
  };
  const std::string t24(24, 'A');
  const std::string t256(256, 'z');
  // Both ends of the 24 to 256 range pass, and one byte beyond either is refused. U+3000 takes
  // three bytes in UTF-8, so the row with 23 letters would count 26 and pass if trimming left it
  // in place.
  const Case cases[] = {
      {" \n\t" + t24 + "\r\n\n", t24.c_str()},
      {t256, t256.c_str()},
      {"\u3000" + std::string(23, 'A') + "\n", nullptr},  // 23 bytes after trimming
      {std::string(257, 'z'), nullptr},
      {"", nullptr},
      {" \n ", nullptr},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the load sees the full content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto r = LoadOrCreateAdminToken(path);
    if (c.token == nullptr) {
      ASSERT_FALSE(r) << c.content.size();
      EXPECT_EQ(r.error().message(), "WebUI 管理令牌文件格式无效");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->token, c.token);
      EXPECT_FALSE(r->created);
    }
    EXPECT_EQ(readFile(path), c.content);  // never rewritten
  }
}

TEST(AdminToken, AFileOthersCanReachIsMarkedExposed) {
  TempDir dir;
  const fs::path path = dir.path() / "admin.token";
  auto created = LoadOrCreateAdminToken(path);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->exposed);
  struct Case {
    fs::perms perms;
    unsigned mode;
    bool exposed;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, 0600, false},
      {fs::perms::owner_read, 0400, false},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, 0644, true},
      {fs::perms::owner_read | fs::perms::group_read, 0440, true},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, 0602, true},
  };
  for (const auto& c : cases) {
    fs::permissions(path, c.perms);
    auto r = LoadOrCreateAdminToken(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->exposed, c.exposed) << std::oct << c.mode;
    EXPECT_EQ(r->token, created->token);
  }
}

TEST(AdminToken, UnreadableFileIsAnError) {
  TempDir dir;
  // A directory in the token's place fails the read with something other than NotFound, so no
  // creation is tried.
  fs::create_directory(dir.path() / "admin.token");
  auto r = LoadOrCreateAdminToken(dir.path() / "admin.token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取 WebUI 管理令牌: ")) << r.error().message();

}

}  // namespace
}  // namespace bootstrap
