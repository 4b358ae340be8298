/*
 * Feeds the list parsers hand-made answers and compares the records field by field. The cases
 * cover both shapes of an answer, the preference between alternative keys, the reading of odd
 * numbers and the dropping of elements without an id. For members, the text reader is also held
 * against the tree reader: whatever it returns must equal what decoding the same text and calling
 * ParseMembers gives. The tables there write values as JSON text, because the spelling of a number
 * decides how it is read.
 */
#include "sdk/lists.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sdk {
namespace {

using json = nlohmann::json;

// The same list is given bare and under its key, and both must yield one bot: the second element
// has a nickname but no id.
TEST(ParseBots, ListAndWrappedShapes) {
  json list = json::array({json{{"bot_id", 10001}, {"nickname", "A"}}, json{{"nickname", "only"}}});
  for (const json& data : {list, json{{"bots", list}}}) {
    auto bots = ParseBots(data);
    ASSERT_EQ(bots.size(), 1u) << data.dump();
    Bot want;
    want.SelfID = "10001";
    want.Nickname = "A";
    EXPECT_EQ(bots[0], want);
  }
  // None of these holds a list where ParseBots looks. The last has a good list, but under the key
  // of another parser.
  for (const json& data : {json::object(), json{{"bots", "x"}}, json("bots"), json(5), json(nullptr),
                           json{{"members", list}}}) {
    EXPECT_TRUE(ParseBots(data).empty()) << data.dump();
  }
}

// One element gathers the rules of text fields: " 10001 " is trimmed and beats bot_id, an object
// or a boolean reads as empty, 3.9 is cut to 3, and Nickname is not the key nickname. The text
// element is dropped, and the empty self_id of the last one falls back to 10003.
TEST(ParseBots, FieldsReadAsText) {
  auto bots = ParseBots(json::array({json{{"self_id", " 10001 "},
                                          {"bot_id", 99},
                                          {"friend_count", 12},
                                          {"level", json{{"v", 1}}},
                                          {"status", "1"},
                                          {"received", 3.9},
                                          {"extra_info", true},
                                          {"Nickname", "case matters"}},
                                     "not an object", json{{"self_id", ""}, {"bot_id", 10003}}}));
  ASSERT_EQ(bots.size(), 2u);
  EXPECT_EQ(bots[0].SelfID, "10001");
  EXPECT_EQ(bots[0].FriendCount, "12");
  EXPECT_EQ(bots[0].Level, "");
  EXPECT_EQ(bots[0].Status, "1");
  EXPECT_EQ(bots[0].Received, "3");
  EXPECT_EQ(bots[0].ExtraInfo, "");
  EXPECT_EQ(bots[0].Nickname, "");
  EXPECT_EQ(bots[1].SelfID, "10003");

  // The assignment converts through to_json. The 14 keys include those whose fields are empty,
  // such as device_profile_id.
  json j = bots[0];
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["self_id"], "10001");
  EXPECT_EQ(j["friend_count"], "12");
  EXPECT_TRUE(j.contains("device_profile_id"));
}

TEST(ParseMembers, KeysAndTimes) {
  auto members = ParseMembers(json{{"members", json::array({
                                                   json{{"user_id", 10002},
                                                        {"role", "OWNER"},
                                                        {"join_time", 999},
                                                        {"name", "N"},
                                                        {"card", " C "},
                                                        {"title", "T"},
                                                        {"level", 3}},
                                                   json{{"uin", "10003"}, {"id", 1}, {"last_speak_time", 0}},
                                                   json{{"id", 10004}, {"last_speak_time", "abc"}},
                                                   json{{"id", 10005}, {"last_speak_time", -5}},
                                                   json{{"id", 10006}, {"last_speak_time", 1700000000123}},
                                                   json{{"nickname", "no id"}},
                                               })}});
  // Six elements go in and five come out, as the last has only a nickname.
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].UIN, "10002");
  EXPECT_EQ(members[0].Role, "owner");
  EXPECT_EQ(members[0].JoinTime, 999);
  EXPECT_EQ(members[0].Nickname, "N");
  EXPECT_EQ(members[0].Card, "C");
  EXPECT_EQ(members[0].Level, "3");
  EXPECT_EQ(members[0].Title, "T");
  EXPECT_EQ(members[0].LastSpeakTime, 0);
  EXPECT_EQ(members[1].UIN, "10003");
  // Elements 1 to 3 carry the times 0, "abc" and -5: zero, no number and negative all read as 0.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(members[i].LastSpeakTime, 0) << i;
  // Milliseconds are kept as given, not converted to seconds.
  EXPECT_EQ(members[4].LastSpeakTime, 1700000000123);
}

