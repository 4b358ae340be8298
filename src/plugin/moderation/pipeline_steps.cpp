// The moderation steps as the group-message pipeline calls them.
#include "plugin/event_context.h"
#include "plugin/moderation/policies.h"
#include "plugin/moderation/steps.h"

namespace plugin::rules {

// Returns nothing, so a card change can never stop the pipeline.
void trackCardChange(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  moderation::trackCardChange(m, ctx.get(), ev);
}

// The settings pass through unread: the caller must have resolved them for this bot and group,
// while the other steps here take none.
bool qrCodePolicy(Manager& m, EventContext& ctx, const nlohmann::json& settings, const sdk::Event& ev) {
  return moderation::qrCodePolicy(m, ctx.get(), settings, ev);
}

bool cardWordModeration(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  return moderation::cardWordModeration(m, ctx.get(), ev);
}

bool speechPolicy(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  return moderation::speechPolicy(m, ctx.get(), ev);
}

}  // namespace plugin::rules
