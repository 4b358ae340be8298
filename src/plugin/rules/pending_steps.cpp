// Pipeline steps another family builds: each takes nothing until then. A
// family that builds one defines it in its own file and deletes its line here.
#include "plugin/rules/steps.h"

namespace plugin::rules {

bool handleVerificationAnswer(Manager&, EventContext&, const sdk::Event&) { return false; }
void trackCardChange(Manager&, EventContext&, const sdk::Event&) {}
bool qrCodePolicy(Manager&, EventContext&, const nlohmann::json&, const sdk::Event&) { return false; }
bool cardWordModeration(Manager&, EventContext&, const sdk::Event&) { return false; }
bool speechPolicy(Manager&, EventContext&, const sdk::Event&) { return false; }

}  // namespace plugin::rules
