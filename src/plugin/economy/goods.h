// The goods store's pure helpers and its good lookup, shared with tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datastore/store.h"
#include "plugin/fwd.h"

namespace plugin::economy {

// The goods of a bot and group (newest first): owned by the bot, with exactly
// one group entry equal to the group; with only_enabled, those on sale.
std::vector<datastore::Item> coinStoreItems(Manager& m, std::string_view self_id, std::string_view group_id,
                                            bool only_enabled);

struct IDValue {
  std::string id;
  std::string value;
  bool ok = false;
};
// "id value": cut at the first blank, tab, CR or LF after leading plus signs.
IDValue splitCoinStoreIDValue(std::string_view text);
// One code per line, trimmed, empty lines dropped.
std::vector<std::string> coinStoreCardLines(std::string_view text);
std::string coinStoreDisplayID(const nlohmann::json& values);
// The private message of a purchase.
std::string coinStoreOrderDelivery(const nlohmann::json& order);

}  // namespace plugin::economy
