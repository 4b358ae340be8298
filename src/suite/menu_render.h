// Rendering of a stored menu text for the current configuration: every
// command shows the trigger users must type now (command prefix plus custom
// trigger), a switched-off command or menu carries "（已停用）", arguments
// written in older styles get the current form, and the layout is
// normalised (headings, bullets, separators, the two-column root menu).
//
// Nothing is kept between calls. RenderMenuResponse reads the store through
// its own read operations (each takes the store's lock for itself) and
// renders from the copies without any lock; it is thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace datastore {
class Store;
}

namespace suite {

// Settings key and member of the command prefix.
inline constexpr std::string_view kCommandRuntimeKey = "command-runtime";

// The menu text rendered for the store's current prefix, commands and menus.
// An empty text gives an empty result.
std::string RenderMenuResponse(const datastore::Store& store, std::string_view text);

// ---- the steps, exposed for tests and the console preview ----

struct menuCommandPresentation {
  std::string canonical;  // built-in command name, or the menu's key
  std::string trigger;    // what users type for it now
  bool enabled = true;
};

using MenuPresentationMap = std::map<std::string, menuCommandPresentation, std::less<>>;

// The presentation map from the prefix and the rows of "command-customization"
// and "menu-management" (values objects, in the store's listing order).
MenuPresentationMap buildMenuPresentations(std::string_view prefix,
                                           const std::vector<const nlohmann::json*>& command_rows,
                                           const std::vector<const nlohmann::json*>& menu_rows);

// RenderMenuResponse over a given presentation map.
std::string renderMenuWith(const MenuPresentationMap& presentations, std::string_view text);

// The shown text: the trimmed trigger (else the canonical name), followed by
// "（已停用）" when switched off.
std::string presentationText(const menuCommandPresentation& p);

// The arguments after a command in their current form.
std::string normalizeLegacyMenuArguments(std::string_view command, std::string_view args);

// Layout normalisation of a rendered menu.
std::string formatMenuResponseLayout(std::string_view text);

// At least four characters, all of them "─", "—", "-", "_", "=" or blanks.
bool isMenuSeparator(std::string_view line);

}  // namespace suite
