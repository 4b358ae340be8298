#include "plugin/moderation/links.h"

namespace plugin::moderation {

// Framework mute notices are not tracked yet.
void trackFrameworkMuteNotice(Manager&, const sdk::Event&) {}

}  // namespace plugin::moderation
