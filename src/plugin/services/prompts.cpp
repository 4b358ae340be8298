/*
 * Builds the text that answers a command. The configured row of a key decides whether anything is
 * said at all, then supplies the template or leaves the default in place. Variable names in the
 * template and in the caller's values are brought to one canonical form, so either may use an
 * alias.
 */
#include "plugin/services/prompts.h"

#include "plugin/manager.h"
#include "plugin/services/configured.h"
#include "plugin/services/templates.h"
#include "suite/template_variables.h"

namespace plugin::services {

std::optional<std::string> renderConfiguredPrompt(Manager& m, const base::ContextPtr& ctx, std::string_view key,
                                                  std::string_view default_text, const services::TemplateValues& values,
                                                  const sdk::Event& ev, bool* uses_avatar) {
  auto prompts = configuredPrompts(m);
  std::string_view tmpl = default_text;
  if (auto it = prompts->find(std::string(key)); it != prompts->end()) {
    // A switched-off row silences the key even when the handler passes a default; an empty text
    // only falls back to that default.
    if (!it->second.Enabled) return std::nullopt;
    if (!it->second.Text.empty()) tmpl = it->second.Text;
  }
  if (tmpl.empty()) return std::nullopt;
  std::string normalized = suite::NormalizeTemplateVariables(tmpl);
  services::TemplateValues all{{"command", std::string(key)}};
  for (const auto& [name, value] : values) all[suite::CanonicalTemplateVariableName(name)] = value;
  bool avatar = normalized.find("{avatar}") != std::string::npos;
  // The marker renders as nothing, because the picture is sent as its own segment by the caller
  // that reads uses_avatar.
  if (avatar) all["avatar"] = "";
  if (uses_avatar != nullptr) *uses_avatar = avatar;
  return services::renderEventTemplate(m, ctx, normalized, &all, ev);
}

std::string listReply(std::string_view title, const std::vector<std::string>& lines) {
  std::string out(title);
  if (lines.empty()) return out + "：暂无数据";
  out += "：";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace plugin::services
