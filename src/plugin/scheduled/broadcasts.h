// Announcements: 发布公告 into the command's group, 群发公告 into every group
// the bot manages and 群发群主 privately to each recorded group owner. The two
// broadcasts run as one keyed pool job per bot and command, so they are not
// bound by the event's deadline; the answer comes when the job ends.
//
// Thread-safe; no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::scheduled {

inline constexpr size_t kMaxAnnouncementRunes = 2000;
inline constexpr std::chrono::seconds kBroadcastSendTimeout{20};

struct BroadcastGroupTarget {
  std::string GroupID;
  std::string GroupName;
  std::string OwnerQQ;
};

struct BroadcastCounts {
  int64_t reached = 0;
  int64_t failed = 0;
};

bool handleBatch12BroadcastCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                   const services::ConfiguredCommand& cmd);
// The bot's groups that are in its framework group list and managed by it,
// in ascending group number. "读取当前 QQ 群列表: <cause>".
base::Result<std::vector<BroadcastGroupTarget>> activeBroadcastTargets(Manager& m, const base::ContextPtr& ctx,
                                                                       std::string_view self_id);
base::Result<BroadcastCounts> broadcastPluginAnnouncements(Manager& m, const base::ContextPtr& ctx,
                                                           std::string_view self_id, std::string_view text);
base::Result<BroadcastCounts> broadcastGroupOwnerNotices(Manager& m, const base::ContextPtr& ctx,
                                                         std::string_view self_id, std::string_view text);
void replyBroadcastResult(Manager& m, const base::ContextPtr& ctx, std::string_view canonical,
                          std::string_view label, const base::Result<BroadcastCounts>& counts,
                          const sdk::Event& ev);

}  // namespace plugin::scheduled
