// The console's module catalog: the fixed list of its 34 pages (13 system
// pages, then 21 feature pages in section "功能配置"), each saying where it
// stands in the sidebar, what kind of page it is, which settings fields it
// edits, which columns its table shows, which template variables it offers
// and which group menus serve the same feature in chat.
//
// Catalog builds new lists on every call; callers own and may change what
// they get. Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "suite/template_variables.h"

namespace base {
class JsonWriter;
}

namespace suite {

inline constexpr std::string_view kFeatureSection = "功能配置";

// One input of a settings form.
struct Field {
  std::string Key;                   // "key"
  std::string Label;                 // "label"
  std::string Type;                  // "type": switch number text textarea tags select password
  std::string Placeholder;           // "placeholder", left out when empty
  std::vector<std::string> Options;  // "options" ("value|label"), left out when empty
  bool Secret = false;               // "secret", left out when false: lives in the secret store
};

// One console page.
struct Module {
  std::string ID;                           // "id"; for feature pages also the settings key
  std::string Section;                      // "section"
  std::string Title;                        // "title"
  std::string Description;                  // "description"
  std::string Kind;                         // "kind"
  std::vector<Field> Fields;                // "fields", left out when empty
  std::vector<std::string> Columns;         // "columns", left out when empty
  std::vector<TemplateVariable> Variables;  // "variables", left out when empty
  std::string Runtime;                      // "runtime": "native"
  std::vector<std::string> GroupMenus;      // "group_menus", left out when empty
  std::string SettingsKey;                  // never serialised; empty: use ID
};

// The 34 pages: system pages, then feature pages.
std::vector<Module> Catalog();

// JSON forms (members in the order above, empty lists and a false `secret`
// left out). The writer is left mid-document for the caller to go on.
void WriteModuleJSON(base::JsonWriter& w, const Module& m);
void WriteCatalogJSON(base::JsonWriter& w, const std::vector<Module>& pages);
// The catalog list as one compact JSON array.
base::Result<std::string> MarshalCatalog(const std::vector<Module>& pages);

// ---- the steps ----
// The 13 system pages with their columns and fields, no variables yet.
std::vector<Module> systemCatalogPages();
// The 21 feature pages, without group menus or variables.
std::vector<Module> menuAlignedFeatureModules();
// Drops the pages of section "功能配置", appends the feature pages and gives
// each its own copy of its group menus.
std::vector<Module> alignMenuFeatureCatalog(std::vector<Module> pages);
// The group menus of a feature page id (empty for other pages).
std::vector<std::string> featureGroupMenus(std::string_view page_id);

}  // namespace suite
