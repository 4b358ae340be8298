/*
 * Works out how the built-in menus show each command by matching their bullet lines against the
 * known command names. Each line passes through menuCommandBulletBody; the text behind a matched
 * name is cut to its usage by cleanMenuUsage and merged into the table by registerUsage. Toggle
 * lines take a shorter path and yield two bare commands without a name lookup. Lookups go through
 * one shared table, while a direct call of the builder makes a fresh one.
 */
#include "suite/menu_contracts.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/values.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"

namespace suite {

using datastore::storeField;
using datastore::storeString;

namespace {

constexpr std::string_view kToggle = "开启|关闭";

// Strips every leading "-" and "•".
std::string_view stripBullets(std::string_view s) {
  for (;;) {
    if (base::StartsWith(s, "-")) {
      s.remove_prefix(1);
    } else if (base::StartsWith(s, "•")) {
      // The bullet takes several bytes in UTF-8, so its own length is removed and not one
      // character.
      s.remove_prefix(std::string_view("•").size());
    } else {
      return s;
    }
  }
}

// Merges one sighting of a command into its contract. The flags are only ever set, so bare and
// with-usage sightings add up whatever their order, and the first non-empty usage stays the
// primary one.
void registerUsage(MenuCommandContractTable& table, std::string_view command, std::string_view usage,
                   std::string_view menu) {
  const std::string name(base::TrimSpace(command));
  if (name.empty()) return;
  const std::string cleaned = cleanMenuUsage(usage);
  auto& c = table[name];
  c.Command = name;
  if (cleaned.empty()) {
    c.AllowsNoArguments = true;
  } else {
    c.AllowsWithArguments = true;
    if (c.PrimaryUsage.empty()) c.PrimaryUsage = cleaned;
  }
  if (std::find(c.Usages.begin(), c.Usages.end(), cleaned) == c.Usages.end()) c.Usages.push_back(cleaned);
  if (!menu.empty() && std::find(c.Menus.begin(), c.Menus.end(), menu) == c.Menus.end()) {
    c.Menus.emplace_back(menu);
  }
}

}  // namespace

std::optional<std::string> menuCommandBulletBody(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  // The dashes are tested before the bullet, because a separator line also starts with "-".
  if (s.empty() || base::StartsWith(s, "---")) return std::nullopt;
  if (!base::StartsWith(s, "-") && !base::StartsWith(s, "•")) return std::nullopt;
  s = base::TrimSpace(stripBullets(s));
  if (s.empty()) return std::nullopt;
  for (std::string_view open : {"(", "（", "[", "【"}) {
    if (base::StartsWith(s, open)) return std::nullopt;
  }
  return std::string(s);
}

// Both cuts are made in turn, so the earlier parenthesis wins: "+QQ (a)（b）" is first cut to "+QQ
// (a)" and then to "+QQ".
std::string cleanMenuUsage(std::string_view rest) {
  std::string_view s = base::TrimSpace(rest);
  if (auto pos = s.find("（"); pos != std::string_view::npos) s = base::TrimSpace(s.substr(0, pos));
  if (auto pos = s.find('('); pos != std::string_view::npos) s = base::TrimSpace(s.substr(0, pos));
  return std::string(s);
}

MenuCommandContractTable buildDefaultMenuCommandContracts() {
  struct Name {
    std::string text;
    size_t runes;
  };
  std::vector<Name> names;
  for (const auto& row : DefaultGlobalCommands()) {
    std::string name = storeString(storeField(row, "original_command"));
    if (name.empty()) continue;
    const size_t runes = base::RuneCount(name);
    names.push_back({std::move(name), runes});
  }
  // Longest first, so "超级ping+…" belongs to 超级ping and not to ping.
  std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.runes > b.runes; });

  MenuCommandContractTable table;
  for (const auto& menu : DefaultGlobalMenus()) {
    const std::string menu_name = storeString(storeField(menu, "source_key"));
    // A command shown only in this menu gets no contract from it.
    if (menu_name == "群管菜单") continue;
    const auto& response = storeField(menu, "response");
    if (!response.is_string()) continue;
    for (const auto& line : base::Split(response.get_ref<const std::string&>(), "\n")) {
      const auto body = menuCommandBulletBody(line);
      if (!body) continue;
      std::string_view b = *body;
      // "开启|关闭复读" registers 开启复读 and 关闭复读, both without arguments.
      if (base::StartsWith(b, kToggle)) {
        const std::string feature(base::TrimSpace(b.substr(kToggle.size())));
        registerUsage(table, "开启" + feature, "", menu_name);
        registerUsage(table, "关闭" + feature, "", menu_name);
        continue;
      }
      for (const auto& name : names) {
        if (base::StartsWith(b, name.text)) {
          registerUsage(table, name.text, b.substr(name.text.size()), menu_name);
          // The first hit is the longest name, so going on would also credit the line to a shorter
          // one. A line that matches no name adds nothing.
          break;
        }
      }
    }
  }
  return table;
}

const MenuCommandContractTable& DefaultMenuCommandContracts() {
  static const MenuCommandContractTable table = buildDefaultMenuCommandContracts();
  return table;
}

std::optional<MenuCommandContract> DefaultMenuCommandContractFor(std::string_view name) {
  const auto& table = DefaultMenuCommandContracts();
  auto it = table.find(base::TrimSpace(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace suite
