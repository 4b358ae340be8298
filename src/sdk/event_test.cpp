/*
 * Exercises the event parser by feeding it literal and generated JSON and comparing the resulting
 * fields. Text enters through ParseEvent, a decoded value through ParseEventValue, and a whole
 * frame through ParseEventFrame; the derived views Text, Mentions, HasReply and HasImage are then
 * read from the result, and NormalizeNumbers rewrites its ids in place. The table tests fix exact
 * outcomes, while the property tests at the end use a seeded generator, so a failing payload comes
 * back on each run. Input parsed in place must be followed by kJsonPadding spare bytes, and its
 * view must exclude them.
 */
#include "sdk/event.h"

#include "base/json.h"
#include "base/text.h"
#include "sdk/frame.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sdk {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A payload that fails to parse is recorded as a non-fatal failure and yields an empty Event, so
// the caller's remaining checks still run. That also means later mismatches in the same test can
// be mere consequences of the first one. Inputs that are meant to fail must go to ParseEvent
// directly.
Event parse(std::string_view text) {
  auto ev = ParseEvent(text);
  EXPECT_TRUE(ev.has_value()) << text << ": " << (ev ? "" : ev.error().message());
  return ev ? *ev : Event{};
}

TEST(ParseEventTest, EmptyPayloadGivesEmptyEvent) {
  Event ev = parse("{}");
  // The list holds pointers into ev, so the strings are compared in place rather than copied. A
  // new string field of Event has to be added here by hand, and likewise in allValid and describe
  // below.
  for (const std::string* s : {&ev.PostType, &ev.SelfID, &ev.GroupID, &ev.MessageID, &ev.AltMessage,
                               &ev.Sender.UserID, &ev.Sender.Nickname, &ev.Sender.Card, &ev.Sender.Role,
                               &ev.NoticeType, &ev.SubType, &ev.RequestID, &ev.RequestType, &ev.Comment,
                               &ev.UserID, &ev.OperatorID}) {
    EXPECT_EQ(*s, "");
  }
  EXPECT_EQ(ev.MsgSeq, 0u);
  EXPECT_EQ(ev.MsgRandom, 0u);
  EXPECT_EQ(ev.DurationSec, 0);
  EXPECT_THAT(ev.Message, IsEmpty());
  // An absent extra is told apart from one that is present with some value, which is why present()
  // is asked and not the JSON. Raw, in contrast, is still the empty object that was parsed.
  EXPECT_FALSE(ev.RequestExtra.present());
  EXPECT_EQ(ev.Raw.json(), json::object());
}

// One row: a payload and the fields it must give (empty expectations are not
// checked, "-" means must be empty).
struct Row {
  // The fields without a default must be given in each row. The others may be left off the end of
  // the braces and then mean "not checked", so a row that needs a late field has to fill the ones
  // before it with "".
  const char* name;
  const char* payload;
  const char* post_type;
  const char* group_id = "";
  const char* user_id = "";
  const char* notice_type = "";
  const char* self_id = "";
};