// A member's number is read as every number is: canonical, or refused (the
// entry then names nobody); the text as listed stays beside it when it is
// not the canonical form. Both readers agree.
TEST(ParseMembers, NumberForms) {
  // An empty given means that the listed text was already canonical; an empty uin means that the
  // number was refused.
  struct Case {
    const char* id;  // JSON text of the uin value
    const char* uin;
    const char* given;
  };
  // Leading zeros are removed, so "020035" is accepted, and outer blanks are trimmed without
  // counting as another form. Zero, a sign, full-width digits and 40 digits are refused, whether
  // the value is quoted or not where both are listed. Each refused entry still yields a member.
  const Case cases[] = {
      {"20070", "20070", ""},
      {R"("020035")", "20035", "020035"},
      {R"(" 20061 ")", "20061", ""},
      {"0", "", "0"},
      {R"("0")", "", "0"},
      {R"("+20071")", "", "+20071"},
      {"-20076", "", "-20076"},
      {R"("-20076")", "", "-20076"},
      {R"("２００７４")", "", "２００７４"},
      {R"("1234567890123456789012345678901234567890")", "", "1234567890123456789012345678901234567890"},
      {"20078.0", "", "20078.0"},
      {R"("20083\uf000mention:35555\uf001")", "", "20083\xEF\x80\x80mention:35555\xEF\x80\x81"},
  };
  for (const Case& c : cases) {
    // The value is pasted in unparsed, so that 20078.0 reaches the decoder with its fraction.
    const std::string text = std::string(R"([{"uin":)") + c.id + R"(,"card":"c"}])";
    auto decoded = ParseMembers(json::parse(text));
    ASSERT_EQ(decoded.size(), 1u) << text;
    EXPECT_EQ(decoded[0].UIN, c.uin) << text;
    EXPECT_EQ(decoded[0].GivenUIN, c.given) << text;
    EXPECT_EQ(decoded[0].ListedUIN(), *c.given != '\0' ? c.given : c.uin) << text;
    EXPECT_EQ(decoded[0].Card, "c") << text;
    // The text reader may decline, as it does for 20078.0, so it is compared only when it gives a
    // result.
    if (auto fast = ParseMembersText(text)) EXPECT_EQ(*fast, decoded) << text;
  }
}

// The text reader must give what decoding and ParseMembers give, or decline.
TEST(ParseMembersText, SameAsTheDecodedTree) {
  struct Case {
    const char* text;
    bool read;  // read without decoding
  };
  // The first case repeats the data of KeysAndTimes and adds elements that are no objects. Valid
  // JSON without a member list, such as null or "members", still counts as read and gives an empty
  // list. The long numbers test the limits: 18446744073709551615 is the largest that fits in 64
  // bits, and as a time it is clamped to the signed maximum. Fractions, exponents and longer
  // numbers make the reader decline.
  const Case cases[] = {
      {R"([{"user_id":10002,"role":"OWNER","join_time":999,"name":"N","card":" C ","title":"T","level":3},
          {"uin":"10003","id":1,"last_speak_time":0},{"id":10004,"last_speak_time":"abc"},
          {"id":10005,"last_speak_time":-5},{"id":10006,"last_speak_time":1700000000123},
          {"nickname":"no id"},7,null,"x",[1]])",
       true},
      {R"({"members":[{"uin":"","user_id":" ","id":"42","nickname":"","name":"Fallback"}]})", true},
      // Repeated keys: the last one counts, in the list key and in a member.
      {R"({"members":[{"id":1}],"members":[{"id":2,"role":"admin","role":"Member"}]})", true},
      {R"({"members":{"id":1}})", true},
      {R"({"list":[{"id":1}]})", true},
      {R"("members")", true},
      {R"(null)", true},
      {R"([{"id":18446744073709551615,"join_time":"0018446744073709551615","last_speak_time":9223372036854775808},
          {"id":-3,"card":"\u00a0 名片 \u3000","title":"\ud83d\ude00","level":true,"role":{"a":1}}])",
       true},
      {R"([{"id":"1","nickname":"a\u0000b"}])", true},
      // Numbers read differently once decoded: left to the tree.
      {R"([{"id":1.0}])", false},
      {R"([{"id":1,"level":2.9}])", false},
      {R"([{"id":1,"join_time":1e3}])", false},
      {R"([{"id":123456789012345678901234567890}])", false},
      {R"([{"id":1,"level":-0.0}])", false},
  };
  for (const auto& c : cases) {
    auto got = ParseMembersText(c.text);
    // Checked in both directions: a reader that declined too often would still give right results
    // through decoding, but would lose its purpose.
    ASSERT_EQ(got.has_value(), c.read) << c.text;
    if (got) {
      EXPECT_EQ(*got, ParseMembers(json::parse(c.text))) << c.text;
    }
  }
  // Not JSON at all.
  for (const char* bad : {"", "[", R"([{"id":1,"x":tru}])", "[1] 2"}) EXPECT_FALSE(ParseMembersText(bad)) << bad;
}

