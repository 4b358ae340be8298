// The readers of loosely typed stored values: every handler reads a row's or
// a settings object's values through these, never directly. A values object
// is a JSON object (anything else reads as an object without keys). Pure and
// thread-safe; matches keeps a shared cache of compiled expressions.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/numbers.h"

namespace re2 {
class RE2;
}

namespace plugin {

// The default text form of a value: a text as is; true/false; a number with
// no fraction below 2^53 in magnitude as its plain digits, any other number
// as Go's %v ("2.5", "1.5e+20"); null as "<nil>"; lists "[a b]" and objects
// "map[k:v]" in a debugging form nothing depends on.
std::string looseText(const nlohmann::json& value);
// The first key whose value, in its default text form and trimmed, is
// neither empty nor "<nil>"; "" when none (or when data is no object).
std::string firstForwardValue(const nlohmann::json& data, std::initializer_list<std::string_view> keys);

// The value under key: a text trimmed; any other non-null value in its
// default form (not trimmed); absent key, null or no object: "".
std::string str(const nlohmann::json& values, std::string_view key);
// A number as is; a text parsed whole as a decimal floating-point number (no
// trimming; 0 when it does not parse); anything else 0.
double num(const nlohmann::json& values, std::string_view key);
// num() of the key as a whole number under rules (base::WholeFromDouble); 0
// when that gives none.
int64_t wholeNum(const nlohmann::json& values, std::string_view key, const base::WholeRules& rules);
// A list: each element's default form trimmed, empty ones dropped. A text:
// split at runs of spaces, commas, semicolons and line feeds. Else empty.
std::vector<std::string> stringsAny(const nlohmann::json& value);
// The switch test: true, a non-zero number, or exactly "true", "1",
// "enabled", "开启" (suite::SwitchValueOn).
bool asBool(const nlohmann::json& value);
// asBool of the value under key; an absent key is off.
bool boolv(const nlohmann::json& values, std::string_view key);
// A row's switch: on without an `enabled` key, else asBool of it
// (suite::RowSwitchedOn).
bool enabled(const nlohmann::json& values);
// The match test of rules: mode (lower-cased, not trimmed) "exact"/"精准"/
// "精确" compares the trimmed texts; "regex"/"正则" searches the trimmed text
// with the trimmed pattern as RE2 (a pattern that does not compile matches
// nothing); any other mode: case-insensitive containment. An empty trimmed
// pattern never matches.
bool matches(std::string_view text, std::string_view pattern, std::string_view mode);
// The compiled form of a user's pattern, shared with matches (at most 1 MiB
// of memory each, 1,024 kept); null when it does not compile.
std::shared_ptr<const re2::RE2> compiledUserPattern(std::string_view pattern);
// The row's `groups` (stringsAny) is empty or holds the group exactly.
bool inGroups(const nlohmann::json& values, std::string_view group_id);

}  // namespace plugin
