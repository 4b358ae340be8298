// The temporary names and the error and log texts of every document the
// program owns, in one table: each owner writes its file with `save` and
// reads it back with `read`, and sets only its reading policy itself.
#pragma once

#include "base/file.h"

namespace base {

struct OwnedFile {
  AtomicReplaceOptions save;  // for ReplaceFileAtomic
  RecoveryOptions read;       // texts and restore name; policy fields at their defaults
};

const OwnedFile& ConfigFile();        // config.json
const OwnedFile& SecretStoreFile();   // the service secrets
const OwnedFile& SuiteDataFile();     // the data store's document
const OwnedFile& EventSpoolFile();    // the SDK event spool (temp_name is the caller's: "<file>.tmp")

}  // namespace base
