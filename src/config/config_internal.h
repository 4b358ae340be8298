// Pieces of config.json handling exposed for the tests; not for other folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace config::internal {

// Decodes over the defaults (keys matched without regard to case, unknown keys
// ignored, null keeps a scalar and empties a list), then normalises and
// validates.
base::Result<Config> decodeConfig(std::string_view bytes);
// The exact text Save writes: two-blank indent, field order, trailing newline.
base::Result<std::string> encodeConfig(const Config& cfg);

std::vector<std::string> normalizeIDs(const std::vector<std::string>& list);
std::vector<std::string> normalizeWords(const std::vector<std::string>& list);
bool validHost(std::string_view host);
bool validQQ(std::string_view text);

}  // namespace config::internal
