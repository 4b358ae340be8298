#include "plugin/joins/pending_steps.h"

namespace plugin::joins {

bool enforceJoinLevelReview(Manager&, const base::ContextPtr&, const sdk::Event&) { return false; }

void dispatchJoinEmailNotice(Manager&, const base::ContextPtr&, std::string_view, const sdk::Event&) {}


}  // namespace plugin::joins
