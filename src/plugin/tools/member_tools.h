// The member tools of the command chain: ping and 超级ping, feedback to the
// managers and the speech statistics commands (webmaster.h holds the probes,
// services/speech_stats.h the counting).
#pragma once

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::services {
struct ConfiguredCommand;
}

namespace plugin::tools {

// ping and 超级ping.
bool handleBatch9WebmasterCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                  const services::ConfiguredCommand& cmd);
// The ten feedback commands.
bool handleFeedbackCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                           const services::ConfiguredCommand& cmd);
// The nine speech statistics commands.
bool handleSpeechCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd);

}  // namespace plugin::tools
