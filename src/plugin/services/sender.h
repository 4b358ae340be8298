// Whether a step may use the sender's number. The intake clears a number it
// cannot read (a sign, a fraction, a uid) as if none had been sent; such a
// sender still meets every rule and command a numbered member meets. A step
// that would keep something under his number (a record, a balance, a
// cool-down stamp), read his own records for him, or act on him (a mute, a
// kick, a private message, a look-up of his card or rank) asks here and is
// left out when there is none, together with the answer that would report
// its outcome; the steps before it have run and answered as for anyone.
// Each such step asks for itself: no list of commands stands in for it.
// Pure and thread-safe.
#pragma once

#include "sdk/event.h"

namespace plugin::services {

inline bool senderNumbered(const sdk::Event& ev) { return !ev.Sender.UserID.empty(); }

}  // namespace plugin::services
