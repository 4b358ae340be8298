/*
 * Throttles blacklist actions with a map in the moderation state from action key to the time its
 * hold ends. A caller builds the key, reserves it before acting, and afterwards overwrites the
 * hold with one suited to the outcome.
 */
#include "plugin/moderation/blacklist_actions.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/state.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::moderation {

std::string blacklistAdmissionActionKey(std::string_view kind, std::string_view qq, const sdk::Event& ev) {
  const std::string_view k = base::TrimSpace(kind);
  std::string key = "blacklist/";
  key.append(k).append("/").append(base::TrimSpace(ev.SelfID)).append("/").append(base::TrimSpace(ev.GroupID));
  key.append("/").append(base::TrimSpace(qq));
  if (k == "apply") {
    key.append("/").append(base::TrimSpace(ev.RequestID)).append("/").append(base::TrimSpace(ev.RequestType));
    // Null extra adds no part, while an empty text still adds the final "/", so the two give
    // different keys.
    if (ev.RequestExtra.present() && !ev.RequestExtra.json().is_null()) {
      key.append("/").append(base::TrimSpace(looseText(ev.RequestExtra.json())));
    }
  }
  return key;
}

bool reserveBlacklistAction(Manager& m, const std::string& key) {
  const auto now = m.now();
  auto& st = m.moderationState();
  std::lock_guard lk(st.joinPollMu);
  // An entry ending exactly now survives this sweep but does not block: a key reserved at 0 s is
  // free again at 15 s.
  std::erase_if(st.blacklistActionNext, [&](const auto& entry) { return entry.second < now; });
  if (auto it = st.blacklistActionNext.find(key); it != st.blacklistActionNext.end() && it->second > now) {
    return false;
  }
  st.blacklistActionNext[key] = now + kBlacklistReserveHold;
  return true;
}

void finishBlacklistAction(Manager& m, const std::string& key, base::Nanos hold) {
  if (hold <= base::Nanos::zero()) hold = kBlacklistReserveHold;
  const auto until = m.now() + hold;
  auto& st = m.moderationState();
  std::lock_guard lk(st.joinPollMu);
  // Overwrites even a later end: reserved at 0 s until 15 s, then finished at 1 s with a 3 s hold,
  // the key frees at 4 s.
  st.blacklistActionNext[key] = until;
}

}  // namespace plugin::moderation
