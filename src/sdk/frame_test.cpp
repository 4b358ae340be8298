/*
 * Checks the decoder and the encoders against literal frame texts. The decoding tests use tables
 * of inputs with expected members, run through one shared decoder so that state left by an earlier
 * frame would show up in a later one. Separate tests cover refused input, repaired UTF-8 and
 * reading in the caller's buffer. The encoding tests compare whole strings, which pins key order
 * and escaping as well as content.
 */
#include "sdk/frame.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace sdk {
namespace {

// Decoding unpadded makes the decoder copy the text, so callers can pass a temporary string. A
// view in the returned frame's data may point into that copy and should be read before dec decodes
// again.
IncomingFrame decode(FrameDecoder& dec, const std::string& text, bool* ok = nullptr) {
  IncomingFrame f;
  auto st = dec.Decode(text, /*padded=*/false, f);
  if (ok != nullptr) *ok = st.has_value();
  return f;
}

TEST(FrameDecoderTest, ReadsMembersByTheScalarRule) {
  struct Case {
    std::string text;
    std::string type, id, error, message;
    bool ok;
  };
  // Numbers must keep their spelling: 1.5e3 does not become 1500, and the 30-digit id survives
  // although no 64-bit integer can hold it. A wrong kind, such as an object for "id", gives empty
  // text and not a failure.
  const Case cases[] = {
      {R"({"type":"auth_ok"})", "auth_ok", "", "", "", false},
      {R"({"type":"  action_result ","id":7,"ok":true})", "action_result", "7", "", "", true},
      {R"({"type":"action_result","id":"12","ok":"true","error":" boom "})", "action_result", "12", "boom", "", false},
      {R"({"type":"action_result","id":1.5e3 ,"ok":1})", "action_result", "1.5e3", "", "", false},
      {R"({"type":"action_result","id":123456789012345678901234567890})", "action_result",
       "123456789012345678901234567890", "", "", false},
      {R"({"type":"auth_failed","message":"bad token"})", "auth_failed", "", "", "bad token", false},
      {R"({"type":5,"id":{"a":1},"error":[1],"message":null,"ok":false})", "5", "", "", "", false},
      {R"({"type":true,"id":null})", "", "", "", "", false},
      {R"({"id":"9"})", "", "9", "", "", false},
      // Last duplicate wins.
      {R"({"type":"ping","type":"pong","ok":true,"ok":false})", "pong", "", "", "", false},
      {"{\"type\":\"\\u0070ing\"}", "ping", "", "", "", false},
  };
  FrameDecoder dec;
  for (const auto& c : cases) {
    bool ok = false;
    auto f = decode(dec, c.text, &ok);
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(f.type, c.type) << c.text;
    EXPECT_EQ(f.id, c.id) << c.text;
    EXPECT_EQ(f.error, c.error) << c.text;
    EXPECT_EQ(f.message, c.message) << c.text;
    EXPECT_EQ(f.ok, c.ok) << c.text;
  }
}

TEST(FrameDecoderTest, DataIsCutOutAsRawText) {
  struct Case {
    std::string text;
    bool has_data, is_object;
    std::string data, post_type;
  };
  // The first case shows the two readings side by side: the raw data keeps " Notice " with its
  // spaces, while post_type is trimmed to "Notice". The long number is 2 to the power 64, one more
  // than uint64 can hold, so it passes only as text.
  const Case cases[] = {
      {R"({"type":"event","data":{"post_type":" Notice ","x":[1,{"y":2}]}})", true, true,
       R"({"post_type":" Notice ","x":[1,{"y":2}]})", "Notice"},
      {R"({"data": {"a":1} ,"type":"event"})", true, true, R"({"a":1})", ""},
      {R"({"type":"event","data":{"post_type":10001}})", true, true, R"({"post_type":10001})", "10001"},
      {R"({"type":"action_result","data":[1,2,3]})", true, false, "[1,2,3]", ""},
      {R"({"type":"action_result","data":"text"})", true, false, R"("text")", ""},
      {R"({"type":"action_result","data":18446744073709551616})", true, false, "18446744073709551616", ""},
      {R"({"type":"action_result","data":false})", true, false, "false", ""},
      {R"({"type":"action_result","data":null})", false, false, "", ""},
      {R"({"type":"action_result"})", false, false, "", ""},
  };
  FrameDecoder dec;
  for (const auto& c : cases) {
    bool ok = false;
    auto f = decode(dec, c.text, &ok);
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(f.has_data, c.has_data) << c.text;
    EXPECT_EQ(f.data_is_object, c.is_object) << c.text;
    EXPECT_EQ(std::string(f.data), c.data) << c.text;
    EXPECT_EQ(f.data_post_type, c.post_type) << c.text;
    if (f.has_data) {
      EXPECT_GE(f.data_readable, f.data.size() + kFramePadding) << c.text;
    }
  }
}

TEST(FrameDecoderTest, RefusesWhatIsNotOneJSONObject) {
  // The ids -abc and 01 begin like numbers, so it takes the full grammar check to refuse them.
  // Other entries cover a root that is not an object, text after the closing brace, an unquoted
  // key and a lone surrogate escape.
  const std::string bad[] = {
      "",
      "   ",
      "not json",
      "[1,2]",
      "\"text\"",
      "42",
      "{",
      R"({"type":"ping")",
      R"({"type":"ping"} trailing)",
      R"({"type":"ping"}{"type":"pong"})",
      R"({"type":"ping","id":-abc})",
      R"({"type":"ping","id":01})",
      R"({"type":"ping","data":{"a":}})",
      R"({type:"ping"})",
      R"({"type":"\ud800"})",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  FrameDecoder dec;
  for (const auto& text : bad) {
    IncomingFrame f;
    // A leftover value shows that failure empties the frame even when the text is refused before
    // any member is read.
    f.type = "stale";
    auto st = dec.Decode(text, false, f);
    EXPECT_FALSE(st.has_value()) << text;
    EXPECT_EQ(f.type, "") << text;
  }
  // The decoder is still usable after failures.
  EXPECT_EQ(decode(dec, R"({"type":"pong"})").type, "pong");
}

TEST(FrameDecoderTest, InvalidUTF8IsReplacedNotRefused) {
  FrameDecoder dec;
  bool ok = false;
  // The bytes ff and fe can never occur in UTF-8, and each becomes its own U+FFFD, written EF BF
  // BD below. The c3 opens a two-byte sequence that the quote cuts short, giving one more
  // replacement inside the raw data.
  auto f = decode(dec, "{\"type\":\"auth_failed\",\"message\":\"bad\xff\xfe token\",\"data\":{\"t\":\"\xc3\"}}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.type, "auth_failed");
  EXPECT_EQ(f.message, "bad\xEF\xBF\xBD\xEF\xBF\xBD token");
  EXPECT_EQ(std::string(f.data), "{\"t\":\"\xEF\xBF\xBD\"}");
}

TEST(FrameDecoderTest, ReadsInPlaceWhenPadded) {
  std::string buf = R"({"type":"event","data":{"self_id":1}})";
  // The length is taken before the padding is added, so the view covers the JSON alone while the
  // 64 extra bytes stay readable behind it.
  size_t n = buf.size();
  buf.append(kFramePadding, ' ');
  FrameDecoder dec;
  IncomingFrame f;
  ASSERT_TRUE(dec.Decode(std::string_view(buf.data(), n), true, f).has_value());
  EXPECT_EQ(f.type, "event");
  // Points into the caller's buffer: nothing copied.
  EXPECT_GE(f.data.data(), buf.data());
  EXPECT_LT(f.data.data(), buf.data() + n);
}

TEST(FrameEncodeTest, AuthFrameIsCompactWithKeysInByteOrder) {
  // The fields are given as token, name, version, author, unlike the sorted output. The quote in
  // the token checks escaping, and the non-ASCII name must come through unescaped.
  auto text = EncodeAuthFrame({"tok\"en", "Quorlin群管", "1.01", "Hobrenvale"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"author":"Hobrenvale","name":"Quorlin群管","permissions":{"bot_offline":true,"friend_event":true,)"
            R"("friend_message":true,"group_event":true,"group_message":true},"token":"tok\"en","type":"auth",)"
            R"("version":"1.01"})");
}

TEST(FrameEncodeTest, ActionAndTypeFrames) {
  nlohmann::json params = {{"message", "a<b"}, {"group_id", 10001u}, {"auto_escape", false}};
  auto p = base::WriteJSON(params);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(EncodeActionFrame("17", "send_group_msg", *p),
            R"({"action":"send_group_msg","id":"17","params":{"auto_escape":false,"group_id":10001,)"
            R"("message":"a\u003cb"},"type":"action"})");
  EXPECT_EQ(EncodeTypeFrame("ping"), R"({"type":"ping"})");
  EXPECT_EQ(EncodeTypeFrame("pong"), R"({"type":"pong"})");
}

}  // namespace
}  // namespace sdk
