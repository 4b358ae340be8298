// The names of the collections that several parts of the program read or
// write: the store's own rules, the defaults, the handlers and the console
// all spell a collection through this table. A collection's name is also the
// id of its console page and, where the page has group settings, their key.
#pragma once

#include <string_view>

namespace datastore {

// The global menus of the chat.
inline constexpr std::string_view kMenuCollection = "menu-management";
// The command words and their permissions.
inline constexpr std::string_view kCommandCollection = "command-customization";
// The reply texts the operator can change.
inline constexpr std::string_view kPromptCollection = "prompt-customization";
// The goods of the coin shop, and the orders of their sales.
inline constexpr std::string_view kGoodsCollection = "points-store";
inline constexpr std::string_view kGoodsOrderCollection = "coin-store-orders";

}  // namespace datastore
