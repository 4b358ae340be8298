// Files the program owns. Every write replaces the file atomically; every read
// of an owned document can recover from the backup the writer keeps.
//
// The owners of the files (config, secret store, event spool, data store)
// differ only in temporary names and error texts, so the primitives below are
// parameterised with both. System errors come from SystemError ("<op> <path>:
// <strerror>", kind NotFound for ENOENT, else Io); an error text left empty in
// the options means the cause is returned unwrapped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace base {

// The path without "." and ".." segments, doubled separators or a trailing
// separator (the root stays "/"); "." for an empty path.
std::filesystem::path CleanPath(const std::filesystem::path& p);

// Creates the directory and its parents with mode 0700 (existing ones kept).
Status EnsureDir(const std::filesystem::path& dir);

// fsync of a directory, so renames inside it survive a power cut. A
// filesystem that cannot sync directories (EINVAL) counts as done.
Status SyncDir(const std::filesystem::path& dir);

// Prefixes for the failures of each step of ReplaceFileAtomic. Each non-empty
// text wraps the cause as "<text>: <cause>"; an empty one returns the cause
// as it is. The texts here and in RecoveryTexts have default initialisers,
// so an owner names only the ones it words (designated initialisers, no
// missing-field warning).
struct AtomicReplaceErrors {
  std::string create_dir{};   // making the directory (mode 0700)
  std::string create_temp{};  // creating the temporary file
  std::string chmod{};        // setting its mode to 0600
  std::string write{};        // writing the bytes
  std::string sync{};         // flushing them to stable storage
  std::string close{};        // closing it
  std::string check{};        // looking at the current file (other than absent)
  std::string backup{};       // keeping the current file as "<path>.bak"
  std::string replace{};      // renaming the temporary file to the path
  // When non-empty, a current path that exists but is no regular file fails
  // with exactly this text (no cause) and nothing is renamed.
  std::string not_regular{};
};

struct AtomicReplaceOptions {
  // Temporary file: temp_prefix + random decimal digits + ".tmp", created
  // exclusively in the file's directory. When temp_name is set instead, that
  // exact file name (no directory) is used and truncated if present.
  std::string temp_prefix = ".tmp-";
  std::string temp_name;
  // fsync the temporary file before the rename (the directory is always
  // fsynced after the renames).
  bool sync_file = true;
  // Delete "<path>.bak" even when there is no current file to move there
  // (otherwise an old backup stays until a current file replaces it).
  bool remove_backup_without_current = false;
  // Off: the rename simply replaces what is at the path (a link included,
  // never followed), with no ".bak" kept.
  bool keep_backup = true;
  // Off: a missing directory fails instead of being created.
  bool create_dir = true;
  AtomicReplaceErrors errors;
};

// Atomic replace:
//  1. create the directory (0700) unless create_dir is off;
//  2. create the temporary file, chmod 0600, write, fsync (sync_file), close;
//  3. when the current file exists and keep_backup is on: give it the name
//     "<path>.bak" as well, so that it keeps its own: a hard link under a
//     temporary name, renamed over the .bak. Where link() answers EPERM,
//     EOPNOTSUPP, EXDEV, EMLINK or ENOSYS (no hard links there) a copy of
//     its bytes, a temporary file with temp_prefix written and fsynced, is
//     renamed over the .bak instead, which costs a read and a write of the
//     old file. Any other link() error, and a failure to read the old file
//     or to create, write or sync the copy, fails the replace wrapped with
//     errors.backup (the copy's steps use none of the texts above), before
//     anything is renamed;
//  4. rename the temporary file over the path, which is therefore never
//     missing, on any filesystem;
//  5. fsync the directory; a failure is returned (wrapped with errors.sync)
//     although the data is in place, since it may not survive a power cut.
// The temporary file is removed on every way out.
Status ReplaceFileAtomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicReplaceOptions& options);

// ReplaceFileAtomic with the default options (".tmp-" prefix, errors unwrapped).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// How a file set aside as "<path><suffix>" is named: in place of an older
// one (kReplace), or under the first free of "<path><suffix>",
// "<path><suffix>.1", "<path><suffix>.2", ... so that an earlier one is
// never replaced (kFirstFree).
enum class AsideName { kReplace, kFirstFree };

