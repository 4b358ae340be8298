// The checks a settings body passes before anything is stored: each field
// against its kind in the catalog, the QR switch transition, and the whole
// effective object of the modules that have range and option rules. Every
// check answers nothing on success or one error text for a 400. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite/catalog.h"

namespace webadmin {

// An error text, or nothing on success.
using RuleError = std::optional<std::string>;

// The text in double quotes with backslash escapes for quotes, backslashes
// and non-printable characters.
std::string QuoteText(std::string_view s);

// Checks every key of body against the page's fields, normalising tags,
// rest hours and the voice address in place.
RuleError normalizeFeatureSettingsInput(nlohmann::json& body, const suite::Module& page);

// Kicking and muting exclusive after a save that switches one on; any QR
// action switched on switches monitoring on.
void normalizeMediaPolicyTransition(const nlohmann::json& current, nlohmann::json& body);

// Defaults, then current, then body, key by key; validated for the module.
RuleError effectiveFeatureSettings(std::string_view module, const nlohmann::json& current,
                                   const nlohmann::json& body, nlohmann::json& effective);
RuleError validateEffectiveFeatureSettings(std::string_view module, const nlohmann::json& settings);
// Whether the module's effective settings are validated as a whole.
bool isValidatedModule(std::string_view module);

// The join e-mail body; its `sender` becomes the bare address.
RuleError validateJoinEmailSettings(nlohmann::json& body);

// Missing (null) gives an empty list; nothing when the value cannot be read.
std::optional<std::vector<std::string>> normalizeWebTags(const nlohmann::json& value);
RuleError normalizeRestHours(const nlohmann::json& value, std::vector<std::string>& hours);
// The integer of value and whether it is one.
std::pair<int64_t, bool> strictWebInteger(const nlohmann::json& value);
bool webSelectOptionAllowed(std::string_view text, const suite::Field& field);
RuleError validatePublicHTTPBaseURL(std::string_view text);
RuleError validateNumericTagList(const nlohmann::json& value, std::string_view label);
bool validPositiveIntegerRange(std::string_view text);
bool validWebAudioResource(std::string_view text);

}  // namespace webadmin
