// The steps of the group-message pipeline, in the order it runs them. Each
// takes the event's shared handling context (made on first use) and answers
// whether it took the message; a step that cannot work (no settings, no
// rows) does not take it. The join-verification answer is the joins
// family's (joins/links.h), the moderation steps are moderation's
// (moderation/policies.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::rules {

// A menu row whose command word is the text (group or private chat).
bool handleCustomMenu(Manager& m, EventContext& ctx, const sdk::Event& ev);
// Recalls content kinds the group switched off, with the effective
// "media-policy" settings.
bool mediaPolicy(Manager& m, EventContext& ctx, const nlohmann::json& settings, const sdk::Event& ev);
// Too many messages of one member within the window ("anti-spam" settings).
bool antiSpam(Manager& m, EventContext& ctx, const nlohmann::json& settings, const sdk::Event& ev);
// Monitor words: "advertising" (local) or "global-advertising".
bool ruleModeration(Manager& m, EventContext& ctx, bool local, const sdk::Event& ev);
// Questions and answers of "qa" and "global-qa".
bool answerRules(Manager& m, EventContext& ctx, const sdk::Event& ev);

// ---- helpers shared with the commands and the anti-recall notices ----

// A segment type word as a content kind ("图片" -> "image", "卡片" -> "ark",
// ...); words outside the table map to themselves, trimmed and lower-cased.
std::string normalizeForwardMessageType(std::string_view type);
// 0 exact, 1 regex, 2 anything else (the match type trimmed, lower-cased).
int questionAnswerMatchRank(std::string_view match_type);

}  // namespace plugin::rules
