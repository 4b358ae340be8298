/*
 * Checks the WebSocket upgrade key, builds masked client frames and parses server frames out of a
 * caller's buffer. MessageReader::next handles one frame per call: it reads the header, refuses
 * bad frames, asks for more bytes if the frame is incomplete, and otherwise returns an event with
 * the number of bytes to skip. The caller advances by that number before calling again. Fragments
 * gather in scratch_, while in_message_ records between calls that a message is open. A protocol
 * error goes through fail(), which sets failed_ and ends the reader for good.
 */
#include "sdk/ws_frame.h"

#include <cstring>
#include <random>

#include <openssl/evp.h>
#include <simdjson.h>

namespace sdk::ws {
namespace {

std::string Base64(const unsigned char* p, size_t n) {
  // Four characters per started group of three bytes: 16 bytes give 24, 20 give 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint16_t BigEndian16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}

// 1004 to 1006 and 1014 to 2999 are refused, so a peer that sends 1005 in a close frame gets a
// protocol error.
bool ValidCloseCode(uint16_t c) {
  if (c >= 1000 && c <= 1003) return true;
  if (c >= 1007 && c <= 1013) return true;
  return c >= 3000 && c <= 4999;
}

bool ValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

}  // namespace

std::string MakeKey(uint64_t a, uint64_t b) {
  unsigned char raw[16];
  std::memcpy(raw, &a, 8);
  std::memcpy(raw + 8, &b, 8);
  return Base64(raw, sizeof raw);
}

std::string AcceptFor(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
  return Base64(md, n);
}

void AppendFrame(std::string& out, Opcode op, std::string_view payload, uint32_t mask) {
  size_t n = payload.size();
  size_t start = out.size();
  size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
  // The resize can move the buffer, so h is taken only afterwards, and payload must not point into
  // out.
  out.resize(start + header + 4 + n);
  auto h = reinterpret_cast<unsigned char*>(out.data() + start);
  h[0] = static_cast<unsigned char>(0x80 | op);
  if (n < 126) {
    h[1] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xffff) {
    h[1] = 0x80 | 126;
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n);
  } else {
    h[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
  }
  unsigned char key[4] = {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
                          static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
  std::memcpy(h + header, key, 4);
  char* dst = out.data() + start + header + 4;
  const char* src = payload.data();
  uint64_t key8;
  // Filled byte by byte, so key8 holds the key twice in memory order and the word XOR works on
  // either byte order. The word loop stops at a multiple of 8, which keeps the tail in step with
  // the key: for n = 13, bytes 8 to 12 take key bytes 0, 1, 2, 3, 0.
  for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&key8)[i] = key[i % 4];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = Load64(src + i) ^ key8;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  if (code == 0) return {};
  std::string out;
  out.reserve(2 + reason.size());
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

MaskSource::MaskSource() {
  std::random_device rd;
  state_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

uint64_t MaskSource::next64() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint32_t MaskSource::next() { return static_cast<uint32_t>(next64() >> 32); }

void MessageReader::releaseScratch() {
  // An open message still needs its earlier fragments. Otherwise the swap frees the capacity,
  // which clear() need not do, and ends any view into scratch_.
  if (in_message_) return;
  std::string().swap(scratch_);
  scratch_len_ = 0;
}

ReadEvent MessageReader::fail(const char* why, uint16_t code) {
  failed_ = true;
  ReadEvent ev;
  ev.kind = ReadEvent::kError;
  ev.error = why;
  ev.close_code = code;
  return ev;
}

ReadEvent MessageReader::next(const char* data, size_t size, size_t readable) {
  ReadEvent ev;
  if (failed_) return fail("The WebSocket stream was gracefully closed at both endpoints", 0);
  if (size < 2) {
    ev.need = 2;
    return ev;
  }
  auto u = reinterpret_cast<const unsigned char*>(data);
  bool fin = (u[0] & 0x80) != 0;
  uint8_t op = u[0] & 0x0f;
  bool masked = (u[1] & 0x80) != 0;
  uint64_t len = u[1] & 0x7f;
  size_t header = 2;
  if (len == 126) {
    header = 4;
  } else if (len == 127) {
    header = 10;
  }
  if (masked) header += 4;
  // The real length is unknown until its extra bytes arrive, so need can rise in steps: 2, then 4
  // for length 126, then the whole frame.
  if (size < header) {
    ev.need = header;
    return ev;
  }
  if (len == 126) {
    len = BigEndian16(data + 2);
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | u[2 + i];
  }
  // The checks from here to the limit come before the wait for the payload, so a bad frame fails
  // on its header alone.
  if ((u[0] & 0x70) != 0) return fail("The WebSocket frame contained illegal reserved bits", kCloseProtocolError);
  bool control = (op & 0x08) != 0;
  if (op != kContinuation && op != kText && op != kBinary && op != kClose && op != kPing && op != kPong) {
    return fail("The WebSocket frame contained an illegal opcode", kCloseProtocolError);
  }
  if (control) {
    if (len > 125) return fail("The WebSocket control frame size was invalid", kCloseProtocolError);
    if (!fin) return fail("The WebSocket control frame was fragmented", kCloseProtocolError);
  } else if (op == kContinuation) {
    if (!in_message_) return fail("The WebSocket continuation frame was unexpected", kCloseProtocolError);
  } else if (in_message_) {
    return fail("The WebSocket data frame was unexpected", kCloseProtocolError);
  }
  if (masked) return fail("The WebSocket frame was masked", kCloseProtocolError);
  if (!control) {
    uint64_t so_far = op == kContinuation ? scratch_len_ : 0;
    // len is tested by itself first so that a huge length is refused before the sum can wrap. With
    // a limit of 100, 60 bytes held plus 41 new ones fail.
    if (len > limit_ || so_far + len > limit_) {
      return fail("The WebSocket message exceeded the locally configured limit", kCloseTooBig);
    }
  }
  size_t total = header + static_cast<size_t>(len);
  // Apart from failed_, no state has changed yet, so the same frame can be offered again with more
  // bytes.
  if (size < total) {
    ev.need = total;
    return ev;
  }
  const char* payload = data + header;
  size_t n = static_cast<size_t>(len);
  ev.consumed = total;
  // Control frames return from the switch without touching scratch_ or message_binary_, so a ping
  // between fragments leaves the open message intact.
  switch (op) {
    case kPing:
      ev.kind = ReadEvent::kPing;
      ev.text = std::string_view(payload, n);
      return ev;
    case kPong:
      ev.kind = ReadEvent::kPong;
      ev.text = std::string_view(payload, n);
      return ev;
    case kClose:
      if (n == 1) return fail("The WebSocket close frame payload size was invalid", kCloseProtocolError);
      if (n >= 2) {
        ev.close_code = BigEndian16(payload);
        if (!ValidCloseCode(ev.close_code)) {
          return fail("The WebSocket close frame reason code was invalid", kCloseProtocolError);
        }
        ev.text = std::string_view(payload + 2, n - 2);
        if (!ValidUTF8(ev.text)) {
          return fail("The WebSocket close frame payload was not valid utf8", kCloseProtocolError);
        }
      }
      ev.kind = ReadEvent::kClose;
      return ev;
    default:
      break;
  }
  // Data frames.
  if (op != kContinuation) message_binary_ = op == kBinary;
  if (fin && op != kContinuation) {
    ev.text = std::string_view(payload, n);
    // readable is at least size, and size at least total, so this cannot wrap. Bytes of a
    // following frame count as padding too.
    if (readable - total >= padding_) {
      ev.padded = true;
    } else {
      // Too close to the end of the buffer: copy into the padded scratch.
      scratch_.resize(n + padding_);
      std::memcpy(scratch_.data(), payload, n);
      ev.text = std::string_view(scratch_.data(), n);
      ev.padded = true;
    }
  } else {
    if (op != kContinuation) {
      in_message_ = true;
      scratch_len_ = 0;
    }
    if (scratch_.size() < scratch_len_ + n + padding_) scratch_.resize(scratch_len_ + n + padding_);
    std::memcpy(scratch_.data() + scratch_len_, payload, n);
    scratch_len_ += n;
    if (!fin) {
      // Nothing to hand out yet: report the bytes used and carry on.
      ev.kind = ReadEvent::kFragment;
      return ev;
    }
    in_message_ = false;
    ev.text = std::string_view(scratch_.data(), scratch_len_);
    ev.padded = true;
    scratch_len_ = 0;
  }
  // Checked on the joined text because a character may be split between fragments.
  if (!message_binary_ && !ValidUTF8(ev.text)) {
    return fail("The WebSocket frame payload was not valid utf8", kCloseBadPayload);
  }
  ev.kind = ReadEvent::kMessage;
  ev.binary = message_binary_;
  return ev;
}

}  // namespace sdk::ws
