#include <string>

#include "base/text.h"
#include "plugin/services/admin_notice.h"

namespace plugin::services {

AdminNotice adminNoticeState(std::string_view kind) {
  const std::string text = base::ToLower(base::TrimSpace(kind));
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("admin_unset") || has("unset_admin") || has("admin_remove") || has("remove_admin") || has("demote") ||
      (has("admin") && has("unset"))) {
    return {false, true};
  }
  if (has("admin_set") || has("set_admin") || has("admin_add") || has("add_admin") || has("promote") ||
      (has("admin") && has("set"))) {
    return {true, true};
  }
  return {};
}

}  // namespace plugin::services
