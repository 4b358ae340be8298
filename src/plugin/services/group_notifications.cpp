/*
 * Decides from a notification's loosely worded title, status and request type whether it is a join
 * request still waiting for an answer.
 */
#include "plugin/services/group_notifications.h"

#include <string>

#include "base/text.h"
#include "sdk/lists.h"

namespace plugin::services {

bool pendingGroupNotificationStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  return s.empty() || s == "0" || s == "wait" || s == "pending" || s == "waiting" || s == "待处理" || s == "未处理" ||
         s == "unprocessed";
}

bool pendingGroupApplyNotification(const sdk::GroupNotification& n) {
  const std::string title = base::ToLower(base::TrimSpace(n.Title));
  const std::string status = base::ToLower(base::TrimSpace(n.Status));
  if (title.empty()) {
    if (base::TrimSpace(n.RequestType) == "13") return false;
    return pendingGroupNotificationStatus(status);
  }
  auto has = [&](std::string_view w) { return title.find(w) != std::string::npos; };
  // Tested before the join words, so a title that holds both is refused.
  if (has("退群") || has("离群") || has("踢出") || has("移出")) return false;
  if (!has("申请加群") && !has("入群申请") && !has("group apply") && !has("join request")) return false;
  // Here "1" counts as pending and an empty status or "0" does not, the reverse of the untitled
  // case above.
  return status == "1" || status == "wait" || status == "pending" || status == "waiting" || status == "待处理" ||
         status == "未处理" || status == "unprocessed";
}

}  // namespace plugin::services