// Covers how the event object is chosen and how its type is derived. In the second row the outer
// post_type is not empty, so data is never opened: no group is seen, and "notice" becomes
// friend_notice although data holds group_id 10001. In the first row the outer post_type is empty,
// so data is used and the result is group_message.
TEST(ParseEventTest, PayloadShapes) {
  // Values that give no text are passed over in favour of the next key: a self_id of true leaves
  // bot_id 77 to be used. Number literals are kept as written, so 1.5e3 is not turned into 1500. A
  // post_type of group_increase also serves as the notice type, but an explicit notice_type such
  // as "kick" is kept. The ideographic blank row splits its literal because a hex escape would
  // otherwise swallow the digits after it.
  const std::vector<Row> rows = {
      {"wrapped in data", R"({"post_type":"","data":{"post_type":"message","message_type":"group","group_id":10001}})",
       "group_message", "10001"},
      {"top-level post_type wins over data",
       R"({"post_type":"notice","data":{"post_type":"message","message_type":"group","group_id":10001}})",
       "friend_notice", "-"},
      {"event wins over data",
       R"({"event":{"post_type":"notice","notice_type":"group_ban"},"data":{"post_type":"message"}})",
       "group_notice", "-", "", "group_ban"},
      {"empty event passed over", R"({"event":{ },"data":{"post_type":"message","message_type":"group"}})",
       "group_message"},
      {"message type upper case", R"({"post_type":"Message","message_type":"GROUP"})", "group_message"},
      {"message private", R"({"post_type":"message","message_type":"private"})", "friend_message"},
      {"message without type", R"({"post_type":"message"})", "friend_message"},
      {"notice group_ without group", R"({"post_type":"notice","notice_type":"group_recall"})", "group_notice"},
      {"notice other without group", R"({"post_type":"notice","notice_type":"friend_add"})", "friend_notice"},
      {"group_increase", R"({"post_type":"group_increase"})", "group_notice", "", "", "group_increase"},
      {"group_decrease keeps notice type", R"({"post_type":"group_decrease","notice_type":"kick"})",
       "group_notice", "", "", "kick"},
      {"group_member_event", R"({"post_type":"group_member_event"})", "group_notice"},
      {"no post type, notice type, no group", R"({"notice_type":"poke"})", "friend_notice"},
      {"no post type, group only", R"({"group_id":"5"})", "group_message", "5"},
      {"no post type, group and sub type", R"({"group_id":5,"sub_type":"Approve"})", "group_notice", "5"},
      {"bot offline kept lower-cased", R"({"post_type":"BOT_OFFLINE","self_id":1})", "bot_offline", "", "", "",
       "1"},
      {"self id number", R"({"self_id":10001})", "-", "", "", "", "10001"},
      {"self id text with blanks", R"({"self_id":"  10001 "})", "-", "", "", "", "10001"},
      {"self id ideographic blank", "{\"self_id\":\"\xE3\x80\x80" "10001\"}", "-", "", "", "", "10001"},
      {"self id bool", R"({"self_id":true,"bot_id":77})", "-", "", "", "", "77"},
      {"self id float literal kept", R"({"self_id":1.5e3})", "-", "", "", "", "1.5e3"},
      {"huge number literal kept", R"({"self_id":123456789012345678901234567890})", "-", "", "", "",
       "123456789012345678901234567890"},
      {"group object", R"({"group":{"id":42}})", "group_message", "42"},
      {"group in body", R"({"body":{"group_uin":"43"}})", "group_message", "43"},
      {"target object uin", R"({"post_type":"notice","target":{"uin":10002}})", "friend_notice", "", "10002"},
      {"target as text is a user key", R"({"target":"10003","user_id":""})", "-", "", "10003"},
      {"user in body", R"({"body":{"uin":10004}})", "-", "", "10004"},
      {"user in body target", R"({"body":{"target":{"id":10005}}})", "-", "", "10005"},
      {"duplicate key: last wins", R"({"group_id":1,"group_id":2})", "group_message", "2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Event ev = parse(r.payload);
    // The "-" marker has to be tested before the general comparison, or it would be compared as a
    // literal value. An empty want asserts nothing, so a row cannot demand emptiness by leaving a
    // field out.
    auto check = [](const std::string& got, const char* want) {
      // The conversion to std::string is needed: == on two const char pointers would compare
      // addresses, not characters.
      if (std::string(want) == "-") {
        EXPECT_EQ(got, "");
      } else if (*want != '\0') {
        EXPECT_EQ(got, want);
      }
    };
    check(ev.PostType, r.post_type);
    check(ev.GroupID, r.group_id);
    check(ev.UserID, r.user_id);
    check(ev.NoticeType, r.notice_type);
    check(ev.SelfID, r.self_id);
  }
}

// Raw is the object the fields were read from, not always the outermost one. With an empty outer
// post_type it is the content of data; with "notice" outside, it is the whole payload including
// its data key.
TEST(ParseEventTest, RawIsTheChosenObject) {
  Event inner = parse(R"({"post_type":"","data":{"post_type":"message","group_id":10001}})");
  EXPECT_EQ(inner.Raw.json(), json::parse(R"({"post_type":"message","group_id":10001})"));
  Event outer = parse(R"({"post_type":"notice","data":{"x":1}})");
  EXPECT_EQ(outer.Raw.json(), json::parse(R"({"post_type":"notice","data":{"x":1}})"));
  // Copies share the raw object.
  Event copy = outer;
  // Comparing addresses rather than values proves the sharing: equal content alone would also hold
  // for two separate parses.
  EXPECT_EQ(&copy.Raw.json(), &outer.Raw.json());
}

// The numeric fields are searched through several keys, and a value that is zero or unusable does
// not end the search. For example msg_seq 0 is passed over and seq 77 is taken, while -3 and then
// 1.5 are both unusable and leave 0. So 0 means "no number found" as well as a zero that was sent.
TEST(ParseEventTest, NumbersAndSequences) {
  EXPECT_EQ(parse(R"({"msg_seq":0,"seq":77})").MsgSeq, 77u);
  EXPECT_EQ(parse(R"({"msg_seq":"x"})").MsgSeq, 0u);
  EXPECT_EQ(parse(R"({"msg_seq":-3,"seq":1.5})").MsgSeq, 0u);
  // Numbers given as text are accepted after trimming, and the msg and body objects are searched
  // too.
  EXPECT_EQ(parse(R"({"msg":{"seq":" 9 "}})").MsgSeq, 9u);
  EXPECT_EQ(parse(R"({"body":{"msgseq":8}})").MsgSeq, 8u);
  // The largest 64-bit unsigned value is still exact. One more does not wrap or stick at the
  // maximum but counts as no number, giving 0.
  EXPECT_EQ(parse(R"({"msg_seq":18446744073709551615})").MsgSeq, 18446744073709551615u);
  EXPECT_EQ(parse(R"({"msg_seq":18446744073709551616})").MsgSeq, 0u);
  // When both the event and its msg object carry a value, the event's own wins.
  EXPECT_EQ(parse(R"({"random":5,"msg":{"msg_random":6}})").MsgRandom, 5u);
  EXPECT_EQ(parse(R"({"body":{"random":6}})").MsgRandom, 6u);
  // The duration is read from the body object only.
  EXPECT_EQ(parse(R"({"duration":600})").DurationSec, 0);
  // As with the sequences, a zero duration is passed over for the next key. The field is signed,
  // so on the next line the unsigned maximum is clamped to INT64_MAX instead of turning negative.
  EXPECT_EQ(parse(R"({"body":{"duration":0,"duration_sec":600}})").DurationSec, 600);
  EXPECT_EQ(parse(R"({"body":{"duration_seconds":18446744073709551615}})").DurationSec, INT64_MAX);
}

TEST(ParseEventTest, SenderAndPeople) {
  // The sender's id 20001 and the event's user_id 30001 differ on purpose, so a mix-up of the two
  // would show. The card is missing from the sender object and must be found beside it as
  // group_card. The role is trimmed and lower-cased.
  Event ev = parse(R"({"post_type":"message","message_type":"group","group_id":1,
    "sender":{"uin":"20001","name":"Nick","role":" Admin"},"group_card":"Card","user_id":30001,
    "operator":{"id":40001}})");
  EXPECT_EQ(ev.Sender.UserID, "20001");
  EXPECT_EQ(ev.Sender.Nickname, "Nick");
  EXPECT_EQ(ev.Sender.Card, "Card");
  EXPECT_EQ(ev.Sender.Role, "admin");
  EXPECT_EQ(ev.UserID, "30001");
  EXPECT_EQ(ev.OperatorID, "40001");

  // Sender id from the event object; names from the body when the event has none.
  Event fallback = parse(R"({"sender_id":5,"body":{"member_name":"M","card_name":"C","operator_uin":6}})");
  EXPECT_EQ(fallback.Sender.UserID, "5");
  EXPECT_EQ(fallback.Sender.Nickname, "M");
  EXPECT_EQ(fallback.Sender.Card, "C");
  EXPECT_EQ(fallback.OperatorID, "6");
  // No sender id: names are not looked up.
  EXPECT_EQ(parse(R"({"nickname":"N"})").Sender.Nickname, "");
}

