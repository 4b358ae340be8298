/*
 * Keeps the names of group members and bots, writes them after QQ numbers in outgoing texts, and
 * turns mention markers into real mentions. Names arrive from events and member lists, are
 * cleaned, and are stored under bot, group and number; the decorating functions look them up there
 * when a text goes out. Both name tables are shared between threads under memberNameMu, with
 * readers taking it shared and writers alone. The marker half keeps no state: a template value
 * becomes a marker, and the rendered text is later split at the markers into segments.
 */
#include "plugin/services/member_names.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/dispatch_state.h"
#include "sdk/markers.h"

namespace plugin::services {

namespace {

// Only ASCII counts. The bytes of a Chinese character are not word bytes, so a number written
// directly beside one is still seen as a number of its own.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Full-width brackets as ASCII ones.
std::string halfWidthBrackets(std::string_view s) {
  return base::ReplaceAll(base::ReplaceAll(s, "（", "("), "）", ")");
}

bool validQQ(std::string_view qq) { return sdk::NumericID(qq).has_value(); }

}  // namespace

// The zero bytes keep the parts apart: without them bot "1" with group "23" and bot "12" with
// group "3" would share a key. Each part is trimmed, so padded input finds the same entry.
std::string memberNameKey(std::string_view self_id, std::string_view group_id, std::string_view qq) {
  std::string key(base::TrimSpace(self_id));
  key += '\0';
  key += base::TrimSpace(group_id);
  key += '\0';
  key += base::TrimSpace(qq);
  return key;
}

std::string cleanMemberName(std::string_view name, std::string_view qq) {
  std::string s = base::ReplaceAll(base::ReplaceAll(name, "\r", " "), "\n", " ");
  // Names from member lists are member-written too: no marker survives.
  sdk::StripMentionMarkers(s);
  // Trimming comes after line breaks and markers are gone, so a name made only of those ends up
  // empty. Brackets become ASCII, which leaves the full-width pair to the one that
  // decorateMemberQQs adds.
  s = std::string(base::TrimSpace(halfWidthBrackets(s)));
  // A name equal to the number would tell the reader nothing, so it counts as no name.
  if (s.empty() || s == base::TrimSpace(qq)) return {};
  if (base::RuneCount(s) <= kMemberNameRunes) return s;
  // A name of 30 code points becomes its first 24 plus "…", so the result can be 25 long.
  return std::string(base::TruncateRunes(s, kMemberNameRunes)) + "…";
}

// The group card comes first. The nickname steps in when the card cleans down to nothing, which
// includes a card that merely repeats the number.
std::string memberPreferredName(const sdk::Member& member) {
  std::string name = cleanMemberName(member.Card, member.UIN);
  return name.empty() ? cleanMemberName(member.Nickname, member.UIN) : name;
}

void rememberMemberName(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                        std::string_view name) {
  const std::string_view number = base::TrimSpace(qq);
  std::string clean = cleanMemberName(name, number);
  // An empty name is not stored, so the name already known stays in place.
  if (number.empty() || clean.empty()) return;
  std::string key = memberNameKey(self_id, group_id, number);
  DispatchState& st = m.dispatchState();
  {
    // Nearly every message repeats the name already held: readers only.
    std::shared_lock rl(st.memberNameMu);
    auto it = st.memberNames.find(key);
    if (it != st.memberNames.end() && it->second == clean) return;
  }
  // The shared lock has to be released first, hence the block above: taking this one while still
  // holding it would deadlock. Another thread may store a name in between, in which case the last
  // writer wins.
  std::unique_lock lk(st.memberNameMu);
  st.memberNames[std::move(key)] = std::move(clean);
}

void rememberBotName(Manager& m, std::string_view self_id, std::string_view nickname) {
  const std::string_view bot = base::TrimSpace(self_id);
  std::string clean = cleanMemberName(nickname, bot);
  if (bot.empty() || clean.empty()) return;
  DispatchState& st = m.dispatchState();
  std::unique_lock lk(st.memberNameMu);
  // A bot's nickname is kept by bot alone, so it holds in all its groups.
  st.botNames[std::string(bot)] = std::move(clean);
}

void rememberEventMember(Manager& m, const sdk::Event& ev) {
  std::string_view qq = base::TrimSpace(ev.Sender.UserID);
  // Events that do not fill in the sender's number fall back to the event's own user number.
  if (qq.empty()) qq = base::TrimSpace(ev.UserID);
  std::string_view name = base::TrimSpace(ev.Sender.Card);
  if (name.empty()) name = base::TrimSpace(ev.Sender.Nickname);
  rememberMemberName(m, ev.SelfID, ev.GroupID, qq, name);
}

void rememberMembers(Manager& m, std::string_view self_id, std::string_view group_id,
                     const std::vector<sdk::Member>& members) {
  // Names are cleaned and keys built before the lock is taken, so a long member list holds up
  // other threads only for the storing itself. Members missing from the list keep their entries.
  std::vector<std::pair<std::string, std::string>> names;
  for (const sdk::Member& member : members) {
    std::string name = memberPreferredName(member);
    if (name.empty() || member.UIN.empty()) continue;
    names.emplace_back(memberNameKey(self_id, group_id, member.UIN), std::move(name));
  }
  if (names.empty()) return;
  DispatchState& st = m.dispatchState();
  std::unique_lock lk(st.memberNameMu);
  for (auto& [key, name] : names) st.memberNames[std::move(key)] = std::move(name);
}

// Returns a copy, because the stored text may be replaced as soon as the lock is released. An
// unknown number gives an empty string.
std::string memberDisplayName(Manager& m, std::string_view self_id, std::string_view group_id,
                              std::string_view qq) {
  if (qq.empty()) return {};
  const std::string key = memberNameKey(self_id, group_id, qq);
  DispatchState& st = m.dispatchState();
  std::shared_lock lk(st.memberNameMu);
  // The bot's own number is looked up among the nicknames first; without one it is treated like
  // any other member.
  if (qq == base::TrimSpace(self_id)) {
    auto it = st.botNames.find(std::string(qq));
    if (it != st.botNames.end() && !it->second.empty()) return it->second;
  }
  auto it = st.memberNames.find(key);
  return it == st.memberNames.end() ? std::string() : it->second;
}

// The position is the one just after the number. In "123456 (Ann)" it is 6, the rest begins with a
// bracket and the answer is true. Any opening bracket counts, whatever is inside it.
bool memberNameAlreadyShown(std::string_view text, size_t position, std::string_view name) {
  const std::string_view wanted = base::TrimSpace(name);
  if (wanted.empty()) return false;
  std::string_view rest = position < text.size() ? text.substr(position) : std::string_view();
  // Skip white space at the front (TrimSpace returns a view into rest).
  if (std::string_view t = base::TrimSpace(rest); t.empty()) {
    rest = {};
  } else {
    // The distance between the two views is the number of leading blanks, so only those are cut
    // off.
    rest = rest.substr(static_cast<size_t>(t.data() - rest.data()));
  }
  for (std::string_view open : {"（", "(", "【", "["}) {
    if (base::StartsWith(rest, open)) return true;
  }
  // The name may stand anywhere in the text, even before the number. Brackets are converted on
  // both sides, as stored names have ASCII ones.
  return halfWidthBrackets(text).find(halfWidthBrackets(wanted)) != std::string::npos;
}

// Walks the text word by word and copies it in pieces. With the name Ann, "hi 123456!" has its
// number at 3 to 9: the first nine bytes are copied, "（Ann）" is added, and the "!" follows at the
// end.
std::string decorateMemberQQs(Manager& m, std::string_view self_id, std::string_view group_id,
                              std::string_view text) {
  if (text.empty()) return std::string(text);
  const std::string_view group = base::TrimSpace(group_id);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordByte(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    bool digits = true;
    while (j < text.size() && isWordByte(text[j])) {
      if (text[j] < '0' || text[j] > '9') digits = false;
      ++j;
    }
    const size_t len = j - i;
    // The whole word must be 5 to 12 digits with no leading zero, so "v123456" and "1234" are left
    // alone.
    if (digits && len >= 5 && len <= 12 && text[i] != '0') {
      const std::string_view number = text.substr(i, len);
      // The group's own number can look like a member's and is skipped.
      if (number != group) {
        std::string name = memberDisplayName(m, self_id, group_id, number);
        // The original text is searched, not the output, so a name added by this loop does not
        // count as shown: a number that occurs twice gets its name twice.
        if (!name.empty() && !memberNameAlreadyShown(text, j, name)) {
          if (!changed) out.reserve(text.size() + 32);
          out.append(text.substr(copied, j - copied));
          out.append("（").append(name).append("）");
          copied = j;
          changed = true;
        }
      }
    }
    i = j;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::vector<sdk::Segment> decorateMemberSegments(Manager& m, std::string_view self_id, std::string_view group_id,
                                                 const std::vector<sdk::Segment>& segments) {
  std::vector<sdk::Segment> out = segments;
  for (sdk::Segment& seg : out) {
    if (base::ToLower(base::TrimSpace(seg.Type)) != "text") continue;
    const nlohmann::json& data = seg.Data.json();
    if (!data.is_object()) continue;
    auto it = data.find("text");
    if (it == data.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    std::string decorated = decorateMemberQQs(m, self_id, group_id, text);
    if (decorated == text) continue;
    // The data may be shared with the caller's segments, so the change goes into a copy that
    // replaces it in this list only. Segments whose text stays the same keep the data they had.
    nlohmann::json copy = data;
    copy["text"] = std::move(decorated);
    seg.Data = sdk::SharedJson::FromValue(std::move(copy));
  }
  return out;
}

std::string nativeMentionValue(std::string_view qq) {
  const std::string_view number = base::TrimSpace(qq);
  // Text that is not a number gives an empty string, so no marker is built around it.
  if (!validQQ(number)) return {};
  std::string out(kMentionOpen);
  out.append(number).append(kMentionClose);
  return out;
}

void addNativeMentionTemplateValues(TemplateValues& values) {
  auto set = [&](const char* at, const char* id) {
    auto it = values.find(id);
    // The mention value is set in every case and is empty when the id is missing or not a number.
    values[at] = it == values.end() ? std::string() : nativeMentionValue(it->second);
  };
  set("user_at", "user_id");
  set("target_at", "target_id");
  set("operator_at", "operator_id");
}

// Cuts the text at each marker. With "a", a marker for 123456 and "b" the result is a text
// segment, an "at" segment and a text segment, and the flag is true. Empty stretches produce no
// segment, so empty text gives an empty list.
std::pair<std::vector<sdk::Segment>, bool> renderedTemplateSegments(std::string_view text) {
  std::vector<sdk::Segment> out;
  bool mention = false;
  auto addText = [&](std::string_view s) { out.emplace_back("text", nlohmann::json{{"text", std::string(s)}}); };
  while (true) {
    const size_t open = text.find(kMentionOpen);
    if (open == std::string_view::npos) {
      if (!text.empty()) addText(text);
      break;
    }
    if (open > 0) addText(text.substr(0, open));
    const size_t body = open + kMentionOpen.size();
    const size_t close = text.find(kMentionClose, body);
    if (close == std::string_view::npos) {
      // An opening without a closing is no marker: the rest, including the opening itself, goes
      // out as text and the loop ends.
      addText(text.substr(open));
      break;
    }
    const std::string id(base::TrimSpace(text.substr(body, close - body)));
    if (validQQ(id)) {
      out.emplace_back("at", nlohmann::json{{"uin", id}});
      mention = true;
    } else {
      // A marker around something other than a number becomes plain "@" text and does not set the
      // flag.
      addText("@" + id);
    }
    // Moving the view past the closing is what lets the loop advance and come to an end.
    text = text.substr(close + kMentionClose.size());
  }
  return {std::move(out), mention};
}

// Uses the same splitting as the segments, so both forms agree on what is a mention. Here a
// mention reads as "@123456".
std::string renderedTemplatePlainText(std::string_view text) {
  std::string out;
  for (const sdk::Segment& seg : renderedTemplateSegments(text).first) {
    const nlohmann::json& data = seg.Data.json();
    if (seg.Type == "at") {
      out += "@";
      out += base::TrimSpace(str(data, "uin"));
    } else if (seg.Type == "text" && data.is_object()) {
      auto it = data.find("text");
      if (it != data.end() && it->is_string()) out += it->get_ref<const std::string&>();
    }
  }
  return out;
}

}  // namespace plugin::services
