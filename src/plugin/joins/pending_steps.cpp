#include "plugin/joins/pending_steps.h"

namespace plugin::joins {

bool enforceJoinLevelReview(Manager&, const base::ContextPtr&, const sdk::Event&) { return false; }

bool isAudioResource(std::string_view) { return false; }

base::Status sendGroupVoice(Manager&, const base::ContextPtr&, std::string_view, std::string_view, std::string_view) {
  return base::Fail("入群语音尚不可用");
}

void dispatchJoinEmailNotice(Manager&, const base::ContextPtr&, std::string_view, const sdk::Event&) {}

void awardMantouJoin(Manager&, const base::ContextPtr&, const sdk::Event&) {}

}  // namespace plugin::joins
