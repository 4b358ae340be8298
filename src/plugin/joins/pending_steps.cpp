/*
 * Accepts a join e-mail notice and does nothing with it.
 */
#include "plugin/joins/pending_steps.h"

namespace plugin::joins {

void dispatchJoinEmailNotice(Manager&, const base::ContextPtr&, std::string_view, const sdk::Event&) {}


}  // namespace plugin::joins
