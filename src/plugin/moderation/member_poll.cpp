#include "plugin/moderation/links.h"

namespace plugin::moderation {

// Member lists are not polled yet; the task ends at once.
void joinMemberPollLoop(Manager&, const base::ContextPtr&) {}

}  // namespace plugin::moderation
