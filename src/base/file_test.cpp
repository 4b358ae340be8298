/*
 * Checks the file primitives against real files: path cleaning, atomic replacement with a backup,
 * setting files aside, reading back with recovery, and exclusive creation. The fixture gives a
 * test its own temporary directory and small helpers that lay out a starting state, and the test
 * then looks at contents, modes and left-over temporaries, since what stays on disk matters as
 * much as the answer. The recovery tests are tables: a row names the files before, the options,
 * the expected answer and the files after. One test swaps the process-wide link function and must
 * put it back before another test runs.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_support.h"

namespace base {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the directory starts empty and tests
// can reuse names such as suite.json without seeing each other's files.
class FileTest : public ::testing::Test {
 protected:
  // Writes in place: an existing file is truncated and keeps its inode, so a hard link to it shows
  // the new bytes too. A test that needs a separate file under an old name has to remove the name
  // first. The directory must already exist.
  static void put(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // A failed read comes back as its message in angle brackets, so a comparison with the expected
  // contents fails and prints the cause instead of reading a value out of a failed result.
  static std::string get(const fs::path& p) {
    auto r = ReadFile(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  // Permission bits only, without the file type. A path that cannot be examined gives 0, which
  // equals none of the modes expected here. stat follows links, so a link reports its target's
  // mode.
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  // The document check of the recovery tests: usable when it starts "ok".
  static Status parse(std::string_view text) {
    // "ok0" and "ok1" pass, while "junk" and an empty text are refused.
    if (text.starts_with("ok")) return Ok();
    return Fail("bad document", ErrorKind::Corrupt);
  }
  // The contents of p, "<p>.corrupt", "<p>.bak" and "<p>.bak.corrupt" (as
  // many as given); nullptr means the file must not exist.
  static void expectFiles(const fs::path& p, std::initializer_list<const char*> want) {
    // The order here is the order of the caller's list. A shorter list leaves the later names
    // unchecked, and one with more than four entries would run past the array.
    const char* suffixes[] = {"", ".corrupt", ".bak", ".bak.corrupt"};
    size_t i = 0;
    for (const char* w : want) {
      const fs::path f = p.string() + suffixes[i++];
      // Only nullptr asks for absence; an empty string asks for a file that exists and has no
      // bytes.
      if (w) {
        EXPECT_EQ(get(f), w) << f;
      } else {
        EXPECT_FALSE(fs::exists(f)) << f;
      }
    }
  }
  // Names in dir that end in ".tmp" (left-over temporaries).
  std::set<std::string> temps(const fs::path& d) const {
    std::set<std::string> out;
    // Looks at this directory alone, not below it, and counts directories by name as well as
    // files. d must exist, or the iterator throws.
    for (const auto& e : fs::directory_iterator(d)) {
      std::string name = e.path().filename().string();
      if (name.size() >= 4 && name.ends_with(".tmp")) out.insert(name);
    }
    return out;
  }

  // Must stay declared before dir_: members are initialised in declaration order and dir_ takes
  // its value from this one. Its lifetime also spans the whole test body.
  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST(CleanPath, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},         {".", "."},        {"./", "."},         {"a/..", "."},         {"a/", "a"},
               {"a//b", "a/b"},   {"a/./b/", "a/b"}, {"/", "/"},          {"//", "/"},           {"///x//", "/x"},
               {"/a/../..", "/"}, {"../a/", "../a"}, {"/x/./y/", "/x/y"}, {"a/b/../../..", ".."}};
  // Paths compare element by element, and a trailing separator adds an empty last element, so "a/"
  // left uncleaned would not equal "a". In "a/b/../../.." the first two ".." cancel b and a and
  // the third has nothing left to cancel, so ".." remains; below the root a surplus ".." is
  // dropped instead.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), fs::path(c.out)) << "[" << c.in << "]";
}

TEST_F(FileTest, ReplaceKeepsBackupAndModes) {
  fs::path p = dir_ / "a" / "b" / "config.json";
  AtomicReplaceOptions opts;
  opts.temp_prefix = ".my-config-";
  ASSERT_TRUE(ReplaceFileAtomic(p, "one", opts));
  EXPECT_EQ(get(p), "one");
  // The first write had no current file to keep, so no backup may appear.
  EXPECT_FALSE(fs::exists(p.string() + ".bak"));
  EXPECT_EQ(mode(p), 0600u);
  // Both missing levels have to get the private mode, not just the innermost one.
  EXPECT_EQ(mode(dir_ / "a"), 0700u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0700u);

  ASSERT_TRUE(ReplaceFileAtomic(p, "two", opts));
  ASSERT_TRUE(ReplaceFileAtomic(p, "three", opts));
  EXPECT_EQ(get(p), "three");
  // The backup is one generation deep: writing "three" keeps "two", and "one" is gone.
  EXPECT_EQ(get(p.string() + ".bak"), "two");
  EXPECT_TRUE(temps(p.parent_path()).empty());

  // Empty data is a valid document: it replaces the file with zero bytes and still pushes "three"
  // into the backup.
  ASSERT_TRUE(WriteFileAtomic(p, ""));
  EXPECT_EQ(get(p), "");
  EXPECT_EQ(get(p.string() + ".bak"), "three");
}

TEST_F(FileTest, ReplaceOldBackupWithoutCurrent) {
  fs::path p = dir_ / "data.json";
  put(p.string() + ".bak", "old");
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(get(p.string() + ".bak"), "old");  // kept for the operator by default

  // The write above created the file, so it is removed to get back to a backup without a current
  // file, this time with the option that deletes such a backup.
  fs::remove(p);
  AtomicReplaceOptions opts;
  opts.remove_backup_without_current = true;
  ASSERT_TRUE(ReplaceFileAtomic(p, "newer", opts));
  EXPECT_FALSE(fs::exists(p.string() + ".bak"));
}

// A replace stopped between its renames can leave the file and its kept name
// as one file: rename(2) of one of its names over the other does nothing,
// and the temporary name must not stay behind.
TEST_F(FileTest, AKeptNameThatIsAlreadyTheFileLeavesNoTemporary) {
  const fs::path p = dir_ / "suite.json";
  put(p, "old");
  // From here the path and its .bak are two names of one inode. Linking a third, temporary name
  // and renaming it over .bak succeeds without doing anything, because both already name the same
  // file, so the temporary has to be unlinked separately.
  ASSERT_EQ(::link(p.c_str(), (p.string() + ".bak").c_str()), 0);
  AtomicReplaceOptions opts;
  opts.temp_prefix = ".suite-";
  ASSERT_TRUE(ReplaceFileAtomic(p, "new", opts));
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(get(p.string() + ".bak"), "old");
  // Compared with an empty set rather than through empty(), so a failure prints the names left
  // behind.
  EXPECT_EQ(temps(dir_), std::set<std::string>{});
}

TEST_F(FileTest, ReplaceWithFixedTempNameWithoutSync) {
  fs::path p = dir_ / "spool.json";
  // The left-over is 26 bytes and the new data 2, so a temporary file opened without truncation
  // would leave the old tail behind "[]".
  put(dir_ / "spool.json.tmp", "stale left-over of a crash");
  AtomicReplaceOptions opts;
  opts.temp_name = "spool.json.tmp";
  opts.sync_file = false;
  ASSERT_TRUE(ReplaceFileAtomic(p, "[]", opts));
  EXPECT_EQ(get(p), "[]");
  // The left-over was made with the default mode, and truncating keeps a file's mode. 0600
  // therefore shows that the mode is set explicitly and does not just come from creating the file.
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_TRUE(temps(dir_).empty());
}

TEST_F(FileTest, ReplaceWithoutBackupOrDirectory) {
  AtomicReplaceOptions opts;
  opts.keep_backup = false;
  opts.create_dir = false;
  opts.sync_file = false;
  // A link at the path is replaced, never written through.
  put(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "latest.img");
  // The first call meets the symbolic link, the second the regular file that took its place.
  // Neither may leave a .bak.
  ASSERT_TRUE(ReplaceFileAtomic(dir_ / "latest.img", "one", opts));
  ASSERT_TRUE(ReplaceFileAtomic(dir_ / "latest.img", "two", opts));
  EXPECT_FALSE(fs::is_symlink(dir_ / "latest.img"));
  EXPECT_EQ(get(dir_ / "latest.img"), "two");
  EXPECT_EQ(mode(dir_ / "latest.img"), 0600u);
  EXPECT_EQ(get(dir_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "latest.img.bak"));
  EXPECT_TRUE(temps(dir_).empty());

  // With create_dir off a missing parent is an error, and the attempt must not create it as a side
  // effect.
  EXPECT_FALSE(ReplaceFileAtomic(dir_ / "missing" / "x", "b", opts));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileTest, ReplaceFailuresUseTheCallersTextsAndKeepTheFile) {
  AtomicReplaceOptions opts;
  opts.errors.create_dir = "创建目录";
  opts.errors.create_temp = "创建临时文件";
  opts.errors.backup = "备份旧文件";
  opts.errors.not_regular = "路径不是普通文件";

  // A parent that is a regular file: the directory cannot be made.
  put(dir_ / "plain", "x");
  auto r = ReplaceFileAtomic(dir_ / "plain" / "f.json", "data", opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建目录: ")) << r.error().message();

  // A directory where the fixed temporary file should go.
  fs::path p = dir_ / "f.json";
  put(p, "current");
  // A directory cannot be opened for writing, so the fixed name fails at the step that creates the
  // temporary file. The options are copied for this case so that the later ones go back to random
  // names.
  fs::create_directory(dir_ / "f.json.tmp");
  AtomicReplaceOptions fixed = opts;
  fixed.temp_name = "f.json.tmp";
  r = ReplaceFileAtomic(p, "data", fixed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建临时文件: ")) << r.error().message();
  EXPECT_EQ(get(p), "current");

  // A .bak that cannot be replaced (a non-empty directory).
  fs::create_directories(dir_ / "f.json.bak" / "inner");
  r = ReplaceFileAtomic(p, "data", opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("备份旧文件: ")) << r.error().message();
  // Keeping the backup comes before the rename over the path, so a failure there leaves the
  // current contents untouched.
  EXPECT_EQ(get(p), "current");
  EXPECT_EQ(temps(dir_), std::set<std::string>{"f.json.tmp"});  // only the directory above

  // The path itself is a directory: refused before anything is renamed.
  fs::path d = dir_ / "isdir";
  fs::create_directories(d / "content");
  r = ReplaceFileAtomic(d, "data", opts);
  ASSERT_FALSE(r);
  // The whole message is compared: this text stands alone, with no cause appended.
  EXPECT_EQ(r.error().message(), "路径不是普通文件");
  EXPECT_TRUE(fs::is_directory(d / "content"));
  EXPECT_FALSE(fs::exists(d.string() + ".bak"));

  // Empty texts return the cause unwrapped, with its kind.
  AtomicReplaceOptions bare;
  // The same obstacle as in the first case, a regular file used as a parent, but without owner
  // texts: the message begins with the system operation itself.
  r = ReplaceFileAtomic(dir_ / "plain" / "g.json", "data", bare);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("mkdir ")) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(PathlessFileError, ShortReasonsWithoutPaths) {
  // EACCES and EPERM share one reason, and EISDIR stands for an errno without words of its own,
  // which falls back to the general phrase for a failed write.
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOSPC, "保存失败：磁盘空间不足"}, {EDQUOT, "保存失败：磁盘配额已用完"},
      {EROFS, "保存失败：文件系统只读"},   {EACCES, "保存失败：没有写入权限"},
      {EPERM, "保存失败：没有写入权限"},   {EIO, "保存失败：磁盘读写错误"},
      {EMFILE, "保存失败：打开的文件过多"}, {ENOENT, "保存失败：数据目录不存在"},
      {EISDIR, "保存失败：文件写入失败"},
  };
  for (const auto& c : cases) {
    // The system error sits one level down inside a wrapping error, so the errno has to be found
    // along the chain. The path and the wrapping text in it must not reach the result; the exact
    // comparison below would show either.
    const Error cause = Error::Wrap("备份旧数据", SystemError("write", "/srv/data/.suite-42.tmp", c.err));
    const Error e = PathlessFileError("保存失败", cause);
    EXPECT_EQ(e.message(), c.want) << cause.message();
    EXPECT_EQ(e.kind(), ErrorKind::Io);  // never NotFound: nothing was looked up
    ASSERT_NE(e.As<SystemErrorDetail>(), nullptr);
    EXPECT_EQ(e.As<SystemErrorDetail>()->errno_value, c.err);
  }
  // The owner's own words carry no path: unchanged.
  const Error plain("路径不是普通文件", ErrorKind::Generic);
  EXPECT_EQ(PathlessFileError("保存失败", plain).message(), "路径不是普通文件");
}

TEST_F(FileTest, RestoreMovesCurrentToCorrupt) {
  fs::path p = dir_ / "suite.json";
  put(p, "broken");
  put(p.string() + ".bak", "good");
  // Default naming keeps a single .corrupt, so this older one must give way to "broken".
  put(p.string() + ".corrupt", "older broken");
  ASSERT_TRUE(RestoreFromBytes(p, "good", ".suite-recovery-"));
  EXPECT_EQ(get(p), "good");
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(get(p.string() + ".corrupt"), "broken");
  // The bytes come in as an argument; the backup they stand for is neither consumed nor renamed.
  EXPECT_EQ(get(p.string() + ".bak"), "good");
  EXPECT_TRUE(temps(dir_).empty());

  // Missing current file, missing directory.
  fs::path q = dir_ / "new" / "x.json";
  // Success here means only that the restore worked. The optional inside it is empty, since there
  // was no file to keep, and so no .corrupt appears.
  ASSERT_TRUE(RestoreFromBytes(q, "restored", ".r-"));
  EXPECT_EQ(get(q), "restored");
  EXPECT_FALSE(fs::exists(q.string() + ".corrupt"));

  // Errors come back unwrapped.
  put(dir_ / "plain", "x");
  auto r = RestoreFromBytes(dir_ / "plain" / "y.json", "z", ".r-");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("mkdir ")) << r.error().message();
}

TEST_F(FileTest, ReadFileAndMoveAside) {
  auto missing = ReadFile(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto isdir = ReadFile(dir_);
  ASSERT_FALSE(isdir);
  // A document that exists but cannot be read must not look missing, or recovery would treat it as
  // an empty start or go to the backup.
  EXPECT_FALSE(isdir.error().Is(ErrorKind::NotFound));

  std::string big(300000, 'x');
  // A NUL inside the text must not end it: all 300000 bytes have to come back.
  big[123456] = '\0';
  put(dir_ / "big", big);
  EXPECT_EQ(get(dir_ / "big"), big);

  put(dir_ / "spool.json", "bad");
  put(dir_ / "spool.json.corrupt", "older");
  ASSERT_TRUE(MoveAside(dir_ / "spool.json"));
  EXPECT_FALSE(fs::exists(dir_ / "spool.json"));
  EXPECT_EQ(get(dir_ / "spool.json.corrupt"), "bad");
  // The file was renamed away by the first call, so the second finds nothing to move and reports
  // that.
  auto r = MoveAside(dir_ / "spool.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
}

TEST_F(FileTest, KeepAsideNeverReplacesAnEarlierOne) {
  const fs::path j = dir_ / "doc.journal";
  fs::create_directories(dir_ / "doc.journal.corrupt.2");  // a name taken by something else
  std::vector<std::string> kept;
  for (int i = 0; i < 4; ++i) {
    // The previous round renamed the file away, so this creates a new one and leaves the kept
    // generations alone.
    put(j, "gen" + std::to_string(i));
    auto to = KeepAside(j);
    ASSERT_TRUE(to) << to.error().message();
    EXPECT_FALSE(fs::exists(j));
    kept.push_back(to->filename().string());
  }
  // gen0 takes the plain name and gen1 takes .1. For gen2 the name .2 is occupied by the
  // directory, so it goes to .3, and gen3 to .4. A gap in the numbers is therefore possible.
  EXPECT_EQ(kept, (std::vector<std::string>{"doc.journal.corrupt", "doc.journal.corrupt.1", "doc.journal.corrupt.3",
                                            "doc.journal.corrupt.4"}));
  EXPECT_EQ(get(dir_ / "doc.journal.corrupt"), "gen0");
  EXPECT_EQ(get(dir_ / "doc.journal.corrupt.1"), "gen1");
  EXPECT_EQ(get(dir_ / "doc.journal.corrupt.4"), "gen3");
  auto missing = KeepAside(j);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

TEST_F(FileTest, SecondNamesNeverReplaceAnEarlierOne) {
  const fs::path j = dir_ / "doc.journal";
  // Equal numbers mean one file under two names, because both names lie on the same filesystem. A
  // missing path gives 0.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  put(j, "gen0");
  auto first = KeepSecondName(j, ".corrupt", ".k-");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->filename(), "doc.journal.corrupt");
  EXPECT_EQ(get(j), "gen0");  // the file keeps its own name
  EXPECT_EQ(inode(*first), inode(j));
  // Done again on the same file (a start cut short after it): the same name.
  auto again = KeepSecondName(j, ".corrupt", ".k-");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(fs::exists(j.string() + ".corrupt.1"));
  // Another file under the name: the next free one.
  fs::remove(j);
  put(j, "gen1");
  auto second = KeepSecondName(j, ".corrupt", ".k-");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "doc.journal.corrupt.1");
  EXPECT_EQ(get(*first), "gen0");
  EXPECT_EQ(get(*second), "gen1");
  auto missing = KeepSecondName(dir_ / "none", ".corrupt", ".k-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  // A restore keeps each damaged file under the next free name as well, and
  // a restore done again after an interrupted one keeps it once.
  const fs::path p = dir_ / "suite.json";
  put(p.string() + ".corrupt", "older broken");
  std::vector<std::string> kept;
  for (int i = 0; i < 2; ++i) {
    put(p, "broken" + std::to_string(i));
    // Second round only: the damaged file already has its .corrupt.2 name, as after a restore
    // stopped before its final rename. The search passes .corrupt and .corrupt.1, which are other
    // files, recognises .corrupt.2 as this very file and answers it, so no .corrupt.3 is made.
    if (i == 1) ASSERT_EQ(::link(p.c_str(), (p.string() + ".corrupt.2").c_str()), 0);
    auto r = RestoreFromBytes(p, "good", ".r-", AsideName::kFirstFree);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    kept.push_back((*r)->filename().string());
    EXPECT_EQ(get(p), "good");
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"suite.json.corrupt.1", "suite.json.corrupt.2"}));
  EXPECT_EQ(get(p.string() + ".corrupt"), "older broken");
  EXPECT_EQ(get(p.string() + ".corrupt.1"), "broken0");
  EXPECT_EQ(get(p.string() + ".corrupt.2"), "broken1");
  EXPECT_FALSE(fs::exists(p.string() + ".corrupt.3"));
  // No current file: nothing kept, nothing deleted.
  fs::remove(p);
  auto none = RestoreFromBytes(p, "good", ".r-", AsideName::kFirstFree);
  // Success with an empty optional: the restore worked and there was nothing to keep. Unlike the
  // replacing policy, this one leaves the older .corrupt in place.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(get(p.string() + ".corrupt"), "older broken");
  EXPECT_TRUE(temps(dir_).empty());
}

TEST_F(FileTest, WithoutHardLinksTheOldFileIsCopiedAndThePathStays) {
  // A filesystem that refuses hard links (vfat, some network mounts, or
  // link() answering EPERM).
  int links = 0;
  // The hook is a plain function pointer, so the lambda put there cannot capture. It reaches the
  // counter through this static pointer, set anew on each run and used only while links is alive.
  static int* tried = nullptr;
  tried = &links;
  internal::link_file = [](const char*, const char*) {
    ++*tried;
    // EPERM is one of the errors that mean "no hard links here" and lead to a copy. An errno
    // outside that group would make the replace fail instead.
    errno = EPERM;
    return -1;
  };
  struct Restore {
    // Runs on every return from the test, also when an ASSERT leaves early. Otherwise later tests
    // in the same process would still get the failing link.
    ~Restore() { internal::link_file = ::link; }
  } restore;

  const fs::path p = dir_ / "suite.json";
  put(p, "old");
  put(p.string() + ".bak", "older");
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(get(p.string() + ".bak"), "old");
  // A hard link would have shown the old file's own mode. The copy is a new file and has to be
  // private.
  EXPECT_EQ(mode(p.string() + ".bak"), 0600u);

  put(p.string() + ".corrupt", "older broken");
  put(p, "broken");
  auto r = RestoreFromBytes(p, "good", ".r-", AsideName::kFirstFree);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->filename(), "suite.json.corrupt.1");
  EXPECT_EQ(get(p), "good");
  EXPECT_EQ(get(**r), "broken");
  EXPECT_EQ(get(p.string() + ".corrupt"), "older broken");

  const fs::path j = dir_ / "doc.journal";
  put(j, "records");
  auto kept = KeepSecondName(j, ".corrupt", ".k-");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(get(*kept), "records");
  EXPECT_EQ(get(j), "records");
  // Replace, restore and keep each have to try a link at least once. More tries are allowed, since
  // a search for a free name may call it again.
  EXPECT_GE(links, 3);
  EXPECT_TRUE(temps(dir_).empty());
}

TEST_F(FileTest, ReadWithRecoveryCases) {
  // For a row that fails, source and text are placeholders and are not compared; the files
  // afterwards are checked either way.
  struct Case {
    const char* name;
    const char* primary;  // nullptr: absent
    const char* backup;
    bool fails;
    RecoverySource source;
    const char* text;
    const char* after_primary;  // nullptr: absent
    const char* after_corrupt;
    const char* after_backup;
  };
  const Case cases[] = {
      {"primary good", "ok1", "ok0", false, RecoverySource::Primary, "ok1", "ok1", nullptr, "ok0"},
      {"nothing", nullptr, nullptr, false, RecoverySource::Missing, "", nullptr, nullptr, nullptr},
      {"missing, backup good", nullptr, "ok0", false, RecoverySource::Backup, "ok0", "ok0", nullptr,
       "ok0"},
      {"missing, backup bad", nullptr, "junk", false, RecoverySource::Missing, "", nullptr, nullptr,
       "junk"},
      {"broken, backup good", "junk1", "ok0", false, RecoverySource::Backup, "ok0", "ok0", "junk1",
       "ok0"},
      {"both broken", "junk1", "junk0", true, RecoverySource::Missing, "", nullptr, "junk1", "junk0"},
      {"broken, no backup", "junk1", nullptr, true, RecoverySource::Missing, "", nullptr, "junk1",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = dir_ / c.name;
    fs::create_directory(d);
    fs::path p = d / "doc.json";
    if (c.primary) put(p, c.primary);
    if (c.backup) put(p.string() + ".bak", c.backup);
    // Without options this picks the overload with the first policy: a bad backup of a missing
    // file stays at .bak, and a bad file moves to .corrupt with its parse error returned bare.
    auto r = ReadWithRecovery(p, parse);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "bad document");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->source, c.source);
      EXPECT_EQ(r->text, c.text);
    }
    expectFiles(p, {c.after_primary, c.after_corrupt, c.after_backup});
    EXPECT_TRUE(temps(d).empty());
  }
}

// The policies the owners of files choose, each against the same files.
TEST_F(FileTest, ReadWithRecoveryOptions) {
  // A row with an error text leaves source and text unused. Files and log lines are checked for
  // success and failure alike.
  struct Case {
    const char* name;
    const char* primary;  // nullptr: absent
    const char* backup;
    std::function<void(RecoveryOptions&)> set;
    const char* error;  // nullptr: succeeds
    RecoverySource source;
    const char* text;
    const char* after_primary;  // nullptr: absent
    const char* after_corrupt;
    const char* after_backup;
    const char* after_backup_corrupt;
    const char* logged;  // a line that must be logged, or nullptr for none
  };
  // Leaves the default options as they are, so such a row shows the default policy.
  const auto none = [](RecoveryOptions&) {};
  const Case cases[] = {
      {"missing, bad backup kept aside", nullptr, "junk", none, nullptr, RecoverySource::Missing, "", nullptr,
       nullptr, nullptr, "junk",
       "level=ERROR msg=缺失且备份坏 path=PATH backup=PATH.bak.corrupt error=\"bad document\""},
      {"missing, bad backup left", nullptr, "junk", [](RecoveryOptions& o) { o.keep_bad_backup_aside = false; },
       nullptr, RecoverySource::Missing, "", nullptr, nullptr, "junk", nullptr,
       "level=WARN msg=缺失且备份坏 path=PATH.bak error=\"bad document\""},
      {"missing, backup not looked at", nullptr, "ok0",
       [](RecoveryOptions& o) { o.missing_tries_backup = false; }, nullptr, RecoverySource::Missing, "", nullptr,
       nullptr, "ok0", nullptr, nullptr},
      {"backup must pass its own check", nullptr, "ok0",
       [](RecoveryOptions& o) {
         // This check takes the place of parse for the backup. "ok0" would pass parse but does not
         // end in "!", so it counts as unusable and is set aside as .bak.corrupt.
         o.parse_backup = [](std::string_view t) -> Status {
           return t.ends_with("!") ? Ok() : Fail("backup incomplete", ErrorKind::Corrupt);
         };
       },
       nullptr, RecoverySource::Missing, "", nullptr, nullptr, nullptr, "ok0", "缺失且备份坏"},
      {"restored", "junk1", "ok0", none, nullptr, RecoverySource::Backup, "ok0", "ok0", "junk1", "ok0", nullptr,
       "level=WARN msg=已恢复 path=PATH"},
      {"both bad, file left in place", "junk1", "junk0", [](RecoveryOptions& o) { o.move_unusable_aside = false; },
       "解析: bad document", RecoverySource::Missing, "", "junk1", nullptr, "junk0", nullptr,
       "msg=都坏了 path=PATH error="},
      {"both bad, moved aside", "junk1", "junk0", none, "解析: bad document", RecoverySource::Missing, "", nullptr,
       "junk1", "junk0", nullptr, "msg=都坏了 path=PATH.corrupt error="},
      {"both bad, own error", "junk1", "junk0",
       [](RecoveryOptions& o) {
         // Called only when a backup was read and refused as well, and its error is returned
         // without the "解析" prefix. The next row sets the same hook without a backup and still
         // gets the wrapped parse error.
         o.both_unusable = [](const Error& f, const Error& b) {
           return Error("当前=" + f.message() + " 备份=" + b.message(), ErrorKind::Corrupt);
         };
       },
       "当前=bad document 备份=bad document", RecoverySource::Missing, "", nullptr, "junk1", "junk0", nullptr,
       "msg=都坏了"},
      {"bad, no backup: own error not used", "junk1", nullptr,
       [](RecoveryOptions& o) { o.both_unusable = [](const Error&, const Error&) { return Error("x"); }; },
       "解析: bad document", RecoverySource::Missing, "", nullptr, "junk1", nullptr, nullptr, "msg=都坏了"},
      {"both bad, fresh start", "junk1", "junk0", [](RecoveryOptions& o) { o.fresh_when_unusable = true; },
       nullptr, RecoverySource::Unusable, "", nullptr, "junk1", "junk0", nullptr, "msg=都坏了 path=PATH.corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to an element of the array, so the pointer difference is the row's index: the first
    // row uses case0.
    fs::path d = dir_ / ("case" + std::to_string(&c - cases));  // no blanks: paths logged unquoted
    fs::create_directory(d);
    fs::path p = d / "doc.json";
    if (c.primary) put(p, c.primary);
    if (c.backup) put(p.string() + ".bak", c.backup);
    RecoveryOptions o;
    // Becomes the prefix in "解析: bad document". The texts not set here stay empty; with
    // log_no_backup empty, a bad file without any backup is logged with the both-unusable text.
    o.texts.unusable = "解析";
    o.texts.log_restored = "已恢复";
    o.texts.log_backup_kept = "缺失且备份坏";
    o.texts.log_both_unusable = "都坏了";
    // Applied after the common texts, so a row can override anything set above.
    c.set(o);
    std::string lines;
    Logger log(LogLevel::Debug, [&](std::string_view line) { lines.append(line); });
    auto r = ReadWithRecovery(p, parse, o, &log);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->source, c.source);
      EXPECT_EQ(r->text, c.text);
      // A fresh start is a success, so the reason for dropping the old document reaches the caller
      // only through file_error.
      if (c.source == RecoverySource::Unusable) {
        ASSERT_TRUE(r->file_error);
        EXPECT_EQ(r->file_error->message(), "bad document");
      }
    }
    expectFiles(p, {c.after_primary, c.after_corrupt, c.after_backup, c.after_backup_corrupt});
    if (c.logged) {
      std::string want = c.logged;
      // Fills in the real path at each placeholder, so "PATH.bak.corrupt" becomes the document's
      // path with that ending. It searches from the start again after a replacement, so the path
      // itself must not contain the placeholder.
      for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, p.string());
      EXPECT_NE(lines.find(want), std::string::npos) << lines;
    } else {
      // A row without an expected line demands silence: a backup that is not looked at must not be
      // reported either.
      EXPECT_EQ(lines, "");
    }
    EXPECT_TRUE(temps(d).empty());
  }
}

TEST_F(FileTest, ReadWithRecoveryWrapsReadErrors) {
  fs::path p = dir_ / "doc.json";
  fs::create_directory(p);  // opens, but reading fails with EISDIR
  RecoveryOptions o;
  o.texts.read = "读取文档";
  // This check accepts any text, so the failure can only come from reading.
  auto r = ReadWithRecovery(p, [](std::string_view) { return Ok(); }, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取文档: read " + p.string() + ": ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(ErrorKind::Io));
}

TEST_F(FileTest, CreateFileExclusive) {
  fs::path p = dir_ / "token";
  ASSERT_TRUE(CreateFileExclusive(p, "first"));
  EXPECT_EQ(mode(p), 0600u);
  auto r = CreateFileExclusive(p, "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  // The loser changes nothing: the first content stays, and its own temporary file is gone as
  // well.
  EXPECT_EQ(get(p), "first");
  EXPECT_TRUE(temps(dir_).empty());
}

}  // namespace
}  // namespace base
