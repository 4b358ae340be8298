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
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace base {

// Creates the directory and its parents with mode 0700 (existing ones kept).
Status EnsureDir(const std::filesystem::path& dir);

// fsync of a directory, so renames inside it survive a power cut.
Status SyncDir(const std::filesystem::path& dir);

// Prefixes for the failures of each step of ReplaceFileAtomic. Each non-empty
// text wraps the cause as "<text>: <cause>"; an empty one returns the cause
// as it is.
struct AtomicReplaceErrors {
  std::string create_dir;   // making the directory (mode 0700)
  std::string create_temp;  // creating the temporary file
  std::string chmod;        // setting its mode to 0600
  std::string write;        // writing the bytes
  std::string sync;         // flushing them to stable storage
  std::string close;        // closing it
  std::string check;        // looking at the current file (other than absent)
  std::string backup;       // renaming the current file to "<path>.bak"
  std::string replace;      // renaming the temporary file to the path
  // When non-empty, a current path that exists but is no regular file fails
  // with exactly this text (no cause) and nothing is renamed.
  std::string not_regular;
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
  AtomicReplaceErrors errors;
};

// Atomic replace:
//  1. create the directory (0700);
//  2. create the temporary file, chmod 0600, write, fsync (sync_file), close;
//  3. when the current file exists: delete "<path>.bak", rename current to it;
//  4. rename the temporary file to the path; on failure rename .bak back;
//  5. fsync the directory (failure ignored: the data is in place).
// The temporary file is removed on every way out.
Status ReplaceFileAtomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicReplaceOptions& options);

// ReplaceFileAtomic with the default options (".tmp-" prefix, errors unwrapped).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Puts data in place as the file, keeping whatever was there as
// "<path>.corrupt" (an older .corrupt is deleted first):
//  1. create the directory (0700);
//  2. temporary file temp_prefix + random digits + ".tmp", 0600, written,
//     fsynced, closed (the first failure returned);
//  3. delete "<path>.corrupt"; rename an existing current file to it;
//  4. rename the temporary file to the path; on failure rename .corrupt back;
//  5. fsync the directory.
// The backup the data came from is left in place. Errors are returned
// unwrapped: the callers wrap them with their own texts.
Status RestoreFromBytes(const std::filesystem::path& path, std::string_view data,
                        std::string_view temp_prefix);

// Deletes "<path><suffix>" (failure ignored) and renames the file there.
// The rename's error is returned unwrapped (NotFound when path is absent).
Status MoveAside(const std::filesystem::path& path, std::string_view suffix = ".corrupt");

// The whole file; NotFound kind when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Outcome of reading an owned document.
enum class RecoverySource { Primary, Backup, Missing };
struct RecoveredText {
  std::string text;
  RecoverySource source = RecoverySource::Missing;
};

// Reads path and checks it with parse (which answers whether the text is
// usable). A missing file falls back to the .bak when one exists. An unusable
// file is moved aside as "<path>.corrupt" and the .bak copied into its place.
// When both are unusable nothing is deleted (the bad file is kept as
// .corrupt, the bad .bak stays), a line is logged, and the error returned.
// Missing with no .bak gives source Missing and no error.
Result<RecoveredText> ReadWithRecovery(const std::filesystem::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       Logger* log = nullptr);

// Creates path exclusively with mode 0600 and content written through a
// temporary file linked into place, so no reader ever sees it half written.
// AlreadyExists kind when the file exists.
Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data);

}  // namespace base
