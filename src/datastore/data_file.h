// The temporary names and the error and log texts of the data file.
#pragma once

#include "base/owned_files.h"

namespace datastore {

const base::OwnedFile& DataFile();

}  // namespace datastore
