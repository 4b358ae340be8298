/*
 * Implements the handlers' integer parsing by calling the shared number parser with a leading plus
 * allowed.
 */
#include "plugin/chatconfig/common.h"

#include "base/numbers.h"
#include "base/text.h"
#include "plugin/services/reply.h"

namespace plugin::chatconfig::internal {

std::optional<int64_t> parseInteger(std::string_view text) { return base::ParseWholeText(text, {.plus = true}); }

}  // namespace plugin::chatconfig::internal
