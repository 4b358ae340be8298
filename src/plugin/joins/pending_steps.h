// Steps of the join pipeline that other features supply: the join level
// review, the join voice, the join and leave e-mail and the 馒头 join reward.
// Until those features exist, these stand in for them and take nothing.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sdk {
struct Event;
}
namespace plugin {
class Manager;
}

namespace plugin::joins {

// Not taken: nobody is reviewed (false).
bool enforceJoinLevelReview(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// Not taken: no resource counts as audio, so no join voice is sent.
bool isAudioResource(std::string_view resource);
base::Status sendGroupVoice(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                            std::string_view group_id, std::string_view resource);
// Not taken: no e-mail is sent.
void dispatchJoinEmailNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev);
// Not taken: no reward is granted.
void awardMantouJoin(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);

}  // namespace plugin::joins
