/*
 * Checks that marker characters are removed from plain strings, from parsed JSON values and from
 * what a client hands to its caller. The first tests call the strip functions directly, with a
 * table of fixed cases and then with mixes of the marker's own bytes. The JSON test also covers
 * the quick scan of raw text. The last test connects a client to a scripted service whose answers
 * carry escaped markers in their text fields, and looks at the results the client returns.
 */
#include "sdk/markers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "sdk/client.h"
#include "sdk/testing_client.h"
#include "sdk/testing_service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kOpen = "\xEF\x80\x80";   // U+F000
const std::string kClose = "\xEF\x80\x81";  // U+F001

// A plain byte search is enough: in valid UTF-8 these three bytes in a row can only be the
// character itself, never parts of two neighbours.
bool holdsMarker(const std::string& s) {
  return s.find(kOpen) != std::string::npos || s.find(kClose) != std::string::npos;
}

TEST(MentionMarkersTest, StripTable) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", "", false},
      {"普通的名字 abc", "普通的名字 abc", false},
      {"\xEF\x80\x82 U+F002 stays", "\xEF\x80\x82 U+F002 stays", false},
      {kOpen + "mention:10001" + kClose, "mention:10001", true},
      {"a" + kClose + kOpen + kOpen + "b", "ab", true},
      // Invalid bytes around a removed character: they become U+FFFD
      // instead of joining into a new marker.
      {"\xEF\x80" + kClose + "\x80mention:1" + kClose, fffd + fffd + fffd + "mention:1", true},
      {"\xEF" + kOpen + "\x80\x80", fffd + fffd + fffd, true},
      {std::string("a\xFF") + "b", "a" + fffd + "b", true},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(StripMentionMarkers(s), c.changed) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_EQ(WithoutMentionMarkers(c.in), c.out) << c.in;
  }
}

// Every string of up to six pieces from the bytes a marker is made of: what
// remains never holds a marker character and is valid UTF-8.
TEST(MentionMarkersTest, NoMarkerSurvivesAnyMixOfItsBytes) {
  // Single bytes and whole characters are mixed, so that taking out a character can bring a lone
  // lead byte next to lone continuation bytes, as in "\xEF", kOpen, "\x80", "\x80".
  const std::vector<std::string> pieces = {"\xEF", "\x80", "\x81", "m", kOpen, kClose};
  std::vector<std::string> level = {""};
  int checked = 0;
  for (int len = 1; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const std::string& prefix : level) {
      for (const std::string& p : pieces) next.push_back(prefix + p);
    }
    for (const std::string& in : next) {
      std::string s = in;
      StripMentionMarkers(s);
      ASSERT_FALSE(holdsMarker(s)) << base::HexEncode(in);
      ASSERT_TRUE(base::IsValidUTF8(s)) << base::HexEncode(in);
      ++checked;
    }
    // The strings just checked become the prefixes of the next length, so each round has six times
    // as many as the one before.
    level = std::move(next);
  }
  // Guards against loops that check too little: the six lengths give 6 + 36 + 216 + 1296 + 7776 +
  // 46656 = 55986 strings.
  EXPECT_GT(checked, 40000);
}

TEST(MentionMarkersTest, JSONValuesAndTheirText) {
  // The raw string keeps the backslashes, so it is the parser that turns the escapes into
  // characters, in the key as well as in the values.
  json v = json::parse(R"({"a":["\uf000mention:1\uf001",{"\uf000key":"x\uF001y"}],"n":5,"s":"plain"})");
  EXPECT_TRUE(StripMentionMarkers(v));
  EXPECT_EQ(v["a"][0], "mention:1");
  EXPECT_EQ(v["a"][1]["\xEF\x80\x80key"], "xy");  // keys are left as they are
  EXPECT_EQ(v["n"], 5);
  // A second pass finds nothing to change although the key still holds U+F000, since keys are not
  // visited.
  EXPECT_FALSE(StripMentionMarkers(v));

  EXPECT_TRUE(JSONMayHoldMentionMarker(R"({"a":"\uf000"})"));
  EXPECT_TRUE(JSONMayHoldMentionMarker(R"({"a":"\uF001"})"));
  EXPECT_TRUE(JSONMayHoldMentionMarker("{\"a\":\"" + kClose + "\"}"));
  // Near misses: 00e9 fails at its first digit, f002 at its last.
  EXPECT_FALSE(JSONMayHoldMentionMarker(R"({"a":"\u00e9 \uf002 text"})"));
}