// Puts data in place as the file, keeping whatever was there as
// "<path>.corrupt" (named as naming says):
//  1. create the directory (0700);
//  2. temporary file temp_prefix + random digits + ".tmp", 0600, written,
//     fsynced, closed (the first failure returned);
//  3. with kReplace, delete an older "<path>.corrupt" (also when there is no
//     current file); then give an existing current file its .corrupt name
//     as a second name, so the path is never missing: a hard link, or where
//     the filesystem makes none a copy of its bytes. With kFirstFree a name
//     that already is this very file (a link an interrupted earlier restore
//     made) is taken as it is, so a restore done again keeps one copy;
//  4. rename the temporary file over the path;
//  5. fsync the directory.
// Answers the name the current file is now kept under (none when there was
// no current file). The backup the data came from is left in place. Errors
// are returned unwrapped: the callers wrap them with their own texts.
Result<std::optional<std::filesystem::path>> RestoreFromBytes(const std::filesystem::path& path, std::string_view data,
                                                              std::string_view temp_prefix,
                                                              AsideName naming = AsideName::kReplace);

// Deletes "<path><suffix>" (failure ignored), renames the file there and
// fsyncs the directory. The rename's or the sync's error is returned
// unwrapped (NotFound when path is absent).
Status MoveAside(const std::filesystem::path& path, std::string_view suffix = ".corrupt");

// Renames the file to the first free name of "<path><suffix>",
// "<path><suffix>.1", "<path><suffix>.2", ... and fsyncs the directory: an
// earlier set-aside file is never replaced. Answers the new name. The
// rename's or the sync's error is returned unwrapped (NotFound when path is
// absent).
Result<std::filesystem::path> KeepAside(const std::filesystem::path& path, std::string_view suffix = ".corrupt");

// Gives the file a second name, the first free of "<path><suffix>",
// "<path><suffix>.1", ... (an earlier one is never replaced), while it keeps
// its own: a hard link, or where the filesystem makes none a copy of its
// bytes (a temporary file temp_prefix + digits + ".tmp", fsynced, renamed
// without replacing). A name that already is this very file (a link an
// interrupted earlier call made) is answered as it is. Fsyncs the directory.
// Answers the name; errors unwrapped (NotFound when path is absent).
Result<std::filesystem::path> KeepSecondName(const std::filesystem::path& path, std::string_view suffix,
                                             std::string_view temp_prefix);

// The whole file; NotFound kind when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// A file failure fit for an answer to a group member: "<summary>：<reason>",
// the reason a short Chinese word for the errno found in cause's chain
// (磁盘空间不足, 没有写入权限, ...), kind Io, the errno kept as a
// SystemErrorDetail. No path or system text of cause reaches it: the caller
// logs cause itself. A cause without an errno (an owner's own words, such as
// AtomicReplaceErrors::not_regular) comes back unchanged.
Error PathlessFileError(std::string_view summary, const Error& cause);

// Outcome of reading an owned document.
enum class RecoverySource {
  Primary,   // the file itself
  Backup,    // "<path>.bak", now also put back in place as the file
  Missing,   // no file and no usable .bak: an empty start
  Unusable,  // file and .bak unusable, kept aside; a fresh start (fresh_when_unusable)
};
struct RecoveredText {
  std::string text;
  RecoverySource source = RecoverySource::Missing;
  // Why the file itself was not used: its open error (kind NotFound) when it
  // is missing, else what parse answered.
  std::optional<Error> file_error;
  // Why an existing "<path>.bak" was not used (read or parse error).
  std::optional<Error> backup_error;
  // Where the files set aside now are (the unusable file, an unusable .bak),
  // in the order they were kept.
  std::vector<std::filesystem::path> kept;
};

