// Reports of withdrawn group messages: privately to the group's recipients
// (the recall notice) and in the group itself with the pictures (the
// anti-recall notice). The content comes from the recall history, so only
// messages received since the start of the program are reported, each once.
// Thread-safe; no lock of its own.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "sdk/event.h"

namespace plugin::joins {

inline constexpr std::string_view kRecallPromptKey = "撤回通知";

// Called for every recall notice; never stops the notice pipeline.
void handleRecallNotice(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// The image segments (Segment::IsImage, a non-empty data object) as
// new "image" segments, in message order.
std::vector<sdk::Segment> recallImageSegments(const std::vector<sdk::Segment>& segments);
// The text is only a picture placeholder ("[图片]", "【图片消息】", "image").
bool recallContentIsImagePlaceholder(std::string_view text);
// Sends one withdrawn picture privately: uploaded from its address, or its
// cached file_id forwarded unchanged.
base::Status sendRecallFriendImage(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                   std::string_view recipient, std::string_view type, const nlohmann::json& data);

}  // namespace plugin::joins
