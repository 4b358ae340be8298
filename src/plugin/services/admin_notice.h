// Whether a group notice tells of a member becoming or ceasing to be an
// admin.
#pragma once

#include <string_view>

namespace plugin::services {

struct AdminNotice {
  bool becomes_admin = false;
  bool is_admin_notice = false;
};
// Classifies a notice kind (lower-cased and trimmed here): a removal when it
// holds "admin_unset", "unset_admin", "admin_remove", "remove_admin",
// "demote", or both "admin" and "unset"; else a promotion for "admin_set",
// "set_admin", "admin_add", "add_admin", "promote", or both "admin" and "set".
AdminNotice adminNoticeState(std::string_view kind);

}  // namespace plugin::services
