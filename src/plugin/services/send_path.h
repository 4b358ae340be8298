// The only way a feature sends into a group (a voice too: voice_send uploads
// it and sends its segment here): silent groups get nothing, mention markers
// become mentions, known members' names follow their QQ numbers, each sent
// message counts as the bot's speech, and with the group's self-recall on the
// bot's message is recalled after the group's delay (on the manager's timer
// queue).
//
// Thread-safe; no lock of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "plugin/fwd.h"
#include "sdk/actions.h"
#include "sdk/event.h"

namespace plugin::services {

inline constexpr int64_t kDefaultRecallDelaySeconds = 30;
inline constexpr int64_t kMaxRecallDelaySeconds = 86400;

// A message the framework accepted counts as sent, with or without a recall
// handle; it is never sent again.
base::Status sendGroupText(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                           std::string_view group_id, std::string_view text);
base::Status sendGroupSegments(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                               std::string_view group_id, const std::vector<sdk::Segment>& segments);
// sendGroupSegments with the sent message's reference (an empty one when the
// group is silent).
base::Result<sdk::MessageRef> sendGroupSegmentsWithRef(Manager& m, const base::ContextPtr& ctx,
                                                       std::string_view self_id, std::string_view group_id,
                                                       const std::vector<sdk::Segment>& segments);
void scheduleGroupMessageRecall(Manager& m, std::string_view self_id, std::string_view group_id, uint64_t msg_seq,
                                uint64_t msg_random);
// Schedules the delayed recall of a group message sent by a bot account
// configured for recall.
void scheduleConfiguredBotRecall(Manager& m, const sdk::Event& ev);
// The recall delay of a settings object: whole seconds, 30 when not above 0.
int64_t selfRecallDelaySeconds(const nlohmann::json& settings);

// The commands 开启撤回自身, 关闭撤回自身, 设置撤回时间, 设置撤回机器 on a
// command resolved by the dispatcher (canonical word and argument text).
bool handleSelfRecallCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                             std::string_view canonical, std::string_view arguments);

}  // namespace plugin::services