TEST(ParseEventTest, Requests) {
  // Both the id and the type come from request_key here, and the numeric type 7 becomes text. The
  // extra is sought past an object and then past a blank text until "tok" is reached. An empty
  // comment does not count as one, so reason supplies it.
  Event ev = parse(R"({"post_type":"request","request_extra":{"a":1},"body":{"extra":"  "},
    "request_key":{"seq":"900","type":7,"extra":"tok"},"comment":"","body2":1,"reason":"let me in"})");
  EXPECT_EQ(ev.RequestID, "900");
  EXPECT_EQ(ev.RequestType, "7");
  // An object does not stop the search; a text found later does.
  EXPECT_EQ(ev.RequestExtra.json(), "tok");
  EXPECT_EQ(ev.Comment, "let me in");

  // Text found on the event itself ends the search, so the object inside request_key does not
  // replace it.
  Event kept = parse(R"({"extra":"x1","request_key":{"extra":{"b":2}}})");
  EXPECT_EQ(kept.RequestExtra.json(), "x1");
  // Found nowhere as text: the key object's value stands, whatever its kind.
  Event object_extra = parse(R"({"request_extra":{"a":1},"request_key":{"extra":{"b":2}}})");
  EXPECT_EQ(object_extra.RequestExtra.json(), json::parse(R"({"b":2})"));
  // An object outside request_key is never taken as the extra. With no key object to fall back on,
  // the extra is absent.
  Event none = parse(R"({"request_extra":{"a":1}})");
  EXPECT_FALSE(none.RequestExtra.present());
  // An empty request_key object falls back to the body's.
  Event body_key = parse(R"({"request_key":{},"body":{"request_key":{"request_seq":"31"}}})");
  EXPECT_EQ(body_key.RequestID, "31");
  Event body_key_extra = parse(R"({"body":{"request_key":{"extra":[1,2]}}})");
  EXPECT_EQ(body_key_extra.RequestExtra.json(), json::parse("[1,2]"));
}

TEST(ParseEventTest, MessageShapes) {
  // A bare string becomes a single text segment that keeps its blanks. Only the derived AltMessage
  // is trimmed, and Comment falls back to the message text when no comment key exists.
  Event text = parse(R"({"message":" hi "})");
  ASSERT_EQ(text.Message.size(), 1u);
  EXPECT_EQ(text.Message[0].Type, "text");
  EXPECT_EQ(text.Message[0].Data.json(), json::parse(R"({"text":" hi "})"));
  EXPECT_EQ(text.AltMessage, "hi");
  EXPECT_EQ(text.Comment, "hi");

  // An empty string still makes one segment, unlike an empty array, which further down counts as
  // no message at all.
  Event empty_text = parse(R"({"message":""})");
  ASSERT_EQ(empty_text.Message.size(), 1u);

  // The middle entry has no type and is dropped, so three entries give two segments and the
  // indexes shift. Types are lower-cased, and a missing data becomes an empty object, which lets
  // callers look up keys without testing for null.
  Event segs = parse(R"({"message":{"segments":[{"type":"Text","data":{"text":"x"}},{"data":{}},{"type":"at"}]}})");
  ASSERT_EQ(segs.Message.size(), 2u);
  EXPECT_EQ(segs.Message[0].Type, "text");
  EXPECT_EQ(segs.Message[1].Type, "at");
  EXPECT_EQ(segs.Message[1].Data.json(), json::object());

  // An object without a segments list is read as one segment itself, provided it has a usable
  // type. The cases after it show what happens otherwise: a missing type, a type that is an array,
  // or a bare number gives no segments.
  Event single = parse(R"({"message":{"type":"Image","data":{"url":"u"}}})");
  ASSERT_EQ(single.Message.size(), 1u);
  EXPECT_EQ(single.Message[0].Type, "image");
  EXPECT_EQ(single.Message[0].Data.json()["url"], "u");

  EXPECT_THAT(parse(R"({"message":{"data":{}}})").Message, IsEmpty());
  EXPECT_THAT(parse(R"({"message":{"type":[1],"data":{}}})").Message, IsEmpty());
  EXPECT_THAT(parse(R"({"message":5})").Message, IsEmpty());
  // An empty message array passes the search on to msg.message. Data that is not an object, here
  // [1], is replaced by an empty object, and the message id is taken from msg.uid.
  Event from_msg = parse(R"({"message":[],"msg":{"message":[{"type":"face","data":[1]}],"uid":"m9"}})");
  ASSERT_EQ(from_msg.Message.size(), 1u);
  EXPECT_EQ(from_msg.Message[0].Type, "face");
  EXPECT_EQ(from_msg.Message[0].Data.json(), json::object());
  EXPECT_EQ(from_msg.MessageID, "m9");
}

// Text segments arrive in every shape the JSON allows; what Text() reads
// from each must be what the parsed value says.
TEST(ParseEventTest, TextReadsEverySegmentShapeAsItsParsedValue) {
  struct Case {
    const char* data;
    const char* text;  // "ALT": the segment gives nothing
  };
  // The first group can be read: blanks around the value are trimmed, escapes are decoded, a
  // number becomes text, and the last of two equal keys wins. An empty text gives nothing, and
  // neither does data that is not well-formed JSON, such as trailing characters, a missing brace,
  // a bad UTF-8 byte or a raw tab inside a string. In those cases Text() falls back to AltMessage.
  const Case cases[] = {
      {R"({"text":" a "})", "a"},
      {" { \"text\" :\t\"b\" }\n", "b"},
      {"{\"text\":\"\xE3\x80\x80\xE5\x85\xA8\xE8\xA7\x92\xE3\x80\x80\"}", "\xE5\x85\xA8\xE8\xA7\x92"},
      {R"({"text":"a\"b"})", "a\"b"},
      {R"({"text":"\u4f60"})", "\xE4\xBD\xA0"},
      {R"({"text":5})", "5"},
      {R"({"other":"z","text":"q"})", "q"},
      {R"({"text":"x","text":"y"})", "y"},
      {R"({"text":""})", "ALT"},
      {R"({"text":"x"} tail)", "ALT"},
      {R"({"text":"x")", "ALT"},
      {"{\"text\":\"\xFF\"}", "ALT"},
      {"{\"text\":\"tab\there\"}", "ALT"},
  };
  for (const Case& c : cases) {
    // The event is assembled by hand because malformed data could not get through ParseEvent.
    // Setting AltMessage to a value that occurs in no case makes the fallback visible.
    Event ev;
    ev.AltMessage = "ALT";
    ev.Message.emplace_back("text", SharedJson::FromText(c.data));
    EXPECT_EQ(ev.Text(), c.text) << c.data;
  }
}

