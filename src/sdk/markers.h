// The private mention marker: U+F000 "mention:" QQ U+F001 in a text the bot
// renders becomes a real mention. Only the bot's own templates may make one,
// so the two characters are taken out of every text that comes from outside:
// the client does it for every answer the framework gives, the plugin for
// every event and every substituted value.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sdk {

// Removes U+F000 and U+F001 in one pass. Invalid bytes become U+FFFD on the
// way, so the pieces around a removed character can never join into a new
// one. True when the text changed.
bool StripMentionMarkers(std::string& text);
// The same on a copy: text without the two characters.
std::string WithoutMentionMarkers(std::string_view text);
// StripMentionMarkers on every string of the value (object keys stay).
bool StripMentionMarkers(nlohmann::json& value);
// Whether JSON text may decode to a string holding a marker character: the
// character itself or a \u escape of it. False means the decoded value needs
// no strip (the decoders hand out valid UTF-8 only).
bool JSONMayHoldMentionMarker(std::string_view json_text);

}  // namespace sdk
