// The throttle of blacklist actions (refusing a listed applicant, removing a
// listed newcomer): an action key is reserved for 15 s before acting and
// held for a time chosen by the outcome afterwards, so that framework
// notices and polled lists presenting the same applicant or member lead to
// one action per hold.
//
// The holds live in moderation::State (blacklistActionNext, under
// joinPollMu). Every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.h"
#include "plugin/fwd.h"

namespace sdk {
struct Event;
struct GroupNotification;
}  // namespace sdk

namespace plugin::moderation {

inline constexpr std::chrono::seconds kBlacklistReserveHold{15};

// "blacklist/<kind>/<bot>/<group>/<qq>", every part trimmed; for the kind
// "apply" followed by "/<request id>/<request type>" and, when the event
// carries request extra data, "/" and that data in its default text form.
std::string blacklistAdmissionActionKey(std::string_view kind, std::string_view qq, const sdk::Event& ev);
// True when the caller may act now; the key is then held for 15 s. False
// (nothing changed) while an earlier hold of the key lasts. Sweeps expired
// holds.
bool reserveBlacklistAction(Manager& m, const std::string& key);
// Holds the key for hold from now; zero or less means 15 s.
void finishBlacklistAction(Manager& m, const std::string& key, base::Nanos hold);

}  // namespace plugin::moderation
