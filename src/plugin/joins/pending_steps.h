// A step of the join pipeline that another feature supplies: the join and
// leave e-mail.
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

// Not taken: no e-mail is sent.
void dispatchJoinEmailNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev);

}  // namespace plugin::joins
