// The test of a framework group notification for a join application still
// waiting for a decision. Pure; thread-safe.
#pragma once

#include <string_view>

namespace sdk {
struct GroupNotification;
}  // namespace sdk

namespace plugin::services {

// Whether a status means "waiting" in a notification without a title: empty,
// "0", "wait", "pending", "waiting", "待处理", "未处理", "unprocessed"
// (trimmed, lower case).
bool pendingGroupNotificationStatus(std::string_view status);
// Whether a framework group notification is a join application still
// waiting for a decision (two shapes, told apart by the title).
bool pendingGroupApplyNotification(const sdk::GroupNotification& n);

}  // namespace plugin::services
