// The normalised framework event and the loose-value readers of the framework
// client. The framework sends events as loosely shaped JSON objects whose keys
// differ between event kinds and framework versions; ParseEvent turns one into
// the fixed record Event by trying lists of alternative keys in a fixed order.
//
// Everything here is a pure function of its inputs, safe from any thread. An
// Event is a value: copies share its Raw object, its RequestExtra value and the
// segments' Data objects, which are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace sdk {

// An immutable JSON value shared by every copy of the holder. It keeps the JSON
// text as received and parses it to nlohmann::json only when json() is first
// called (once, thread-safe), so the event reading path never builds a DOM.
// Numbers parsed from the text become nlohmann integers or doubles.
class SharedJson {
 public:
  SharedJson() = default;  // absent
  // text must be one JSON value (whitespace around it allowed). Text that
  // does not parse reads as null through json().
  static SharedJson FromText(std::string text);
  static SharedJson FromValue(nlohmann::json value);

  // False when absent. A present value may still be the JSON null.
  bool present() const { return state_ != nullptr; }
  // The parsed value; null when absent or when the text does not parse.
  // The reference lives as long as any copy of this holder.
  const nlohmann::json& json() const;
  // Compact-enough JSON text: the text as received for FromText values, the
  // compact encoding (invalid UTF-8 replaced) for FromValue ones, "null" when
  // absent.
  std::string_view text() const;

  struct State;  // implementation detail

 private:
  friend class SharedJsonBlock;
  friend struct Event;  // reads plain text segments without a parse
  std::shared_ptr<State> state_;
};

// The JSON values of one parsed event (Raw, RequestExtra, the segments' Data)
// over one copy of the event's text: the copy and every value's state share
// one allocation instead of one text and one state per value. Not
// thread-safe while building; the values it hands out are.
class SharedJsonBlock {
 public:
  // Copies text; slots is the number of values slice() will hand out.
  SharedJsonBlock(std::string_view text, size_t slots);
  // The value whose JSON text part lies inside the text given to the
  // constructor; a value of its own when part lies elsewhere or the slots
  // are used up.
  SharedJson slice(std::string_view part);

  struct Impl;  // implementation detail

 private:
  std::string_view source_;
  size_t slots_;
  size_t next_ = 0;
  std::shared_ptr<Impl> impl_;
};

// One part of a message; also the element of every outgoing message, written
// as {"type": Type, "data": Data}.
struct Segment {
  std::string Type;  // lower case once parsed: "text", "at", "mention", "image", "reply", ...
  SharedJson Data;   // an object; absent only for segments read back as null

  Segment() = default;
  Segment(std::string type, nlohmann::json data);
  Segment(std::string type, SharedJson data) : Type(std::move(type)), Data(std::move(data)) {}

  // A picture: the type, trimmed, is "image" in any ASCII case. Parsed types
  // are trimmed and lower case already; a spooled segment keeps the type it
  // was written with.
  bool IsImage() const;
};

// Who sent a message event; empty texts when the payload does not name them.
struct Sender {
  std::string UserID;
  std::string Nickname;
  std::string Card;
  std::string Role;  // lower case: "owner", "admin", "member", ...
};

// One normalised framework event. The field names (and their order) are also
// the keys under which the critical-event spool stores an event.
struct Event {
  // "group_message", "friend_message", "group_notice", "friend_notice", or
  // the framework's own kind in lower case ("bot_offline"); empty when none.
  std::string PostType;
  std::string SelfID;   // the bot account
  std::string GroupID;  // empty for private events
  std::string MessageID;
  std::string AltMessage;
  std::vector<Segment> Message;
  sdk::Sender Sender;
  uint64_t MsgSeq = 0;     // with MsgRandom, identifies a group message for recall
  uint64_t MsgRandom = 0;
  std::string NoticeType;  // lower case
  std::string SubType;     // lower case
  std::string RequestID;
  std::string RequestType;
  SharedJson RequestExtra;  // handed back when the request is answered; may be absent
  std::string Comment;
  // The member the event is about: a QQ number, or, once NormalizeNumbers
  // ran, possibly the member's uid (text that is no number) when the
  // framework named him only by "target_uid" or "member_uid". Test it with
  // NumericID before using it as a number.
  std::string UserID;
  // The member who caused it; likewise a number or, from "operator_uid", a uid.
  std::string OperatorID;
  int64_t DurationSec = 0;
  SharedJson Raw;  // the event object the fields were read from, as received

