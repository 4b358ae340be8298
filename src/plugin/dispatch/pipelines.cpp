// The group-message and private-message pipelines: the fixed order in which
// the rules of a managed group see a message, and which of them may stop it.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/dispatch/commands.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/event_context.h"
#include "plugin/joins/links.h"
#include "plugin/manager.h"
#include "plugin/moderation/policies.h"
#include "plugin/rules/rule_index.h"
#include "plugin/rules/steps.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "sdk/event.h"

namespace plugin::dispatch {

bool handleSuiteMessage(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  if (!m.suiteStore()) return false;
  services::claimLegacyScopedItems(m, ctx, ev);
  // A sender without a number meets every step; a step that would act on his
  // number (a list entry, a card record, a cool-down stamp, his own records,
  // a mute or kick) leaves that out itself (services/sender.h).
  if (joins::handleVerificationAnswer(m, ctx, ev)) return true;
  if (services::blocklisted(m, ctx, ev, true)) return true;
  if (services::blocklisted(m, ctx, ev, false)) return true;
  moderation::trackCardChange(m, ctx.get(), ev);
  {
    auto media = rules::cachedModuleSettings(m, ev.SelfID, ev.GroupID, "media-policy");
    if (moderation::qrCodePolicy(m, ctx.get(), *media, ev)) return true;
  }
  if (dispatch::handleConfiguredCommand(m, ctx, ev)) return true;
  if (rules::handleCustomMenu(m, ctx, ev)) return true;
  if (moderation::cardWordModeration(m, ctx.get(), ev)) return true;
  if (moderation::speechPolicy(m, ctx.get(), ev)) return true;
  // Read afresh: an earlier step may have changed the settings.
  if (rules::mediaPolicy(m, ctx, *rules::cachedModuleSettings(m, ev.SelfID, ev.GroupID, "media-policy"), ev))
    return true;
  if (rules::antiSpam(m, ctx, *rules::cachedModuleSettings(m, ev.SelfID, ev.GroupID, "anti-spam"), ev)) return true;
  if (rules::ruleModeration(m, ctx, true, ev)) return true;
  if (rules::ruleModeration(m, ctx, false, ev)) return true;
  return rules::answerRules(m, ctx, ev);
}

void handleSuiteFriend(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  if (!m.suiteStore() || base::TrimSpace(ev.Sender.UserID).empty()) return;
  if (dispatch::handleConfiguredCommand(m, ctx, ev)) return;
  rules::handleCustomMenu(m, ctx, ev);
}

}  // namespace plugin::dispatch