TEST(ParseEventTest, TextMentionsReply) {
  Event ev = parse(R"({"message":[{"type":"text","data":{"text":" a "}},{"type":"image","data":{}},
    {"type":"text","data":{"text":"b "}}]})");
  // Each segment is trimmed before joining: " a " and "b " give "ab". Trimming only the joined
  // text would have left "a b".
  EXPECT_EQ(ev.Text(), "ab");
  EXPECT_EQ(ev.AltMessage, "ab");
  EXPECT_FALSE(ev.HasReply());

  // No segment gives text here, so Text() returns the trimmed alt_message.
  Event alt = parse(R"({"alt_message":"  hello  ","message":[{"type":"image","data":{}}]})");
  EXPECT_EQ(alt.Text(), "hello");

  // Five segments give two mentions. The id may sit under qq, user_id or uin, "all" names no
  // single member and is left out, and the second 10001 is dropped as a duplicate. The order is
  // that of first appearance.
  Event at = parse(R"({"message":[{"type":"at","data":{"qq":10001}},{"type":"at","data":{"qq":"all"}},
    {"type":"mention","data":{"user_id":"10002"}},{"type":"at","data":{"uin":10001}},
    {"type":"reply","data":{"id":1}}]})");
  EXPECT_THAT(at.Mentions(), ElementsAre("10001", "10002"));
  EXPECT_TRUE(at.HasReply());
  EXPECT_THAT(parse("{}").Mentions(), IsEmpty());
  // One member in any form of the number; what is no number stays as given.
  Event forms = parse(R"({"message":[{"type":"at","data":{"qq":"020035"}},{"type":"at","data":{"qq":" 20035 "}},
    {"type":"at","data":{"qq":"u_x"}},{"type":"at","data":{"qq":"0"}}]})");
  EXPECT_THAT(forms.Mentions(), ElementsAre("20035", "u_x", "0"));
  EXPECT_TRUE(alt.HasImage());
  EXPECT_FALSE(at.HasImage());
}

// The segments are built directly, so their types have not passed through the parser's
// lower-casing and IsImage must cope with any case itself. Blanks are ignored at the ends only: "
// image" matches but "im age" does not, and neither do longer or shorter words.
TEST(SegmentTest, AnImageTrimmedInAnyAsciiCase) {
  for (const char* type : {"image", "IMAGE", "imAge", " image", "Image\t\n", "\u3000image"}) {
    EXPECT_TRUE(Segment(type, json::object()).IsImage()) << type;
  }
  for (const char* type : {"", " ", "imag", "images", "im age", "image.", "text"}) {
    EXPECT_FALSE(Segment(type, json::object()).IsImage()) << type;
  }
}

TEST(ParseEventTest, BadInputs) {
  // Invalid UTF-8 is replaced, never a failure.
  Event ev = parse("{\"post_type\":\"message\",\"message\":\"a\xff" "b\",\"self_id\":\"1\xc3\"}");
  EXPECT_EQ(ev.AltMessage, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ev.SelfID, "1\xEF\xBF\xBD");
  EXPECT_EQ(ev.Raw.json()["message"], "a\xEF\xBF\xBD" "b");

  // These do fail: no input, a top level that is not an object, and broken syntax, including
  // characters after the closing brace and a number running into letters.
  for (const char* bad : {"", "[]", "1", "null", "{", R"({"a":})", R"({"a":1} x)", R"({"a":[1,2})",
                          R"({"self_id":12abc})"}) {
    EXPECT_FALSE(ParseEvent(bad).has_value()) << bad;
  }
}

// Nesting past base::kMaxJSONDepth is refused by both readers before any of
// it is kept: the raw values are parsed, walked and spooled later.
TEST(ParseEventTest, NestingIsBounded) {
  // The depth must be at least 1, as depth - 1 is unsigned and would wrap at 0. A depth of 3 gives
  // an extra of [[]], two arrays inside the event object.
  auto event = [](size_t depth) {  // the event object is the first level
    return R"({"post_type":"notice","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // ParseEventFrame fills these two, but only the success flag is used in this test. The view must
  // not be read after frameParses returns, because the padded buffer it was parsed from is local
  // to that lambda.
  std::string_view data;
  std::string post_type;
  // The frame puts one more object around the event, yet an event exactly at the bound must still
  // be accepted. So the bound is counted from the event object and not from the frame.
  auto frameParses = [&](const std::string& event_text) {
    const std::string frame = R"({"type":"event","data":)" + event_text + "}";
    const std::string padded = frame + std::string(kJsonPadding, ' ');
    return ParseEventFrame(std::string_view(padded.data(), frame.size()), padded.size(), &data, &post_type)
        .has_value();
  };
  const std::string at_bound = event(base::kMaxJSONDepth);
  Event ev = parse(at_bound);
  EXPECT_FALSE(ev.PostType.empty());
  EXPECT_TRUE(ev.Raw.json()["extra"].is_array());
  EXPECT_TRUE(frameParses(at_bound));

  // The first depth is the smallest that must be refused, which fixes the bound exactly. The large
  // ones would need a stack frame for each level in any reader that recurses, so the refusal has
  // to come before such a walk.
  for (size_t depth : {size_t(base::kMaxJSONDepth) + 1, size_t(5000), size_t(400000)}) {
    const std::string deep = event(depth);
    auto refused = ParseEvent(deep);
    // A fatal check, since error() may be called only on a result that holds no value.
    ASSERT_FALSE(refused.has_value()) << depth;
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::Corrupt);
    EXPECT_FALSE(frameParses(deep)) << depth;
    // A value kept as text reads as null rather than being walked.
    EXPECT_TRUE(SharedJson::FromText(deep).json().is_null()) << depth;
  }
}

TEST(ParseEventTest, PaddedInPlaceMatchesCopy) {
  std::string buf = R"({"post_type":"message","message_type":"group","group_id":7,"message":"x"})";
  const size_t n = buf.size();
  // The padding goes on before data() is taken, because append may move the buffer. The length is
  // saved first so that the view ends at the payload, and Raw's text must not contain the spaces
  // either.
  buf.append(kJsonPadding, ' ');
  auto in_place = ParseEvent(std::string_view(buf.data(), n), buf.size());
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->GroupID, "7");
  EXPECT_EQ(in_place->Raw.text(), buf.substr(0, n));
}

