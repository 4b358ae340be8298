// The client side of the WebSocket wire format (RFC 6455) without any I/O:
// the upgrade key check, outgoing masked frames and a reader that turns
// buffered bytes into whole messages and control frames. No extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::ws {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes this side sends when the peer breaks the protocol.
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseBadPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Largest frame header (2 + 8 length bytes; server frames carry no mask).
inline constexpr size_t kMaxHeaderSize = 14;

// 16 random bytes in base64: a Sec-WebSocket-Key.
std::string MakeKey(uint64_t a, uint64_t b);
// The Sec-WebSocket-Accept a server must answer key with.
std::string AcceptFor(std::string_view key);

// Appends one final, masked client frame to out.
void AppendFrame(std::string& out, Opcode op, std::string_view payload, uint32_t mask);
// The payload of a close frame: empty for code 0, else code and reason.
std::string ClosePayload(uint16_t code, std::string_view reason);

// Fast unpredictable masks; one per connection, one thread.
class MaskSource {
 public:
  MaskSource();  // seeded from std::random_device
  explicit MaskSource(uint64_t seed) : state_(seed) {}
  uint32_t next();
  uint64_t next64();

 private:
  uint64_t state_;
};

struct ReadEvent {
  enum Kind {
    kNeedMore,  // no whole frame buffered; need = bytes wanted from data on
    kFragment,  // a non-final fragment was taken in; nothing to hand out yet
    kMessage,   // a whole data message in text (text or binary)
    kPing,      // payload in text
    kPong,
    kClose,     // close_code (0 when none) and reason in text
    kError,     // the peer broke the protocol: close with close_code, end with error
  };
  Kind kind = kNeedMore;
  size_t consumed = 0;  // bytes of the input this event used up
  size_t need = 0;      // kNeedMore: total bytes the current frame needs from data on
  bool binary = false;
  bool padded = false;  // kMessage: text is readable for padding bytes past its end
  uint16_t close_code = 0;
  std::string_view text;
  const char* error = nullptr;
};

// Turns buffered bytes into events. A message that fits in one frame is a
// view into the input when `padding` readable bytes follow it, else a copy in
// a padded scratch buffer; fragments are joined in the scratch buffer. Views
// stay valid until the next call or until the input is moved.
class MessageReader {
 public:
  MessageReader(size_t limit, size_t padding) : limit_(limit), padding_(padding) {}

  // data[0, size) are the buffered bytes; readable >= size bytes may be read
  // from data. After kError the reader is done.
  ReadEvent next(const char* data, size_t size, size_t readable);

  // Bytes held in the scratch buffer (for giving memory back).
  size_t scratchCapacity() const { return scratch_.capacity(); }
  void releaseScratch();

 private:
  ReadEvent fail(const char* why, uint16_t code);

  size_t limit_;
  size_t padding_;
  bool in_message_ = false;  // a fragmented message is open
  bool message_binary_ = false;
  bool failed_ = false;
  std::string scratch_;      // the message joined so far (+ padding at the end)
  size_t scratch_len_ = 0;
};

}  // namespace sdk::ws
