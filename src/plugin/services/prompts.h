// Prompt replies: the configured prompt of a key replaces or silences a
// handler's default text; list answers share one shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/member_names.h"

namespace plugin::services {

// The rendered text, or nothing when the prompt is switched off or both the
// prompt and the default are empty. uses_avatar tells whether the template
// asked for the sender's avatar.
std::optional<std::string> renderConfiguredPrompt(Manager& m, const base::ContextPtr& ctx, std::string_view key,
                                                  std::string_view default_text, const services::TemplateValues& values,
                                                  const sdk::Event& ev, bool* uses_avatar = nullptr);
// title：\nline\nline, or title：暂无数据.
std::string listReply(std::string_view title, const std::vector<std::string>& lines);

}  // namespace plugin::services
