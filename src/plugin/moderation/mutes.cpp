#include "plugin/moderation/links.h"

#include <string>

#include "base/text.h"
#include "plugin/manager.h"
#include "plugin/services/group_admin.h"
#include "sdk/event.h"

namespace plugin::moderation {

// The framework's own mute notices keep the ledger in step with mutes the
// program did not make itself.
void trackFrameworkMuteNotice(Manager& m, const sdk::Event& ev) {
  std::string kind = base::ToLower(ev.NoticeType + " " + ev.SubType);
  if (kind.find("mute") == std::string::npos || ev.UserID.empty()) return;
  services::persistRuntimeMute(m, ev.SelfID, ev.GroupID, ev.UserID, ev.OperatorID, "框架事件", ev.DurationSec, m.now());
}

}  // namespace plugin::moderation
