// The temporary names and the error and log texts of a document the program
// owns. Each owner writes its texts once, in one OwnedFileTexts, and builds
// its OwnedFile from them: it writes the file with `save` and reads it back
// with `read`, and sets only its reading policy itself.
#pragma once

#include "base/file.h"

namespace base {

struct OwnedFile {
  AtomicReplaceOptions save;  // for ReplaceFileAtomic
  RecoveryOptions read;       // texts and restore name; policy fields at their defaults
};

// What an owner gives: the steps' texts in the order of AtomicReplaceErrors,
// then the reader's. An empty text returns the cause unwrapped.
struct OwnedFileTexts {
  const char* temp_prefix;
  AtomicReplaceErrors save;
  const char* restore_temp_prefix;
  RecoveryTexts read;
};

OwnedFile MakeOwnedFile(const OwnedFileTexts& texts);

}  // namespace base
