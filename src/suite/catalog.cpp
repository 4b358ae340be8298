/*
 * Builds the page catalog and turns it into JSON. Catalog takes the system pages, lets
 * alignMenuFeatureCatalog replace the feature section and attach group menus, and hands the result
 * to applyTemplateVariables last. Marshalling is a separate step: the list writer calls the page
 * writer for each page, all share one JsonWriter, and MarshalCatalog closes it with Finish.
 */
#include "suite/catalog.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace suite {
namespace {

// An empty list writes nothing, not even its key, because a key without a value would break the
// document.
void writeStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeField(base::JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.Key("key").String(f.Key);
  w.Key("label").String(f.Label);
  w.Key("type").String(f.Type);
  if (!f.Placeholder.empty()) w.Key("placeholder").String(f.Placeholder);
  writeStrings(w, "options", f.Options);
  if (f.Secret) w.Key("secret").Bool(true);
  w.EndObject();
}

}  // namespace

std::vector<Module> alignMenuFeatureCatalog(std::vector<Module> pages) {
  // remove_if keeps the remaining pages in their order; erase then cuts off the leftover tail.
  pages.erase(std::remove_if(pages.begin(), pages.end(),
                             [](const Module& m) { return m.Section == kFeatureSection; }),
              pages.end());
  // The returned list lives until the loop ends, so its pages may be moved out. The ID must be
  // read before that move, which may leave it empty.
  for (auto& m : menuAlignedFeatureModules()) {
    m.GroupMenus = featureGroupMenus(m.ID);
    pages.push_back(std::move(m));
  }
  return pages;
}

std::vector<Module> Catalog() { return applyTemplateVariables(alignMenuFeatureCatalog(systemCatalogPages())); }

void WriteModuleJSON(base::JsonWriter& w, const Module& m) {
  w.BeginObject();
  w.Key("id").String(m.ID);
  w.Key("section").String(m.Section);
  w.Key("title").String(m.Title);
  w.Key("description").String(m.Description);
  w.Key("kind").String(m.Kind);
  if (!m.Fields.empty()) {
    w.Key("fields").BeginArray();
    for (const auto& f : m.Fields) writeField(w, f);
    w.EndArray();
  }
  writeStrings(w, "columns", m.Columns);
  if (!m.Variables.empty()) {
    w.Key("variables").BeginArray();
    for (const auto& v : m.Variables) {
      w.BeginObject().Key("token").String(v.Token).Key("description").String(v.Description).EndObject();
    }
    w.EndArray();
  }
  w.Key("runtime").String(m.Runtime);
  writeStrings(w, "group_menus", m.GroupMenus);
  w.EndObject();
}

void WriteCatalogJSON(base::JsonWriter& w, const std::vector<Module>& pages) {
  w.BeginArray();
  for (const auto& m : pages) WriteModuleJSON(w, m);
  w.EndArray();
}

base::Result<std::string> MarshalCatalog(const std::vector<Module>& pages) {
  base::JsonWriter w;
  WriteCatalogJSON(w, pages);
  return w.Finish();
}

}  // namespace suite
