// Records of the framework's lists (bot accounts, group members, groups,
// pending join requests and invitations) and the parsers that build them from
// an action's answer. The framework answers in several shapes: a bare list, or
// an object holding the list under a key; ids and counts come as numbers or
// texts. The parsers never fail: an answer of any other shape gives an empty
// list and an element without an id is dropped. Elements keep the answer's
// order; nothing is sorted, merged or de-duplicated.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sdk {

// A bot account as the framework lists it. Every field is text, because the
// framework sends some as numbers and some as texts (numbers become their
// decimal text). Written as JSON under the snake-case keys noted.
struct Bot {
  std::string SelfID;           // self_id
  std::string Nickname;         // nickname
  std::string Status;           // status: "1" online, "2" logging in
  std::string ProtocolID;       // protocol_id
  std::string DeviceProfileID;  // device_profile_id
  std::string LoginTime;        // login_time
  std::string OnlineTime;       // online_time
  std::string LastActive;       // last_active
  std::string Level;            // level
  std::string FriendCount;      // friend_count
  std::string GroupCount;       // group_count
  std::string Received;         // received: messages received
  std::string Sent;             // sent: messages sent
  std::string ExtraInfo;        // extra_info

  bool operator==(const Bot&) const = default;
};

// A group member as the framework lists it.
struct Member {
  // QQ number in its CanonicalID form; empty when the framework's text is no
  // number (such an entry names nobody). GivenUIN keeps the text as listed.
  std::string UIN;
  std::string Nickname;
  std::string Card;  // group card
  std::string Role;  // lower case; test it with IsManagerRole
  std::string Level;
  std::string Title;  // special title
  // As the framework gives them (seconds, or milliseconds when above 10^12);
  // 0 when absent or not a positive whole number.
  int64_t JoinTime = 0;
  int64_t LastSpeakTime = 0;
  // The number's text as the framework listed it (trimmed; a fraction as
  // decoded, "20078.0"), when that is not UIN itself: refused, or another
  // form of it ("020035"). Empty when UIN is the listed text. ListedUIN()
  // gives the listed text either way.
  std::string GivenUIN;

  const std::string& ListedUIN() const { return GivenUIN.empty() ? UIN : GivenUIN; }

  bool operator==(const Member&) const = default;
};

// A group as the framework lists it; written as JSON under the keys noted.
struct Group {
  std::string GroupID;    // group_id
  std::string GroupName;  // group_name
  int64_t MemberCount = 0;  // member_count

  bool operator==(const Group&) const = default;
};

// A pending join request or invitation.
struct GroupNotification {
  std::string RequestID;
  std::string RequestType;   // the framework's number for the kind of request
  std::string RequestExtra;  // handed back when the request is answered
  std::string Status;
  std::string Title;  // the framework's display line
  std::string GroupID;
  std::string GroupName;
  std::string SubjectID;  // the applicant's or invitee's QQ number
  std::string SubjectName;
  std::string Comment;  // the applicant's message

  bool operator==(const GroupNotification&) const = default;
};

// data: the "data" of the framework's answer, any JSON value.
std::vector<Bot> ParseBots(const nlohmann::json& data);
std::vector<Member> ParseMembers(const nlohmann::json& data);
// ParseMembers over the data's JSON text, without building a tree: a member
// list is the largest answer there is. nullopt when the text is not valid
// JSON or holds a value read differently once decoded (a number with a
// fraction, an exponent or beyond 64 bits): decode it and use ParseMembers.
std::optional<std::vector<Member>> ParseMembersText(const std::string& data);
std::vector<Group> ParseGroups(const nlohmann::json& data);
std::vector<GroupNotification> ParseGroupNotifications(const nlohmann::json& data);

// JSON forms of Bot and Group (found by nlohmann::json through ADL).
void to_json(nlohmann::json& j, const Bot& bot);
void to_json(nlohmann::json& j, const Group& group);

}  // namespace sdk
