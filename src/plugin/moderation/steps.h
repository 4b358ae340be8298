// The moderation family's steps of the group-message pipeline. Each takes the
// event's shared handling context and answers whether it took the message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "plugin/fwd.h"

namespace plugin::rules {

// Remembers the sender's group card; never takes the message.
void trackCardChange(Manager& m, EventContext& ctx, const sdk::Event& ev);
// QR codes in pictures, with the effective "media-policy" settings.
bool qrCodePolicy(Manager& m, EventContext& ctx, const nlohmann::json& settings, const sdk::Event& ev);
// Group-card words of "card-management".
bool cardWordModeration(Manager& m, EventContext& ctx, const sdk::Event& ev);
// Speech restrictions of the "speech" module.
bool speechPolicy(Manager& m, EventContext& ctx, const sdk::Event& ev);

}  // namespace plugin::rules
