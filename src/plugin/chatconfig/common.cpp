#include "plugin/chatconfig/common.h"

#include "base/numbers.h"
#include "base/text.h"
#include "plugin/services/reply.h"

namespace plugin::chatconfig::internal {

std::string withoutMarkers(std::string_view text) {
  std::string out = base::ReplaceAll(text, "\xEF\x80\x80", "");
  return base::ReplaceAll(out, "\xEF\x80\x81", "");
}

std::optional<int64_t> parseInteger(std::string_view text) { return base::ParseWholeText(text, {.plus = true}); }

}  // namespace plugin::chatconfig::internal