// Raw, RequestExtra and the segments' data share one copy of the payload;
// they must stay whole after the input is gone and the parser has moved on,
// also with many segments, in a wrapped event and for an extra
// whose text is no slice of the payload (a boolean from the request key).
TEST(ParseEventTest, SharedValuesOutliveInputAndLaterParses) {
  // Nine text segments, s0 to s8, are built so that Text() later shows both their order and that
  // none was lost.
  std::string segments;
  for (int i = 0; i < 9; ++i) {
    if (i > 0) segments += ",";
    segments += R"({"type":"text","data":{"text":"s)" + std::to_string(i) + R"("}})";
  }
  std::string text =
      R"({"data":{"post_type":"request","request_key":{"extra":true},"message":[)" + segments + "]}}";
  std::string padded = text + std::string(kJsonPadding, ' ');
  auto first = ParseEvent(std::string_view(padded.data(), text.size()), padded.size());
  ASSERT_TRUE(first.has_value());
  // Cuts the wrapper off: {"data": is 8 characters long, and the closing brace makes the ninth
  // that is removed. What remains is the inner object that Raw must hold.
  const std::string inner = text.substr(8, text.size() - 9);
  // Overwriting the whole buffer, padding included, would turn any view still pointing into it to
  // x characters. The second parse after it does the same for storage that the parser might reuse.
  std::fill(padded.begin(), padded.end(), 'x');
  Event other = parse(R"({"post_type":"message","request_extra":{"k":1},"body":{"extra":"e"},
    "message":[{"type":"at","data":{"qq":"1"}}]})");
  EXPECT_EQ(other.RequestExtra.json(), "e");

  EXPECT_EQ(first->Raw.text(), inner);
  EXPECT_EQ(first->Raw.json()["post_type"], "request");
  EXPECT_EQ(first->RequestExtra.json(), true);
  ASSERT_EQ(first->Message.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(first->Message[i].Data.json(), json({{"text", "s" + std::to_string(i)}})) << i;
  }
  EXPECT_EQ(first->Text(), "s0s1s2s3s4s5s6s7s8");
  // The copy must keep the shared payload alive by itself once the original event has been
  // replaced.
  Event copy = *first;
  first = Event{};
  EXPECT_EQ(copy.Message[8].Data.text(), R"({"text":"s8"})");
}

// The entry point for JSON that is already decoded. It returns an Event directly and has no error
// result, so a value that is no object, such as an array, gives an empty event.
TEST(ParseEventValueTest, DecodedPayload) {
  Event ev = ParseEventValue(json{{"post_type", "notice"}, {"group_id", 10001}});
  EXPECT_EQ(ev.PostType, "group_notice");
  EXPECT_EQ(ev.GroupID, "10001");
  EXPECT_EQ(ParseEventValue(json::array()).PostType, "");
}

// scalar turns text and numbers into trimmed text and gives "" for booleans, null and containers.
// Floating values are cut toward zero, so 12.9 becomes "12" and -0.5 becomes "0" without a sign.
// This differs from parsed payload text, where a float keeps its literal. 1e20 lies beyond 64 bits
// and is still written out in full.
TEST(ScalarTest, Kinds) {
  EXPECT_EQ(scalar(json(" x ")), "x");
  EXPECT_EQ(scalar(json(12.9)), "12");
  EXPECT_EQ(scalar(json(-0.5)), "0");
  EXPECT_EQ(scalar(json(-12.9)), "-12");
  EXPECT_EQ(scalar(json(10001)), "10001");
  EXPECT_EQ(scalar(json(-7)), "-7");
  EXPECT_EQ(scalar(json(18446744073709551615u)), "18446744073709551615");
  EXPECT_EQ(scalar(json(1e20)), "100000000000000000000");
  EXPECT_EQ(scalar(json(true)), "");
  EXPECT_EQ(scalar(json()), "");
  EXPECT_EQ(scalar(json::array({1})), "");
  EXPECT_EQ(scalar(json::object()), "");

  const json obj = json::parse(R"({"a":"","b":0,"c":"5","d":null,"e":{}})");
  // The two searches disagree about zero. For firstScalar the number 0 gives the text "0" and ends
  // the search; firstUint passes over it and goes on to "5".
  EXPECT_EQ(firstScalar(obj, {"a", "b", "c"}), "0");
  EXPECT_EQ(firstUint(obj, {"a", "b", "c"}), 5u);
  // Only null or a missing key is passed over here, so an empty object counts as a value. The
  // result points into obj and is valid no longer than obj is.
  EXPECT_EQ(firstValue(obj, {"d", "e"}), &obj["e"]);
  EXPECT_EQ(firstValue(obj, {"d", "z"}), nullptr);
  EXPECT_EQ(firstScalar(json(5), {"a"}), "");
  EXPECT_TRUE(object(json(5)).is_object());
}

