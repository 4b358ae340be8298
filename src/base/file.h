// Files the program owns. Every write replaces the file atomically; every read
// of an owned document can recover from the backup the writer keeps.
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

// Atomic replace: a temporary file in the same directory (mode 0600), written,
// flushed and fsynced; the current file kept as "<path>.bak"; the temporary
// renamed into place; the .bak restored when that rename fails; then the
// directory fsynced. On failure the temporary is removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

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
// Design decision 5: when both are unusable nothing is deleted (the bad file
// is kept as .corrupt, the bad .bak stays), a line is logged, and the error
// returned. Missing with no .bak gives source Missing and no error.
Result<RecoveredText> ReadWithRecovery(const std::filesystem::path& path,
                                       const std::function<Status(std::string_view)>& parse,
                                       Logger* log = nullptr);

// Creates path exclusively with mode 0600 and content written through a
// temporary file linked into place, so no reader ever sees it half written.
// AlreadyExists kind when the file exists.
Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data);

}  // namespace base