// Every text of an answer, wherever the client reads it: a decoded value,
// both member-list readers and the framework's error text.
TEST(MentionMarkersTest, ClientAnswersCarryNone) {
  // Escaped, so the frames hold no marker bytes and the characters first appear when the JSON is
  // decoded.
  const std::string m = R"(\uf000mention:10001\uf001)";
  testing::FakeService svc([&](testing::FakeService::Peer& p, const std::string& msg) {
    json j = json::parse(msg);
    std::string type = j.value("type", "");
    if (type == "auth") return p.send(R"({"type":"auth_ok"})");
    if (type != "action") return;
    const std::string id = j["id"].get<std::string>();
    const std::string action = j["action"].get<std::string>();
    // dump() writes a number without quotes, so the comparison with "2" below matches a numeric
    // group_id; a missing one reads as 0.
    const std::string group = j["params"].value("group_id", json(0)).dump();
    std::string answer;
    if (action == "get_group_system_notifications") {
      answer = R"("ok":true,"data":[{"request_id":1,"group_id":2,"type":1,"subject_name":"a)" + m + R"(","comment":")" +
               m + R"(","status":")" + m + R"("}])";
    } else if (action == "get_group_member_list" && group == "2") {
      answer = R"("ok":true,"data":[{"user_id":")" + m + R"(","card":"c)" + m + R"(","nickname":")" + m + R"("}])";
    } else if (action == "get_group_member_list") {
      // A fraction sends the list through the decoded reader.
      answer = R"("ok":true,"data":[{"user_id":5,"card":")" + m + R"(","level":1.5}])";
    } else {
      answer = R"("ok":false,"error":"refused )" + m + R"(")";
    }
    p.send(R"({"type":"action_result","id":")" + id + R"(",)" + answer + "}");
  });
  auto client = testing::NewTestClient(svc);
  // Destroyed before client and svc, so the connection thread has ended before the objects it uses
  // go away.
  testing::Runner run(*client);
  ASSERT_TRUE(testing::WaitUntil([&] { return client->Connected(); }));

  auto requests = client->GroupNotifications(testing::Timeout(10s), "10000");
  ASSERT_TRUE(requests.has_value()) << requests.error().message();
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].SubjectName, "amention:10001");
  EXPECT_EQ((*requests)[0].Comment, "mention:10001");
  EXPECT_EQ((*requests)[0].Status, "mention:10001");

  auto fast = client->Members(testing::Timeout(10s), "10000", "2");
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  ASSERT_EQ(fast->size(), 1u);
  EXPECT_EQ((*fast)[0].UIN, "");  // no number: kept only as written
  EXPECT_EQ((*fast)[0].GivenUIN, "mention:10001");
  EXPECT_EQ((*fast)[0].Card, "cmention:10001");
  EXPECT_EQ((*fast)[0].Nickname, "mention:10001");

  auto decoded = client->Members(testing::Timeout(10s), "10000", "3");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].Card, "mention:10001");

  auto refused = client->SetGroupMuteAll(testing::Timeout(10s), "10000", "2", true);
  ASSERT_FALSE(refused.has_value());
  // The full text puts the action's name before the framework's words, while
  // ActionError::Message() holds those words alone; both must be free of markers.
  EXPECT_EQ(refused.error().message(), "SDK action set_group_mute_all 失败: refused mention:10001");
  ASSERT_NE(refused.error().As<ActionError>(), nullptr);
  EXPECT_EQ(refused.error().As<ActionError>()->Message(), "refused mention:10001");
}

}  // namespace
}  // namespace sdk