TEST(NumericIDTest, Table) {
  struct Case {
    const char* in;
    uint64_t want;  // 0: must fail
  };
  // Zero can mark failure in this table because 0 is itself no valid id. Leading zeros and outer
  // blanks are accepted, but a sign, an exponent or an inner blank is not, and neither is a value
  // one above the 64-bit maximum.
  for (const Case& c : std::vector<Case>{{" 0010001 ", 10001},
                                         {"18446744073709551615", 18446744073709551615u},
                                         {"\xE3\x80\x80" "42", 42},
                                         {"0", 0},
                                         {"", 0},
                                         {"-5", 0},
                                         {"+5", 0},
                                         {"1e5", 0},
                                         {"18446744073709551616", 0},
                                         {"12 34", 0},
                                         {"abc", 0}}) {
    auto r = NumericID(c.in);
    // The branch is needed because value and error are each readable only in their own case. The
    // message quotes the input after trimming, so for " " style input nothing would follow the
    // colon.
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), "无效 QQ/群号: " + std::string(base::TrimSpace(c.in)));
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Every form of a number the framework may send reads as NumericID reads
// it: one canonical text, or nothing.
TEST(CanonicalIDTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Unlike NumericID there is no error here: an empty result stands for each refusal. Text with
  // digits in front is not cut at the first other character, so "20083mention:35555" gives nothing
  // instead of 20083, and "20078.0" is not taken as 20078.
  for (const Case& c : std::initializer_list<Case>{{"20035", "20035"},
                                                  {"020035", "20035"},
                                                  {" 20061 ", "20061"},
                                                  {"\t0020061\n", "20061"},
                                                  {"18446744073709551615", "18446744073709551615"},
                                                  {"0", ""},
                                                  {"000", ""},
                                                  {"", ""},
                                                  {"-20076", ""},
                                                  {"+20071", ""},
                                                  {"20078.0", ""},
                                                  {"2e4", ""},
                                                  {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x97\xEF\xBC\x94", ""},
                                                  {"1234567890123456789012345678901234567890", ""},
                                                  {"18446744073709551616", ""},
                                                  {"20083mention:35555", ""},
                                                  {"u_abcDEF123", ""}}) {
    EXPECT_EQ(CanonicalID(c.in), c.want) << c.in;
  }
}

// Numbers become canonical or are cleared and named; a uid the member
// fields were read from stays, without markers.
TEST(NormalizeNumbersTest, EveryNumberOfTheEvent) {
  const std::string marker = "\xEF\x80\x80mention:35555\xEF\x80\x81";
  // Each field shows one outcome: " 10001 " and "0020002" become canonical, while a number with
  // marker text attached, a zero and a uid given under user_id are cleared and reported. Nothing
  // is salvaged from the 5 in front of the marker.
  Event ev = parse(R"({"post_type":"notice","notice_type":"group_mute","self_id":" 10001 ","group_id":"0020002",)"
                   R"("user_id":"5)" + marker + R"(","operator_id":0,"sender":{"user_id":"u_abc"}})");
  EXPECT_THAT(NormalizeNumbers(ev), ElementsAre("sender.user_id", "user_id", "operator_id"));
  EXPECT_EQ(ev.SelfID, "10001");
  EXPECT_EQ(ev.GroupID, "20002");
  EXPECT_EQ(ev.UserID, "");
  EXPECT_EQ(ev.Sender.UserID, "");
  EXPECT_EQ(ev.OperatorID, "");
  // A second run reports nothing, because cleared fields are empty and an empty field is not an
  // error. Callers therefore get the names only from the first call.
  EXPECT_THAT(NormalizeNumbers(ev), IsEmpty());

  for (const char* bad : {"-5", "+5", "1e5", "20078.0", "12 34", "18446744073709551616", "all", "0", "00"}) {
    Event e;
    // The fields are set directly to skip the parser, so each text reaches NormalizeNumbers
    // unchanged in all five places.
    e.SelfID = e.GroupID = e.UserID = e.OperatorID = e.Sender.UserID = bad;
    EXPECT_EQ(NormalizeNumbers(e).size(), 5u) << bad;
    EXPECT_EQ(e.SelfID + e.GroupID + e.UserID + e.OperatorID + e.Sender.UserID, "") << bad;
  }
  Event kept;
  kept.UserID = " 042 ";
  EXPECT_THAT(NormalizeNumbers(kept), IsEmpty());
  EXPECT_EQ(kept.UserID, "42");

  // A float from the wire is its literal text: refused, never cut.
  Event fl = parse(R"({"post_type":"notice","notice_type":"group_decrease","group_id":20002.0,"user_id":20061.0})");
  EXPECT_THAT(NormalizeNumbers(fl), ElementsAre("group_id", "sender.user_id", "user_id"));
}

TEST(NormalizeNumbersTest, UidFieldsStayAsText) {
  const std::string marker = "\xEF\x80\x80mention:35555\xEF\x80\x81";
  // The member and the operator are read from uid keys, so text that is no number may stay. For
  // the operator the blanks and the bytes enclosing the marker are removed, while the words
  // between them remain.
  Event leave = parse(R"({"post_type":"notice","notice_type":"group_decrease","group_id":20002,)"
                      R"("member_uid":"u_abcDEF123","operator_uid":" u_op)" + marker + R"( "})");
  ASSERT_EQ(leave.UserID, "u_abcDEF123");
  EXPECT_THAT(NormalizeNumbers(leave), IsEmpty());
  EXPECT_EQ(leave.UserID, "u_abcDEF123");
  EXPECT_EQ(leave.OperatorID, "u_opmention:35555");

  // In the body too; a uid of digits is a number and read as one.
  Event body = parse(R"({"post_type":"notice","notice_type":"group_increase","group_id":20002,)"
                     R"("body":{"target_uid":"u_x","operator_uid":"007"}})");
  EXPECT_THAT(NormalizeNumbers(body), IsEmpty());
  EXPECT_EQ(body.UserID, "u_x");
  EXPECT_EQ(body.OperatorID, "7");
  // A uid made of digits gets no exemption: "0" is judged as a number, is not a valid one and is
  // reported.
  Event zero = parse(R"({"post_type":"notice","group_id":20002,"member_uid":"0"})");
  EXPECT_THAT(NormalizeNumbers(zero), ElementsAre("user_id"));

  // Only the uid keys: the same text under user_id, or under operator_uid
  // for the member, is refused.
  Event named = parse(R"({"post_type":"notice","group_id":20002,"user_id":"u_abc","operator_uid":"u_abc"})");
  EXPECT_THAT(NormalizeNumbers(named), ElementsAre("sender.user_id", "user_id"));
  EXPECT_EQ(named.OperatorID, "u_abc");
}

// Roles match as whole words after trimming and without regard to case, and the numbers 1 and 2
// count as manager roles too. "owner2" shows that a matching beginning is not enough.
TEST(IsManagerRoleTest, Table) {
  for (const char* yes : {" Owner", "admin", "ADMINISTRATOR", "1", "2 "}) EXPECT_TRUE(IsManagerRole(yes)) << yes;
  for (const char* no : {"member", "3", "", "owner2"}) EXPECT_FALSE(IsManagerRole(no)) << no;
}

// Random payloads built from the keys the parser looks for, then mutated
// byte by byte: the parser must never crash, must accept every well-formed
// object, and what it returns must be valid UTF-8.
namespace property {

// A small xorshift generator that also writes JSON. The same seed gives the same sequence, so
// changing the order or number of draws changes all later payloads of a run.
class Gen {
 public:
  // The seed must not be 0: shifting and xoring zero gives zero again, and each later draw would
  // be 0.
  explicit Gen(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // n must be greater than 0, since it is the divisor. The slight bias of the remainder does not
  // matter for picking test data.
  size_t below(size_t n) { return next() % n; }

  std::string value(int depth) {
    // Past depth 2 only the first six cases can be drawn, which leaves out objects and arrays and
    // so ends the recursion. From object(0) the depth grows by one at each nested container, and
    // value(3) can yield only scalars. Strings hold three of the cases, so they come up most
    // often.
    switch (below(depth > 2 ? 6 : 8)) {
      case 0: return "null";
      case 1: return below(2) ? "true" : "false";
      case 2: {
        // Each entry is a valid JSON number, as the property test requires acceptance. The awkward
        // ones sit at or beyond the limits of 64-bit integers and of double.
        static const char* nums[] = {"0", "-5", "10001", "1.5e3", "12.9", "-0.5", "18446744073709551615",
                                     "18446744073709551616", "123456789012345678901234567890", "1e400", "7"};
        return nums[below(std::size(nums))];
      }
      case 3:
      case 4:
      case 5: return str();
      case 6: return object(depth + 1);
      default: {
        std::string out = "[";
        // Half of the elements are forced to be objects, so that arrays often look like lists of
        // segments.
        for (size_t i = 0, n = below(4); i < n; ++i)
          out += (i ? "," : "") + (below(2) ? object(depth + 1) : value(depth + 1));
        return out + "]";
      }
    }
  }
  // Strings mix words the parser looks for with blanks, JSON escapes and raw bad bytes. The
  // doubled backslashes put the escape itself into the JSON, and both halves of the surrogate pair
  // form one piece so that neither can appear alone.
  std::string str() {
    static const char* pieces[] = {" ",    "a",     "Group", "group_",       "message", "notice",
                                   "at",   "text",  "all",   "\xE3\x80\x80", "\\n",     "\\u00e9",
                                   "\\\"", "10002", "\xff",  "\xc3",         "漢字",    "\\ud83d\\ude00"};
    std::string out = "\"";
    for (size_t i = 0, n = below(5); i < n; ++i) out += pieces[below(std::size(pieces))];
    return out + "\"";
  }
  // Keys are drawn independently, so one object may hold the same key twice. That is still
  // accepted input, where the last one wins.
  std::string object(int depth) {
    static const char* keys[] = {"post_type", "event", "data", "message_type", "self_id", "group_id", "group", "body",
                                 "msg", "sender", "user_id", "target", "operator", "notice_type", "type", "sub_type",
                                 "request_key", "request_extra", "extra", "message", "segments", "text", "qq", "seq",
                                 "msg_seq", "random", "duration", "id", "uin", "role", "comment", "zzz"};
    std::string out = "{";
    for (size_t i = 0, n = below(7); i < n; ++i) {
      out += i ? "," : "";
      out += "\"" + std::string(keys[below(std::size(keys))]) + "\":" + value(depth);
    }
    return out + "}";
  }

 private:
  uint32_t state_;
};

// Segments must also have a non-empty type, since the parser drops those without one. Checking the
// text of Raw shows that bad bytes were replaced before the payload was kept, not just in the
// extracted fields.
bool allValid(const Event& ev) {
  for (const std::string* s : {&ev.PostType, &ev.SelfID, &ev.GroupID, &ev.MessageID, &ev.AltMessage,
                               &ev.Sender.UserID, &ev.Sender.Nickname, &ev.Sender.Card, &ev.Sender.Role,
                               &ev.NoticeType, &ev.SubType, &ev.RequestID, &ev.RequestType, &ev.Comment,
                               &ev.UserID, &ev.OperatorID}) {
    if (!base::IsValidUTF8(*s)) return false;
  }
  for (const Segment& seg : ev.Message) {
    if (!base::IsValidUTF8(seg.Type) || seg.Type.empty()) return false;
  }
  return base::IsValidUTF8(ev.Raw.text());
}

TEST(ParseEventPropertyTest, RandomAndMutatedPayloads) {
  Gen gen(20261214);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = gen.object(0);
    auto ev = ParseEvent(text);
    // Generated objects are well-formed apart from bad bytes inside strings, and those are
    // replaced, so a refusal here is a parser failure. The fatal check also guards the
    // dereferences that follow.
    ASSERT_TRUE(ev.has_value()) << text << ": " << ev.error().message();
    ASSERT_TRUE(allValid(*ev)) << text;
    // The derived views work on whatever came out.
    (void)ev->Text();
    (void)ev->Mentions();
    (void)ev->HasReply();
    (void)ev->RequestExtra.json();
    EXPECT_TRUE(ev->Raw.json().is_object() || ev->Raw.json().is_null()) << text;

    std::string mutated = text;
    // One to four edits are made. The loop stops once the text is empty, because below(0) would
    // divide by zero.
    for (size_t m = 0, n = 1 + gen.below(4); m < n && !mutated.empty(); ++m) {
      switch (gen.below(4)) {
        case 0: mutated[gen.below(mutated.size())] = static_cast<char>(gen.next()); break;
        case 1: mutated.erase(gen.below(mutated.size()), 1 + gen.below(3)); break;
        // The literal has nine characters, so index 9 picks its terminating zero and a NUL byte is
        // inserted now and then.
        case 2: mutated.insert(gen.below(mutated.size()), 1, "{}[]\",:\\\xff"[gen.below(10)]); break;
        // The new length is always below the old one, so this truncates and may leave nothing.
        default: mutated.resize(gen.below(mutated.size())); break;
      }
    }
    auto mev = ParseEvent(mutated);
    // A damaged payload may be refused or accepted; only an accepted one has to meet the same
    // conditions. The count makes sure that at least some mutations got through, since otherwise
    // these checks would have run on nothing.
    if (mev) {
      ++accepted;
      ASSERT_TRUE(allValid(*mev)) << mutated;
      (void)mev->Text();
      (void)mev->Mentions();
      (void)mev->Raw.json();
    }
  }
  EXPECT_GT(accepted, 0);
}

// Everything an event carries, as one comparable text.
std::string describe(const Event& ev) {
  // Two events are compared through this text, so a field left out here could differ without the
  // frame test noticing. An absent extra is written as "-", which keeps it apart from a null one.
  std::string out;
  for (const std::string* s : {&ev.PostType, &ev.SelfID, &ev.GroupID, &ev.MessageID, &ev.AltMessage,
                               &ev.Sender.UserID, &ev.Sender.Nickname, &ev.Sender.Card, &ev.Sender.Role,
                               &ev.NoticeType, &ev.SubType, &ev.RequestID, &ev.RequestType, &ev.Comment,
                               &ev.UserID, &ev.OperatorID}) {
    out += *s + "|";
  }
  out += std::to_string(ev.MsgSeq) + "|" + std::to_string(ev.MsgRandom) + "|" + std::to_string(ev.DurationSec);
  for (const Segment& seg : ev.Message) out += "|" + seg.Type + "=" + seg.Data.json().dump();
  out += "|" + std::string(ev.Raw.text()) + "|" + (ev.RequestExtra.present() ? ev.RequestExtra.json().dump() : "-");
  return out;
}

// The one-pass reading of a whole event frame must give what the frame
// decoder and ParseEvent give, and refuse every frame it cannot read alike.
TEST(ParseEventFramePropertyTest, MatchesTheGeneralPath) {
  // The reference path: decode the frame, then parse its data. Data that is no object is read as
  // "{}" with an empty post type, and data that fails to parse also ends as an empty event. Only a
  // frame that does not decode or is not of type event gives no result.
  auto general = [](const std::string& frame, std::string* post_type) -> std::optional<std::string> {
    FrameDecoder decoder;
    IncomingFrame f;
    if (!decoder.Decode(frame, false, f) || f.type != "event") return std::nullopt;
    auto ev = ParseEvent(f.data_is_object ? f.data : "{}");
    *post_type = f.data_is_object ? f.data_post_type : "";
    return ev ? describe(*ev) : describe(*ParseEvent("{}"));
  };
  // The event is turned into text while the padded buffer still exists, and the data view is not
  // passed on, since it would outlive that buffer.
  auto onePass = [](const std::string& frame, std::string* post_type) -> std::optional<std::string> {
    std::string padded = frame + std::string(kJsonPadding, ' ');
    std::string_view data;
    auto ev = ParseEventFrame(std::string_view(padded.data(), frame.size()), padded.size(), &data, post_type);
    if (!ev) return std::nullopt;
    return describe(*ev);
  };
  Gen gen(20261215);
  int one_pass = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string frame;
    // The four shapes take turns: compact, with blanks between the tokens, with type after data,
    // and with another key after data. The third is one the single pass leaves to the general
    // path.
    switch (i % 4) {
      case 0: frame = R"({"type":"event","data":)" + gen.object(0) + "}"; break;
      case 1: frame = R"( { "type" : "event" , "data" : )" + gen.object(0) + " } "; break;
      case 2: frame = R"({"data":)" + gen.object(0) + R"(,"type":"event"})"; break;
      default: frame = R"({"type":"event","data":)" + gen.object(0) + R"(,"id":"1"})"; break;
    }
    // About a third of the frames get one byte overwritten. This literal has eleven characters, so
    // unlike the insertion above it never yields the terminating zero.
    if (gen.below(3) == 0 && !frame.empty()) frame[gen.below(frame.size())] = "{}[]\",:\\\xff x"[gen.below(11)];
    std::string want_type = "-", got_type = "-";
    auto want = general(frame, &want_type);
    auto got = onePass(frame, &got_type);
    // Giving up is allowed, as the general path can still handle the frame. The rule is one-sided:
    // whatever the single pass accepts, the general path must accept with the same fields and the
    // same post type.
    if (!got) continue;
    ++one_pass;
    ASSERT_TRUE(want.has_value()) << frame;
    EXPECT_EQ(*got, *want) << frame;
    EXPECT_EQ(got_type, want_type) << frame;
  }
  // Without this lower limit the test would pass even if the single pass refused each frame and
  // nothing was compared.
  EXPECT_GT(one_pass, 500);
}

TEST(ParseEventFrameTest, ShapesTakenAndLeft) {
  struct Case {
    std::string frame;
    // False means that the frame is left alone, which does not make it invalid: type after data,
    // or bad UTF-8 inside a string, can still be read by the general path. The frame type must
    // match exactly, so " event" with a blank is left as well.
    bool one_pass;
  } cases[] = {
      {R"({"type":"event","data":{"post_type":"message","message_type":"group","group_id":7}})", true},
      {R"({"type":"event","data":{"data":{"post_type":"notice","group_id":7}}})", true},  // wrapped
      {R"({"type":"event","data":{}})", true},
      {R"({"data":{"post_type":"message"},"type":"event"})", false},  // type after data
      {R"({"type":"event"})", false},
      {R"({"type":"event","data":[1]})", false},
      {R"({"type":"event","data":{"a":}})", false},
      {R"({"type":"event","data":{}} x)", false},
      {R"({"type":" event","data":{}})", false},
      {R"({"type":"action_result","data":{}})", false},
      {"{\"type\":\"event\",\"data\":{\"nickname\":\"\xff\"}}", false},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    std::string padded = c.frame + std::string(kJsonPadding, ' ');
    std::string_view data;
    std::string post_type;
    auto ev = ParseEventFrame(std::string_view(padded.data(), c.frame.size()), padded.size(), &data, &post_type);
    EXPECT_EQ(ev.has_value(), c.one_pass) << c.frame;
  }
  // The blank before the last brace checks where the data view ends: it must cover the event
  // object and nothing after it.
  std::string frame = R"({"type":"event","data":{"post_type":" Message ","message_type":"group","group_id":7} })";
  std::string padded = frame + std::string(kJsonPadding, ' ');
  std::string_view data;
  std::string post_type;
  auto ev = ParseEventFrame(std::string_view(padded.data(), frame.size()), padded.size(), &data, &post_type);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->PostType, "group_message");
  EXPECT_EQ(ev->GroupID, "7");
  // The reported post type is the sent text, trimmed but with its capitals, whereas PostType in
  // the event is the derived "group_message".
  EXPECT_EQ(post_type, "Message");
  EXPECT_EQ(data, R"({"post_type":" Message ","message_type":"group","group_id":7})");
  // Too little padding: left to the general path, which copies.
  EXPECT_FALSE(ParseEventFrame(std::string_view(padded.data(), frame.size()), frame.size(), &data, &post_type));
}

}  // namespace property

}  // namespace
}  // namespace sdk
