/*
 * Feeds a table of notice kinds, request types and raw payloads to isDepartureNotice and compares
 * the verdict with the one expected.
 */
#include <string>

#include <gtest/gtest.h>

#include "plugin/services/departures.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

struct Case {
  const char* name;
  const char* kind;
  const char* request_type;
  // A null raw leaves ev.Raw as constructed, which is a different input from the empty object
  // "{}".
  const char* raw;  // nullptr: no payload
  bool departure;
};

// The hint fields of the payload count, whatever else it says; a word that
// only lower-casing or an escape spells still counts.
TEST(DepartureNotice, RecognisedFromKindRequestTypeAndPayloadHints) {
  // The false rows mark the limits. "leave" and "kick" inside raw_message do not count, a payload
  // cut off before its closing brace gives no hint although "leave" stands in it, and an admin
  // change stays false even with the reason "remove".
  const Case cases[] = {
      {"kind", "group_decrease leave", "", R"({"post_type":"notice"})", true},
      {"kind without payload", "member_kick", "", nullptr, true},
      {"request type", "group_notice", "Leave", R"({})", true},
      {"plain message", " normal", "", R"({"post_type":"message","sub_type":"normal","raw_message":"hello"})", false},
      {"word outside the hint keys", " normal", "",
       R"({"post_type":"message","sub_type":"normal","raw_message":"I will leave, kick me"})", false},
      {"hint in capitals", "notice", "", R"({"reason":"KICKED"})", true},
      {"hint under body", "notice", "", R"({"body":{"event":"Member_Out"}})", true},
      {"hint inside an object", "notice", "", R"({"reason":{"why":"exit"}})", true},
      {"escaped hint", "notice", "", R"({"action":"\u006bick"})", true},
      {"kelvin sign", "notice", "", "{\"type\":\"\xE2\x84\xAA" "ick\"}", true},
      {"capital I with dot", "notice", "", "{\"sub_type\":\"qu\xC4\xB0t\"}", true},
      {"chinese hint", "notice", "", R"({"event_type":"成员退群"})", true},
      {"mixed case hint", "notice", "", R"({"reason":"eXiT"})", true},
      {"hint closing the payload", "notice", "", R"({"a":1,"type":"踢"})", true},
      {"unparsable payload", "notice", "", R"({"reason":"leave")", false},
      {"admin change", "group_admin_remove unset", "", R"({"reason":"remove"})", false},
  };
  for (const Case& c : cases) {
    sdk::Event ev;
    // PostType is the same for all rows, so a verdict can differ only through kind, request type
    // and payload.
    ev.PostType = "group_notice";
    ev.RequestType = c.request_type;
    if (c.raw != nullptr) ev.Raw = sdk::SharedJson::FromText(c.raw);
    // EXPECT lets the remaining rows run after a mismatch; the name tells which row failed.
    EXPECT_EQ(isDepartureNotice(c.kind, ev), c.departure) << c.name;
  }
}

}  // namespace
}  // namespace plugin::services
