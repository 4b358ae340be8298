#include "plugin/dispatch/links.h"

namespace plugin::dispatch {

// Member and bot names are not remembered yet.
void rememberEventMember(Manager&, const sdk::Event&) {}
void rememberBotName(Manager&, std::string_view, std::string_view) {}

}  // namespace plugin::dispatch
