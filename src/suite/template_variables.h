// Template variables: the names in braces that the event handlers fill when a
// text is sent on the operator's behalf. Each variable has three written
// forms: the canonical snake-case name ("{target_id}") that the renderers use,
// the Chinese display name ("{目标QQ}") that the defaults carry and the console
// stores, and legacy aliases in braces or square brackets ("[对方QQ]").
//
// The replacement tables are compiled once, on first use, into prefix trees,
// so every conversion is one left-to-right pass over the text. Every function
// here is pure and may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace suite {

// One entry of a console variable list.
struct TemplateVariable {
  std::string Token;        // JSON "token": the display form, or a task marker
  std::string Description;  // JSON "description": empty for unknown names
};

// Every known form rewritten to the canonical form: one pass over the legacy
// and display names, then one pass over the mention forms ("@{target_id}"
// becomes "{target_at}"). Unknown names pass unchanged.
std::string NormalizeTemplateVariables(std::string_view text);

// NormalizeTemplateVariables followed by one pass from the canonical names to
// the display names.
std::string DisplayTemplateVariables(std::string_view text);

// The canonical name (no braces) of a variable written in any form; blanks and
// surrounding "[", "]", "{", "}" are stripped first. A name that is no alias
// comes back cleaned but otherwise unchanged.
std::string CanonicalTemplateVariableName(std::string_view name);

// Where a variable may be used, for the console's variable page.
std::string TemplateVariableUsage(std::string_view name);

// Converts the text fields under `keys` of the settings object to the display
// form in place; fields that are missing or not text are skipped. Returns
// whether any field changed. A non-object argument is left alone.
bool normalizeTemplateFields(nlohmann::json& settings, const std::vector<std::string>& keys);

// One TemplateVariable per name, in the given order. Token is the display form
// of the name; Description is the one stored for that exact name (a canonical
// name in braces or a task marker), else empty.
std::vector<TemplateVariable> variables(const std::vector<std::string>& names);

// The variable list of a console catalog page, or nothing for pages without
// one. Each call builds a fresh list.
std::optional<std::vector<TemplateVariable>> templateVariablesForPage(std::string_view page_id);

// Fills `Variables` of every catalog page that has a variable list (matched by
// its `ID`); each page gets its own copy. Works for any page type with those
// two members.
template <class Pages>
Pages applyTemplateVariables(Pages pages) {
  for (auto& page : pages) {
    if (auto list = templateVariablesForPage(page.ID)) page.Variables = std::move(*list);
  }
  return pages;
}

}  // namespace suite