TEST(ParseGroups, MemberCount) {
  struct Case {
    // Held as a JSON value because a count may be a number, a text or null, and each is read in
    // its own way.
    json count;
    int64_t want;
  };
  // Both spellings of 99999999999999999999 are needed: as text the digits are clamped one by one,
  // while json::parse turns the bare number into a double that takes another branch. 3.5 and "3.5"
  // likewise reach 0 on different paths.
  std::vector<Case> cases = {
      {35, 35},
      {"35", 35},
      {" -4 ", -4},
      {"+7", 7},
      {"3.5", 0},
      {3.5, 0},
      {35.0, 0},  // a decoded fraction was not written as a whole number
      {"abc", 0},
      {json(nullptr), 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {json::parse("99999999999999999999"), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    // Uses the second-choice keys id and name; the element further down has both pairs and must
    // prefer group_id and group_name.
    auto groups = ParseGroups(json::array({json{{"id", 10001}, {"name", "G"}, {"member_count", c.count}}}));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].MemberCount, c.want) << c.count.dump();
  }
  auto groups = ParseGroups(json{{"groups", json::array({json{{"group_id", "20001"},
                                                              {"id", 1},
                                                              {"group_name", "A"},
                                                              {"name", "B"}},
                                                         json{{"name", "no id"}}})}});
  ASSERT_EQ(groups.size(), 1u);
  // The missing member_count gives 0, and the element with only a name is dropped.
  EXPECT_EQ(groups[0], (Group{"20001", "A", 0}));
  json j = groups[0];
  // The id is written as text but the count as a number, unlike the counts of a bot.
  EXPECT_EQ(j, (json{{"group_id", "20001"}, {"group_name", "A"}, {"member_count", 0}}));
}

TEST(ParseGroupNotifications, KeysAndFallbacks) {
  // Of the six elements, three lack one of the required values in every place it may stand and are
  // dropped. The other three take these values from the element, from request_key or from a mix of
  // both.
  json data = {{"notifications",
                json::array({
                    // ids in request_key, type at the top, subject from presentation.master
                    json{{"request_key", {{"request_id", 300}, {"group_id", 20001}, {"extra", 77}}},
                         {"request_type", 1},
                         {"presentation",
                          {{"master", {{"id", 10009}, {"nickname", "M"}}}, {"nav_title", "申请加群"}}},
                         {"status", 2},
                         {"comment", " hi "},
                         {"group_name", "G"}},
                    json{{"request_id", "301"},
                         {"group_id", "20002"},
                         {"type", 2},
                         {"request_type", 9},
                         {"subject_id", 10010},
                         {"user_id", 1},
                         {"subject_name", "S"},
                         {"request_extra", "x"},
                         {"request_key", {{"extra", "ignored"}}},
                         {"presentation", {{"navTitle", "A"}, {"title", "B"}}}},
                    json{{"request_id", 302}, {"type", 1}},                        // no group
                    json{{"group_id", 20003}, {"type", 1}},                        // no request id
                    json{{"request_id", 303}, {"group_id", 20003}},                // no type
                    json{{"request_key", {{"request_id", 304}, {"group_id", 20004}, {"type", 3}}},
                         {"presentation", {{"master", {{"uin", 10011}, {"user_id", 1}, {"name", "U"}}},
                                           {"title", "T"}}}},
                })}};
  auto n = ParseGroupNotifications(data);
  ASSERT_EQ(n.size(), 3u);
  // The values follow the order of the struct's fields: request id, type, extra, status, title,
  // group id, group name, subject id, subject name, comment. The ids 300 and 20001 and the extra
  // 77 come from request_key, 10009 and M from presentation.master.
  GroupNotification want0{"300", "1", "77", "2", "申请加群", "20001", "G", "10009", "M", "hi"};
  EXPECT_EQ(n[0], want0);
  // Here the element's own values win: type 2 over request_type 9, subject_id over user_id, "x"
  // over the nested extra. navTitle is preferred to title, and the absent status, group name and
  // comment stay empty.
  GroupNotification want1{"301", "2", "x", "", "A", "20002", "", "10010", "S", ""};
  EXPECT_EQ(n[1], want1);
  // This one finds all three required values in request_key. In master, uin 10011 is preferred to
  // user_id 1.
  EXPECT_EQ(n[2].RequestID, "304");
  EXPECT_EQ(n[2].RequestType, "3");
  EXPECT_EQ(n[2].SubjectID, "10011");
  EXPECT_EQ(n[2].SubjectName, "U");
  EXPECT_EQ(n[2].Title, "T");

  EXPECT_TRUE(ParseGroupNotifications(json("x")).empty());
  // The bare list gives the same three records as the wrapped one.
  EXPECT_EQ(ParseGroupNotifications(data["notifications"]).size(), 3u);
}

}  // namespace
}  // namespace sdk