  // The message text: every "text" segment's text trimmed on its own, joined,
  // trimmed; the trimmed AltMessage when that leaves nothing.
  std::string Text() const;
  // Distinct QQ numbers mentioned ("at"/"mention" segments), in order of first
  // appearance, each in its CanonicalID form (an id that is no number stays as
  // given); "all" is not a QQ number and is left out.
  std::vector<std::string> Mentions() const;
  // Whether the message quotes another message (a "reply" segment).
  bool HasReply() const;
  // Whether the message holds a picture (Segment::IsImage).
  bool HasImage() const;
};

// simdjson reads this many bytes past the end of its input.
inline constexpr size_t kJsonPadding = 64;

// Normalises one event payload: the JSON text of the payload object, as the
// frame decoder cut it out of the frame. Fails only when the text is not a
// JSON object (the frame decoder passes "{}" for a missing or non-object
// payload); wrong kinds of value, missing keys, huge numbers and invalid UTF-8
// (replaced by U+FFFD) never fail.
//
// readable is the number of bytes that may be read from payload_json.data()
// onwards: when it is at least payload_json.size() + kJsonPadding the text is
// parsed in place, otherwise it is first copied into a padded buffer. The
// text is not changed and need not outlive the call.
base::Result<Event> ParseEvent(std::string_view payload_json, size_t readable = 0);
// The same over a decoded payload (a non-object counts as an empty object);
// its numbers are read as the literal text the JSON encoder writes for them.
Event ParseEventValue(const nlohmann::json& payload);
// A whole "event" frame, {"type":"event","data":{...}} with these members in
// this order and no others, read in one pass: the event ParseEvent gives for
// its data, *data the data object's text (inside frame) and *post_type the
// data's "post_type" member as scalar text. nullopt for a frame of any other
// shape or one that does not parse: the caller decodes it the general way.
// frame must be readable for readable >= frame.size() + kJsonPadding bytes.
std::optional<Event> ParseEventFrame(std::string_view frame, size_t readable, std::string_view* data,
                                     std::string* post_type);

// Parses a QQ or group number: surrounding white space trimmed, decimal digits
// only (leading zeros allowed), non-zero, at most 64 bits; else the error
// "无效 QQ/群号: <trimmed text>" (kind InvalidArgument).
base::Result<uint64_t> NumericID(std::string_view text);

// The one form of a QQ or group number: NumericID's value in decimal
// (" 020035 " gives "20035"); empty when NumericID refuses the text.
std::string CanonicalID(std::string_view text);

// Puts each of the event's numbers (SelfID, GroupID, Sender.UserID, UserID,
// OperatorID) in its CanonicalID form, so a member is the same text in every
// row, key and reply. A number NumericID refuses (0, a sign, a fraction, an
// exponent, a marker, beyond 64 bits) is cleared, as a missing key would
// leave it. The exception is a member's uid: a UserID read from
// "target_uid" or "member_uid", or an OperatorID read from "operator_uid", is
// kept as text (markers removed) unless it is all digits. Returns the
// cleared numbers' wire names ("self_id", "group_id", "sender.user_id",
// "user_id", "operator_id"), empty when none was.
std::vector<std::string_view> NormalizeNumbers(Event& ev);

// Whether a framework role word means group admin or owner: "admin",
// "owner", "administrator", "1" or "2", trimmed and in any case.
bool IsManagerRole(std::string_view role);

// The loose-value readers, over decoded JSON (action results, list replies,
// values read back from the spool). The wire-side twin for simdjson values
// lives in event_wire.h.
//
// scalar: a string trimmed of Unicode white space; an integer in decimal; a
// floating-point number truncated toward zero and written as a decimal
// integer; everything else (absent, null, bool, array, object) empty.
std::string scalar(const nlohmann::json& value);
// The first key whose scalar is non-empty; empty when none.
std::string firstScalar(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
// The first key whose scalar parses as an unsigned 64-bit decimal above 0.
uint64_t firstUint(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
// The first key present with a non-null value; nullptr when none. The pointer
// refers into obj.
const nlohmann::json* firstValue(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
// value itself when it is an object, else a shared empty object.
const nlohmann::json& object(const nlohmann::json& value);

// Unsigned 64-bit decimal (digits only, leading zeros allowed); false on
// anything else or on overflow.
bool ParseUint64(std::string_view text, uint64_t* out);

}  // namespace sdk
