// Property test of the frame decoder: whatever bytes arrive, decoding either
// fails cleanly or yields a frame whose data the event parser can take, and
// nothing throws or reads out of bounds (the sanitizer build runs this too).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/event.h"
#include "sdk/frame.h"

namespace sdk {
namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      R"({"type":"event","data":{"post_type":"message","message_type":"group","self_id":10001,)"
      R"("group_id":20002,"user_id":30003,"message_id":"77","message":[{"type":"text","data":{"text":"hi"}},)"
      R"({"type":"at","data":{"qq":"40004"}}],"sender":{"nickname":"阿","card":"","role":"member"}}})",
      R"({"type":"action_result","id":"12","ok":true,"data":{"msg_seq":18446744073709551615,"msg_random":3}})",
      R"({"type":"action_result","id":12,"ok":"true","error":"x","message":null})",
      R"({"type":"event","data":{"post_type":"notice","notice_type":"group_increase","self_id":1e3,)"
      R"("group_id":-5,"user_id":1.5,"duration":99999999999999999999999}})",
      R"({"type":"auth_failed","message":"bad token"})",
      R"({"type":"pong"})",
  };
  return s;
}

// One random edit: flip, insert or delete a byte, or cut the text short.
std::string mutate(std::string s, std::mt19937_64& rng) {
  static const std::string alphabet = "{}[]\":,\\0123456789-+.eEtrufalsn \xe4\xbd\xa0\xff\x80";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 2: s.erase(at, 1); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

void decodeBothWays(FrameDecoder& decoder, const std::string& text) {
  for (bool padded : {false, true}) {
    std::string buf = text;
    if (padded) buf.append(kFramePadding, '\0');
    std::string_view view(buf.data(), text.size());
    IncomingFrame frame;
    auto st = decoder.Decode(view, padded, frame);
    if (!st) {
      EXPECT_TRUE(st.error().Is(base::ErrorKind::Corrupt)) << st.error().message();
      continue;
    }
    ASSERT_GE(frame.data_readable, frame.data.size());
    if (frame.data_is_object) {
      // The reader hands this text straight to the event parser.
      auto ev = ParseEvent(frame.data, frame.data_readable);
      if (ev) (void)ev->Text();
    }
  }
}

TEST(FrameDecoderProperty, MutatedFramesNeverBreakTheDecoderOrTheParser) {
  std::mt19937_64 rng(20261214);
  FrameDecoder decoder;
  for (const auto& seed : seeds()) decodeBothWays(decoder, seed);
  for (int i = 0; i < 6000; ++i) {
    const auto& seed = seeds()[rng() % seeds().size()];
    decodeBothWays(decoder, mutate(seed, rng));
  }
}

TEST(FrameDecoderProperty, RandomBytesFailCleanly) {
  std::mt19937_64 rng(7);
  FrameDecoder decoder;
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 64, '\0');
    for (auto& c : text) c = static_cast<char>(rng() & 0xff);
    decodeBothWays(decoder, text);
  }
}

}  // namespace
}  // namespace sdk
