/*
 * Turns the JSON of list answers into plain records and writes two of those records back as JSON.
 * The tree parsers share one path: elementsOf finds the list, small readers take each field as
 * text or number, and an element lacking what identifies it is skipped. Members have a second
 * reader that works on the raw text and must give the same records as the tree reader, or decline
 * with nullopt so that the caller decodes instead. A change to the keys, their order of preference
 * or the number rules of members therefore has to be made in both readers.
 */
#include "sdk/lists.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/text.h"
#include "sdk/event.h"

namespace sdk {
namespace {

using json = nlohmann::json;

// A missing key, a JSON null and a value that is no object all look the same to the caller, so
// lookups can be nested without checks. The result refers into obj or to the shared null: obj must
// outlive it, and a temporary must not be passed.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The elements of a list answer: the data itself when it is a list, else the
// list under key; none otherwise.
const json* elementsOf(const json& data, std::string_view key) {
  // The pointer leads into data and is good only as long as data lives unchanged.
  if (data.is_array()) return &data;
  const json& list = member(object(data), key);
  return list.is_array() ? &list : nullptr;
}

// A positive whole number as given, else 0.
int64_t positiveTime(const json& e, std::string_view key) {
  uint64_t v = firstUint(e, {key});
  // Clamped before the cast, which would otherwise turn large values negative: 9223372036854775808
  // gives 9223372036854775807.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

// strconv.ParseInt(s, 10, 64): optional sign and decimal digits; out of range
// gives the nearest limit, anything else 0.
int64_t parseSignedClamped(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached by an empty text and by a lone sign.
  if (s.empty()) return 0;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    // This test also runs after an overflow, so a long run of digits with a letter at its end is
    // still 0 and not a limit.
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      // The bound leaves room for any next digit: 1844674407370955160 * 10 + 9 still fits in 64
      // bits. It gives up slightly early, but every number refused here is far beyond the signed
      // range and would be clamped anyway.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further than the positive. The magnitude 2^63 has no positive
  // int64_t to negate, so it is answered with the minimum directly; smaller ones are negated.
  if (negative) {
    if (overflow || magnitude > kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return magnitude == kMaxPos + 1 ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMaxPos) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// member_count as a signed whole number. A decoded floating-point value was
// not written as a plain integer, unless it was an integer too large for 64
// bits (the decoder turns those into doubles): those give the nearest limit.
int64_t memberCount(const json& e) {
  const json& v = member(e, "member_count");
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Both 3.5 and 35.0 end at 0: the first is not whole, the second is whole but within the
    // limits. 99999999999999999999 arrives as the double 1e20 and gives the maximum. The upper
    // bound is written as 2^63 because a double holds that exactly, which it cannot do for the
    // maximum itself.
    if (std::isfinite(d) && d == std::trunc(d)) {
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    }
    return 0;
  }
  return parseSignedClamped(scalar(v));
}

// The member's number read the one way numbers are read; false when the
// element gives no text at all. A decoded fraction (20078.0) is refused as
// written, never cut to a whole number.
bool memberNumber(const json& e, Member& m) {
  // The first key with any text decides, even if its number is then refused: the member is kept
  // with an empty UIN and the later keys are not tried.
  for (std::string_view k : {"uin", "user_id", "id"}) {
    const json& v = member(e, k);
    std::string text = scalar(v);
    if (text.empty()) continue;
    // Tested on the value, not on the text, because scalar cuts a fraction: 20078.0 would
    // otherwise pass as 20078.
    if (v.is_number_float()) {
      m.GivenUIN = v.dump();
      return true;
    }
    m.UIN = CanonicalID(text);
    // The comparison must come before the move, which empties text. For "020035" UIN is "20035"
    // and GivenUIN keeps "020035".
    if (m.UIN != text) m.GivenUIN = std::move(text);
    return true;
  }
  return false;
}

}  // namespace

std::vector<Bot> ParseBots(const json& data) {
  std::vector<Bot> out;
  const json* elements = elementsOf(data, "bots");
  if (elements == nullptr) return out;
  for (const json& raw : *elements) {
    const json& e = object(raw);
    Bot b;
    b.SelfID = firstScalar(e, {"self_id", "bot_id"});
    // An empty self_id has already fallen back to bot_id here, so only an element with neither is
    // dropped. All other fields may stay empty.
    if (b.SelfID.empty()) continue;
    b.Nickname = scalar(member(e, "nickname"));
    b.Status = scalar(member(e, "status"));
    b.ProtocolID = scalar(member(e, "protocol_id"));
    b.DeviceProfileID = scalar(member(e, "device_profile_id"));
    b.LoginTime = scalar(member(e, "login_time"));
    b.OnlineTime = scalar(member(e, "online_time"));
    b.LastActive = scalar(member(e, "last_active"));
    b.Level = scalar(member(e, "level"));
    b.FriendCount = scalar(member(e, "friend_count"));
    b.GroupCount = scalar(member(e, "group_count"));
    b.Received = scalar(member(e, "received"));
    b.Sent = scalar(member(e, "sent"));
    b.ExtraInfo = scalar(member(e, "extra_info"));
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Member> ParseMembers(const json& data) {
  std::vector<Member> out;
  const json* elements = elementsOf(data, "members");
  if (elements == nullptr) return out;
  out.reserve(elements->size());
  for (const json& raw : *elements) {
    const json& e = object(raw);
    Member m;
    // Only an element without any number text is dropped; one whose number was refused stays in
    // the list, with GivenUIN set.
    if (!memberNumber(e, m)) continue;
    m.Nickname = firstScalar(e, {"nickname", "name"});
    m.Card = scalar(member(e, "card"));
    m.Role = base::ToLower(scalar(member(e, "role")));
    m.Level = scalar(member(e, "level"));
    m.Title = scalar(member(e, "title"));
    m.JoinTime = positiveTime(e, "join_time");
    m.LastSpeakTime = positiveTime(e, "last_speak_time");
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

namespace dom = simdjson::dom;

// scalar() of a tree value; false for a value whose decoded form may read
// differently (a floating-point number).
bool domScalar(dom::element v, std::string& out) {
  // Cleared first because the types without a text form return true and leave out as it is: a
  // level of true then reads like a missing level.
  out.clear();
  switch (v.type()) {
    case dom::element_type::STRING: {
      std::string_view s;
      if (v.get(s)) return false;
      out.assign(base::TrimSpace(s));
      return true;
    }
    case dom::element_type::INT64:
      out = std::to_string(int64_t(v));
      return true;
    case dom::element_type::UINT64:
      out = std::to_string(uint64_t(v));
      return true;
    case dom::element_type::NULL_VALUE:
    case dom::element_type::BOOL:
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT:
      return true;
    default:
      return false;
  }
}

int64_t positiveTimeText(const std::string& s) {
  uint64_t v = 0;
  // Works on text already trimmed by domScalar and follows positiveTime: "-5" and "abc" do not
  // parse and give 0, and values above the signed maximum are clamped.
  if (!ParseUint64(s, &v) || v == 0) return 0;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<std::vector<Member>> ParseMembersText(const std::string& data) {
  // Reused per thread: its buffers grow to the largest answer seen.
  thread_local dom::parser parser;
  // The parser owns the tree: root and every element below point into its buffers, which the next
  // parse on this thread overwrites. Everything returned is therefore copied into strings first.
  dom::element root;
  if (parser.parse(data).get(root)) return std::nullopt;
  std::vector<Member> out;
  dom::array elements;
  if (root.is_array()) {
    elements = dom::array(root);
  } else if (root.is_object()) {
    // A repeated key counts as its last occurrence, as in the decoded tree.
    std::optional<dom::element> list;
    // Runs over all fields on purpose, since simdjson's lookup by key stops at the first match.
    for (auto field : dom::object(root)) {
      if (field.key == "members") list = field.value;
    }
    if (!list || !list->is_array()) return out;
    elements = dom::array(*list);
  } else {
    return out;
  }
  out.reserve(elements.size());
  // The enumerators index kNames, found and text, so both lists must keep the same order; kKeys,
  // the last one, is the number of keys.
  enum Key { kUin, kUserID, kID, kNickname, kName, kCard, kRole, kLevel, kTitle, kJoin, kSpeak, kKeys };
  static constexpr std::string_view kNames[kKeys] = {"uin",  "user_id", "id",    "nickname",  "name",
                                                     "card", "role",    "level", "title",     "join_time",
                                                     "last_speak_time"};
  std::string text[kKeys];
  for (dom::element raw : elements) {
    if (!raw.is_object()) continue;
    // Values are only noted here and converted after the whole object is read. A repeated key
    // overwrites its earlier value, so a fraction that is later replaced does not make the reader
    // decline.
    std::optional<dom::element> found[kKeys];
    for (auto field : dom::object(raw)) {
      for (int k = 0; k < kKeys; ++k) {
        if (field.key == kNames[k]) {
          found[k] = field.value;
          break;
        }
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      // The strings are kept between elements to reuse their memory. Without the clear, a member
      // lacking a key would inherit the previous member's value.
      text[k].clear();
      // One floating-point value under a known key gives up the whole list, including the members
      // already built. Under other keys it is not looked at.
      if (found[k] && !domScalar(*found[k], text[k])) return std::nullopt;
    }
    Member m;
    // Same preference as in memberNumber: blank texts are passed over, so {"uin":"","user_id":"
    // ","id":"42"} gives 42.
    const std::string& given = !text[kUin].empty() ? text[kUin] : !text[kUserID].empty() ? text[kUserID] : text[kID];
    if (given.empty()) continue;
    m.UIN = CanonicalID(given);
    if (m.UIN != given) m.GivenUIN = given;
    m.Nickname = !text[kNickname].empty() ? text[kNickname] : text[kName];
    m.Card = text[kCard];
    m.Role = base::ToLower(text[kRole]);
    m.Level = text[kLevel];
    m.Title = text[kTitle];
    m.JoinTime = positiveTimeText(text[kJoin]);
    m.LastSpeakTime = positiveTimeText(text[kSpeak]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Group> ParseGroups(const json& data) {
  std::vector<Group> out;
  const json* elements = elementsOf(data, "groups");
  if (elements == nullptr) return out;
  for (const json& raw : *elements) {
    const json& e = object(raw);
    Group g;
    g.GroupID = firstScalar(e, {"group_id", "id"});
    if (g.GroupID.empty()) continue;
    // A count that is absent or unreadable gives 0 and does not drop the group.
    g.MemberCount = memberCount(e);
    g.GroupName = firstScalar(e, {"group_name", "name"});
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<GroupNotification> ParseGroupNotifications(const json& data) {
  std::vector<GroupNotification> out;
  const json* elements = elementsOf(data, "notifications");
  if (elements == nullptr) return out;
  for (const json& raw : *elements) {
    const json& e = object(raw);
    const json& key = object(member(e, "request_key"));
    const json& presentation = object(member(e, "presentation"));
    const json& master = object(member(presentation, "master"));

    GroupNotification n;
    n.RequestID = scalar(member(e, "request_id"));
    // The identifying fields may stand in the element itself or inside request_key; the element's
    // own value wins when both are present.
    if (n.RequestID.empty()) n.RequestID = scalar(member(key, "request_id"));
    n.GroupID = scalar(member(e, "group_id"));
    if (n.GroupID.empty()) n.GroupID = scalar(member(key, "group_id"));
    n.RequestType = firstScalar(e, {"type", "request_type"});
    if (n.RequestType.empty()) n.RequestType = scalar(member(key, "type"));
    // Checked only after all fallbacks. A record needs all three; the fields below may stay empty.
    if (n.RequestID.empty() || n.GroupID.empty() || n.RequestType.empty()) continue;

    n.SubjectID = firstScalar(e, {"subject_id", "user_id"});
    if (n.SubjectID.empty()) n.SubjectID = firstScalar(master, {"uin", "user_id", "id"});
    n.SubjectName = scalar(member(e, "subject_name"));
    if (n.SubjectName.empty()) n.SubjectName = firstScalar(master, {"name", "nickname"});
    n.RequestExtra = scalar(member(e, "request_extra"));
    // The nested key is called extra, not request_extra.
    if (n.RequestExtra.empty()) n.RequestExtra = scalar(member(key, "extra"));
    n.Status = scalar(member(e, "status"));
    n.Title = firstScalar(presentation, {"navTitle", "nav_title", "title"});
    n.GroupName = scalar(member(e, "group_name"));
    n.Comment = scalar(member(e, "comment"));
    out.push_back(std::move(n));
  }
  return out;
}

void to_json(json& j, const Bot& b) {
  // Every key is written even when its field is empty, and numbers that were read as text stay
  // text.
  j = json::object();
  j["self_id"] = b.SelfID;
  j["nickname"] = b.Nickname;
  j["status"] = b.Status;
  j["protocol_id"] = b.ProtocolID;
  j["device_profile_id"] = b.DeviceProfileID;
  j["login_time"] = b.LoginTime;
  j["online_time"] = b.OnlineTime;
  j["last_active"] = b.LastActive;
  j["level"] = b.Level;
  j["friend_count"] = b.FriendCount;
  j["group_count"] = b.GroupCount;
  j["received"] = b.Received;
  j["sent"] = b.Sent;
  j["extra_info"] = b.ExtraInfo;
}

void to_json(json& j, const Group& g) {
  j = json::object();
  j["group_id"] = g.GroupID;
  j["group_name"] = g.GroupName;
  j["member_count"] = g.MemberCount;
}

}  // namespace sdk
