// The pure parts of event de-duplication. Thread-safe.
#pragma once

#include <string>

namespace sdk {
struct Event;
}

namespace plugin::dispatch {

// The normalised notice kind that goes into the de-duplication key: notice
// type and sub type (trimmed, joined by a blank, lower-cased) classified as
// "admin_set", "admin_unset", "join", "leave", "apply", "recall" or
// "invite", else the text itself (empty for messages).
std::string eventDedupKind(const sdk::Event& ev);
// post type, bot, group, sender, member, kind and identity joined with "/";
// empty when the event has no identity (message id, "seq/random" or
// "request/" + request id) and is never a duplicate.
std::string eventDedupKey(const sdk::Event& ev);

// Removes the mention-marker characters U+F000 and U+F001 from the texts a
// member can write: every string of every segment's data, the alternative
// text, the sender's nickname and card, the comment and the raw payload.
// Only templates make markers; one typed by a member would become a real
// mention in an answer. Identifiers and RequestExtra (handed back to the
// framework) are left alone.
void stripMentionMarkers(sdk::Event& ev);

}  // namespace plugin::dispatch
