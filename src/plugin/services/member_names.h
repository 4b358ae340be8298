// Member names shown after QQ numbers in the bot's texts, and the mention
// markers that templates put where a real mention of a member is wanted.
//
// The name cache lives in services::DispatchState (memberNameMu guards both tables);
// the marker functions are pure. Every function may be called from any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/fwd.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::services {

// The opening (U+F000 and "mention:") and closing (U+F001) of a marker. Texts
// from outside the bot lose the two characters through sdk/markers.h.
inline constexpr std::string_view kMentionOpen = "\xEF\x80\x80mention:";
inline constexpr std::string_view kMentionClose = "\xEF\x80\x81";
// Longest name kept, in code points (a longer one is cut and gets "…").
inline constexpr size_t kMemberNameRunes = 24;

std::string memberNameKey(std::string_view self_id, std::string_view group_id, std::string_view qq);
std::string cleanMemberName(std::string_view name, std::string_view qq);
std::string memberPreferredName(const sdk::Member& member);

void rememberMemberName(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                        std::string_view name);
void rememberMembers(Manager& m, std::string_view self_id, std::string_view group_id,
                     const std::vector<sdk::Member>& members);
std::string memberDisplayName(Manager& m, std::string_view self_id, std::string_view group_id,
                              std::string_view qq);
// Remembers the sender's name for the event's bot and group.
void rememberEventMember(Manager& m, const sdk::Event& ev);
// Remembers a bot's nickname (bot synchronisation).
void rememberBotName(Manager& m, std::string_view self_id, std::string_view nickname);

// Every known member's QQ number in text followed by "（name）".
std::string decorateMemberQQs(Manager& m, std::string_view self_id, std::string_view group_id,
                              std::string_view text);
bool memberNameAlreadyShown(std::string_view text, size_t position, std::string_view name);
// A new list; the given segments and their data are left alone.
std::vector<sdk::Segment> decorateMemberSegments(Manager& m, std::string_view self_id, std::string_view group_id,
                                                 const std::vector<sdk::Segment>& segments);

// Template values: variable name -> text.
using TemplateValues = std::map<std::string, std::string>;

std::string nativeMentionValue(std::string_view qq);
void addNativeMentionTemplateValues(TemplateValues& values);
// The text split into "text" and "at" segments; second: whether any "at".
std::pair<std::vector<sdk::Segment>, bool> renderedTemplateSegments(std::string_view text);
std::string renderedTemplatePlainText(std::string_view text);

}  // namespace plugin::services
