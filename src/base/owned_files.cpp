/*
 * Sorts one owner's texts into its save and read options, leaving the others at their defaults.
 */
#include "base/owned_files.h"

namespace base {

OwnedFile MakeOwnedFile(const OwnedFileTexts& texts) {
  OwnedFile f;
  f.save.temp_prefix = texts.temp_prefix;
  f.save.errors = texts.save;
  f.read.restore_temp_prefix = texts.restore_temp_prefix;
  f.read.texts = texts.read;
  return f;
}

}  // namespace base