// The owner's words for the failures and log lines of ReadWithRecovery. An
// empty wrapping text returns the cause unwrapped; an empty log text writes
// no line.
struct RecoveryTexts {
  std::string read{};        // reading the file failed other than NotFound
  std::string restore{};     // putting the .bak's bytes in place failed
  std::string keep_aside{};  // moving an unusable .bak aside failed
  std::string unusable{};    // the file is unusable and no usable .bak exists
  // Warn {path}: the file was restored from its .bak.
  std::string log_restored{};
  // Missing file with an unusable .bak. With keep_bad_backup_aside:
  // Error {path, backup (its new name), error}; without: Warn {path (.bak), error}.
  std::string log_backup_kept{};
  // Error {path (where the bad file now is), error}: both unusable.
  std::string log_both_unusable{};
  // When set, logged instead of log_both_unusable when the file is unusable
  // and there is no "<path>.bak" at all: Error {path, backup (the missing
  // name), error}.
  std::string log_no_backup{};
  // Error {path, error}: the bad file could not be moved aside.
  std::string log_move_failed{};
};

// What the owners of files differ in when reading them back.
struct RecoveryOptions {
  // A missing file falls back to the .bak (true), or means an empty start
  // without looking at the .bak (false).
  bool missing_tries_backup = true;
  // A missing file whose .bak exists but is unusable: move the .bak aside as
  // "<path>.bak.corrupt" (named per aside_names) before the empty start, so
  // that later saves cannot replace it (true), or leave it where it is
  // (false).
  bool keep_bad_backup_aside = true;
  // The file is unusable and no usable .bak exists: move it aside as
  // "<path>.corrupt" (named per aside_names) (true) or leave it where it is
  // (false).
  bool move_unusable_aside = true;
  // ...and then answer source Unusable with file_error set, so that a fresh
  // document may start (true), or fail (false). Implies move_unusable_aside.
  bool fresh_when_unusable = false;
  // Temporary-name prefix for putting the .bak's bytes in place.
  std::string restore_temp_prefix = ".recovery-";
  // How the files set aside are named (kFirstFree: never in place of an
  // earlier one).
  AsideName aside_names = AsideName::kReplace;
  // Checks the .bak when set (a backup may have to meet stricter rules than
  // the file); otherwise parse checks both.
  std::function<Status(std::string_view)> parse_backup;
  // The error when the file is unusable and its .bak was read but is unusable
  // too; by default the file's error wrapped with texts.unusable.
  std::function<Error(const Error& file_error, const Error& backup_error)> both_unusable;
  RecoveryTexts texts;
};

// Reads path and checks it with parse (which answers whether the text is
// usable):
//  - a usable file is returned (source Primary);
//  - otherwise (missing with missing_tries_backup, or unusable) a usable .bak
//    is put in place with RestoreFromBytes (the bad file kept as .corrupt)
//    and returned (source Backup);
//  - a missing file without a usable .bak is an empty start (source
//    Missing), the unusable .bak kept per keep_bad_backup_aside;
//  - an unusable file without a usable .bak fails (or, with
//    fresh_when_unusable, answers source Unusable); a .bak is never deleted.
// A read error of the file other than NotFound fails wrapped with texts.read.
// Callers that need the parsed value keep it from parse (the last successful
// call is for the text returned).
Result<RecoveredText> ReadWithRecovery(const std::filesystem::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       const RecoveryOptions& options, Logger* log = nullptr);

// The reader with its first policy: an unusable .bak of a missing file left in
// place (logged), an unusable file moved to .corrupt and its parse error
// returned unwrapped.
Result<RecoveredText> ReadWithRecovery(const std::filesystem::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       Logger* log = nullptr);

// Creates path exclusively with mode 0600 and content written through a
// temporary file linked into place, so no reader ever sees it half written.
// AlreadyExists kind when the file exists. A failed fsync of the directory
// is returned, with the file already in place.
Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data);

namespace internal {
// The link(2) that ReplaceFileAtomic, RestoreFromBytes and KeepSecondName
// call: tests put in one that fails as a filesystem without hard links
// does. Set it only while no file function runs.
extern int (*link_file)(const char* from, const char* to);
}  // namespace internal

}  // namespace base
