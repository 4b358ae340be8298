// The default global menus: the rows of "menu-management" that the embedded
// menus text yields, and the repairs and tests with which the menu merge
// brings menus written for older versions up to date. All functions are pure
// (migrateKnownLegacyMenuSorts changes only the rows it is given) and may be
// called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "datastore/store.h"

namespace suite {

inline constexpr std::string_view kDefaultMenuSource = "legacy-global-menu";
inline constexpr std::string_view kRootMenu = "群管菜单";
inline constexpr std::string_view kShopMenu = "商店系统";
inline constexpr std::string_view kQuestionAnswerMenu = "问答系统";
inline constexpr std::string_view kSelfRecallMenu = "自身撤回";

// The default menu rows in text order: name, command, scope, permission,
// response, enabled, sort (from 1), source, source_key. Fresh objects on
// every call. Never fails.
std::vector<nlohmann::json> DefaultGlobalMenus();

// Parses a menus text; DefaultGlobalMenus is this over the embedded text.
std::vector<nlohmann::json> parseDefaultMenus(std::string_view text);

// Menus that no longer exist (six names).
bool isRetiredMenu(std::string_view name);
const std::vector<std::string_view>& retiredMenus();

// Repairs (text in, text out).
// Drops references to retired menus ("X ┊ " and " ┊ X", lines of X alone)
// and every blank line.
std::string removeRetiredMenuReferences(std::string_view text);
// Adds the feature menus the root menu lacks on one line before the
// "感谢使用" line (or at the end).
std::string ensureCurrentFeatureMenuReferences(std::string_view text);
// Adds the missing 正则问 lines, drops "图片永久有效" lines and puts the
// current match-order line in place.
std::string ensureCurrentQuestionAnswerMenu(std::string_view text);
// Drops the lines of the retired global self-recall switch.
std::string removeRetiredSelfRecallReferences(std::string_view text);

// Tests.
// True when a line, bullets removed, names a retired command.
bool containsRetiredCommandReference(std::string_view text);
// True when a menu text stored under the (trimmed) key was written for an
// older version; false for keys without a rule.
bool menuNeedsCurrentContractRefresh(std::string_view key, std::string_view text);
// True when some trimmed line begins with the prefix.
bool menuHasUnbulletedCommand(std::string_view text, std::string_view prefix);
// True when some trimmed line equals the trimmed line given.
bool menuHasExactLine(std::string_view text, std::string_view line);

// When the default-marked rows among `stored` carry the sort values of the
// one known older layout, renumbers them to the default positions (setting
// updated_at to now) and returns how many rows changed; otherwise changes
// nothing and returns 0.
int migrateKnownLegacyMenuSorts(std::vector<datastore::Item>& stored, const std::vector<nlohmann::json>& defaults,
                                base::SystemTime now);

}  // namespace suite
