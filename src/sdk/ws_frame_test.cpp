/*
 * Exercises the reader and the frame writer on byte strings built in memory, with no socket.
 * Frame() builds a server frame from its first byte and payload, and Feed() plays a connection: it
 * hands such bytes to a MessageReader in chosen pieces and records the events as strings. Cutting
 * the same bytes elsewhere must not change that list. One test calls the reader directly to check
 * where its views point, and the last turns client frames back into server frames to run them
 * through the reader.
 */
#include "sdk/ws_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sdk::ws {
namespace {

constexpr size_t kPad = 16;

// A server frame: unmasked unless a mask is given.
std::string Frame(uint8_t first, std::string_view payload, bool masked = false) {
  std::string out;
  out += static_cast<char>(first);
  size_t n = payload.size();
  uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    out += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  if (masked) out += std::string(4, '\0');  // a zero key keeps the payload as is
  out += payload;
  return out;
}
std::string Text(std::string_view p) { return Frame(0x81, p); }

// What a reader makes of a byte stream fed in pieces of the given sizes
// (the rest in one piece), the way a connection buffers it: unread bytes move
// to the front before each read.
struct Fed {
  std::vector<std::string> events;  // "msg:TEXT", "ping:X", "pong:X", "close:CODE:REASON", "error:CODE:TEXT"
  size_t unread = 0;
};
// Without cuts the whole wire arrives in one piece. A cut that reaches past the end is shortened,
// and the loop ends once the wire is used up or an error is seen; a close event does not stop it.
Fed Feed(const std::string& wire, std::vector<size_t> cuts = {}, size_t limit = 1 << 20) {
  MessageReader r(limit, kPad);
  Fed out;
  std::string buf;
  size_t pos = 0, next_cut = 0;
  bool done = false;
  while (!done) {
    size_t take = next_cut < cuts.size() ? cuts[next_cut++] : wire.size() - pos;
    take = std::min(take, wire.size() - pos);
    buf.append(wire, pos, take);
    pos += take;
    size_t rpos = 0;
    // A new buffer for each round, as text views can point into it; the text is copied to t before
    // the next call. readable counts the padding, size does not.
    std::string storage = buf + std::string(kPad, '\0');  // padding only behind the last byte
    for (;;) {
      ReadEvent ev = r.next(storage.data() + rpos, buf.size() - rpos, storage.size() - rpos);
      rpos += ev.consumed;
      if (ev.kind == ReadEvent::kNeedMore) break;
      if (ev.kind == ReadEvent::kFragment) continue;
      std::string t(ev.text);
      switch (ev.kind) {
        case ReadEvent::kMessage:
          EXPECT_TRUE(ev.padded);
          out.events.push_back((ev.binary ? "bin:" : "msg:") + t);
          break;
        case ReadEvent::kPing: out.events.push_back("ping:" + t); break;
        case ReadEvent::kPong: out.events.push_back("pong:" + t); break;
        case ReadEvent::kClose: out.events.push_back("close:" + std::to_string(ev.close_code) + ":" + t); break;
        case ReadEvent::kError:
          out.events.push_back("error:" + std::to_string(ev.close_code) + ":" + ev.error);
          done = true;
          break;
        default: break;
      }
      if (done) break;
    }
    buf.erase(0, rpos);
    if (pos == wire.size()) break;
  }
  out.unread = buf.size();
  return out;
}

TEST(WsFrameTest, LengthFormsAndSplitsAtEveryByte) {
  // The sizes sit on both sides of each change of length form: 125 is the last in two header
  // bytes, 126 the first with a 16-bit length, 65535 its last and 65536 the first with 64 bits.
  std::string s125(125, 'a'), s126(126, 'b'), s65535(65535, 'c'), s65536(65536, 'd');
  std::string wire = Text("") + Text(s125) + Text(s126) + Text(s65535) + Text(s65536) +
                     Frame(0x82, std::string("\xff\x00", 2)) + Text("end");
  // The binary entry needs an explicit length, 4 + 2 = 6, because its payload ends in a NUL. Its
  // 0xff byte is not valid UTF-8, so the entry also shows that binary data skips that check.
  std::vector<std::string> want = {"msg:", "msg:" + s125, "msg:" + s126, "msg:" + s65535, "msg:" + s65536,
                                   std::string("bin:\xff\x00", 6), "msg:end"};
  EXPECT_EQ(Feed(wire).events, want);

  // One small burst cut at every byte boundary, and fed one byte at a time.
  std::string small = Text("héllo") + Frame(0x89, "p") + Text(s126);
  std::vector<std::string> small_want = {"msg:héllo", "ping:p", "msg:" + s126};
  for (size_t cut = 1; cut < small.size(); ++cut) {
    EXPECT_EQ(Feed(small, {cut}).events, small_want) << "cut at " << cut;
  }
  EXPECT_EQ(Feed(small, std::vector<size_t>(small.size(), 1)).events, small_want);
  // A 64-bit length that does not fit waits for more instead of misreading.
  auto partial = Feed(Text(s65536).substr(0, 9000));
  // The header is 10 bytes and the whole frame 65546, so nothing is consumed and all 9000 bytes
  // stay unread.
  EXPECT_TRUE(partial.events.empty());
  EXPECT_EQ(partial.unread, 9000u);
}

TEST(WsFrameTest, FragmentsJoinAroundControlFrames) {
  // A set high bit means final: 0x01 opens the text, 0x00 continues it and 0x80 ends it. The ping
  // and the pong in between are reported at once, ahead of the message they interrupt.
  std::string wire = Frame(0x01, "he") + Frame(0x89, "are you there") + Frame(0x00, "ll") +
                     Frame(0x8A, "") + Frame(0x80, "o") + Text("next");
  std::vector<std::string> want = {"ping:are you there", "pong:", "msg:hello", "msg:next"};
  EXPECT_EQ(Feed(wire).events, want);
  for (size_t cut = 1; cut < wire.size(); ++cut) EXPECT_EQ(Feed(wire, {cut}).events, want) << cut;
}

TEST(WsFrameTest, ProtocolViolations) {
  std::string euro = "\xe2\x82\xac";  // a three-byte character, split across fragments below
  struct Case {
    const char* name;
    std::string wire;
    std::string want;  // last event
  };
  // First bytes combine the final bit 0x80, the reserved bits 0x40 to 0x10 and the opcode: 0xC1 is
  // a final text frame with the first reserved bit, 0x91 one with the third. Close payloads begin
  // with the code, high byte first: 03 e8 is 1000, 0f a0 is 4000 and 13 88 is 5000.
  const Case cases[] = {
      {"masked server frame", Frame(0x81, "x", true), "error:1002:The WebSocket frame was masked"},
      {"rsv1", Frame(0xC1, "x"), "error:1002:The WebSocket frame contained illegal reserved bits"},
      {"rsv3", Frame(0x91, "x"), "error:1002:The WebSocket frame contained illegal reserved bits"},
      {"opcode 3", Frame(0x83, "x"), "error:1002:The WebSocket frame contained an illegal opcode"},
      {"opcode 11", Frame(0x8B, "x"), "error:1002:The WebSocket frame contained an illegal opcode"},
      {"ping 126", Frame(0x89, std::string(126, 'p')), "error:1002:The WebSocket control frame size was invalid"},
      {"ping not final", Frame(0x09, "p"), "error:1002:The WebSocket control frame was fragmented"},
      {"continuation first", Frame(0x80, "x"), "error:1002:The WebSocket continuation frame was unexpected"},
      {"text inside fragments", Frame(0x01, "a") + Text("b"), "error:1002:The WebSocket data frame was unexpected"},
      {"invalid utf8", Text("a\xff"), "error:1007:The WebSocket frame payload was not valid utf8"},
      {"truncated utf8", Text("a\xe2\x82"), "error:1007:The WebSocket frame payload was not valid utf8"},
      {"utf8 split across fragments", Frame(0x01, euro.substr(0, 1)) + Frame(0x80, euro.substr(1)), "msg:" + euro},
      {"bad utf8 across fragments", Frame(0x01, "\xe2") + Frame(0x80, "x"),
       "error:1007:The WebSocket frame payload was not valid utf8"},
      {"close empty", Frame(0x88, ""), "close:0:"},
      {"close code only", Frame(0x88, "\x03\xe8"), "close:1000:"},
      {"close with reason", Frame(0x88, "\x0f\xa0going"), "close:4000:going"},
      {"close one byte", Frame(0x88, "\x03"), "error:1002:The WebSocket close frame payload size was invalid"},
      {"close code 1005", Frame(0x88, "\x03\xed"), "error:1002:The WebSocket close frame reason code was invalid"},
      {"close code 999", Frame(0x88, "\x03\xe7"), "error:1002:The WebSocket close frame reason code was invalid"},
      {"close code 5000", Frame(0x88, "\x13\x88"), "error:1002:The WebSocket close frame reason code was invalid"},
      {"close bad reason", Frame(0x88, "\x03\xe8\xff"),
       "error:1002:The WebSocket close frame payload was not valid utf8"},
  };
  for (const Case& c : cases) {
    auto got = Feed(c.wire);
    // ASSERT rather than EXPECT, since back() on an empty vector is undefined.
    ASSERT_FALSE(got.events.empty()) << c.name;
    EXPECT_EQ(got.events.back(), c.want) << c.name;
  }
}

TEST(WsFrameTest, MessageLimitCountsEveryFragmentAndFailsBeforeThePayload) {
  std::string too_big = "error:1009:The WebSocket message exceeded the locally configured limit";
  // Exactly at the limit still passes; one byte more does not.
  EXPECT_EQ(Feed(Text(std::string(100, 'x')), {}, 100).events.back(), "msg:" + std::string(100, 'x'));
  // Only the header is there: the reader need not wait for 101 bytes.
  EXPECT_EQ(Feed(Text(std::string(101, 'x')).substr(0, 2), {}, 100).events.back(), too_big);
  // Each piece fits by itself, but 60 + 41 = 101 does not.
  EXPECT_EQ(Feed(Frame(0x01, std::string(60, 'x')) + Frame(0x80, std::string(41, 'x')), {}, 100).events.back(),
            too_big);
  // Control frames do not count against the limit.
  EXPECT_EQ(Feed(Frame(0x89, std::string(125, 'p')), {}, 10).events.back(), "ping:" + std::string(125, 'p'));
}

TEST(WsFrameTest, MessagesAreViewsOnlyWithPaddingBehind) {
  MessageReader r(1 << 20, kPad);
  std::string buf = Text("abc") + Text("defg");
  // The layout is 5 bytes, 6 bytes and 16 of padding, 27 in all, so data is 11.
  buf.resize(buf.size() + kPad);
  size_t data = buf.size() - kPad;
  ReadEvent a = r.next(buf.data(), data, buf.size());
  ASSERT_EQ(a.kind, ReadEvent::kMessage);
  EXPECT_EQ(a.text.data(), buf.data() + 2);  // in place: the second frame follows
  // The buffer really has 22 bytes left here, but the call admits to only 21. After the 6-byte
  // frame that leaves 15, one short of the padding, so the reader has to copy.
  ReadEvent b = r.next(buf.data() + a.consumed, data - a.consumed, kPad + 6 - 1);
  ASSERT_EQ(b.kind, ReadEvent::kMessage);
  EXPECT_EQ(b.text, "defg");
  EXPECT_TRUE(b.text.data() < buf.data() || b.text.data() >= buf.data() + buf.size());  // copied: too little room
}

TEST(WsFrameTest, ClientFramesAndUpgradeKey) {
  // The sample key and answer of the WebSocket standard.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(MakeKey(1, 2).size(), 24u);

  // A fixed seed gives the same masks on every run.
  MaskSource masks(42);
  // 5 bytes go through the bytewise tail alone, 65536 through whole words alone, and 125 and 65535
  // through both.
  for (size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u}) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    uint32_t mask = masks.next();
    std::string wire;
    AppendFrame(wire, kText, payload, mask);
    auto u = reinterpret_cast<const unsigned char*>(wire.data());
    EXPECT_EQ(u[0], 0x81);
    ASSERT_TRUE(u[1] & 0x80) << n;
    size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    ASSERT_EQ(wire.size(), header + 4 + n);
    const unsigned char* key = u + header;
    std::string unmasked(n, '\0');
    for (size_t i = 0; i < n; ++i) unmasked[i] = static_cast<char>(u[header + 4 + i] ^ key[i % 4]);
    EXPECT_EQ(unmasked, payload) << n;
    // The reader accepts the same frame with the mask bit cleared and the key dropped.
    std::string server = wire.substr(0, header) + unmasked;
    // Turns, for example, 0x85 into 0x05; the 16-bit and 64-bit length bytes need no change.
    server[1] = static_cast<char>(server[1] & 0x7f);
    EXPECT_EQ(Feed(server).events, std::vector<std::string>{"msg:" + payload}) << n;
  }
  EXPECT_NE(masks.next(), masks.next());
  EXPECT_EQ(ClosePayload(0, "x"), "");
  // The literal is split because b is a hex digit and would otherwise become part of the escape
  // before it.
  EXPECT_EQ(ClosePayload(1000, "bye"), "\x03\xe8" "bye");
}

}  // namespace
}  // namespace sdk::ws
