// The wire frames of the SDK service: one JSON object per WebSocket text
// message, with a "type" member. Incoming frames are decoded once, keeping
// numbers as their literal text; outgoing frames are compact JSON with the
// object keys in byte order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>


#include "base/error.h"

namespace sdk {

// Bytes that must be readable after a frame's text for the decoder to read it
// in place (the reading buffer keeps them; other callers let it copy).
inline constexpr size_t kFramePadding = 64;

// The members of an incoming frame the client reads. Text members follow the
// scalar rule: a string trimmed of white space, a number as its literal text,
// anything else empty.
struct IncomingFrame {
  std::string type;
  std::string id;
  std::string error;
  std::string message;
  bool ok = false;  // true only when "ok" is the JSON value true
  bool has_data = false;
  bool data_is_object = false;
  // Raw JSON text of "data" (empty when absent). Points into the decoded text
  // or the decoder's scratch buffer: valid until the next Decode.
  std::string_view data;
  // Bytes readable from data.data() onwards (at least data.size() + kFramePadding).
  size_t data_readable = 0;
  // Scalar text of the "post_type" member of an object "data".
  std::string data_post_type;

  void clear();
};

// Decodes incoming frames. Keeps its parser and buffers between calls, so one
// decoder per reading thread; not thread-safe.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // padded: text.data() is readable for text.size() + kFramePadding bytes.
  // Invalid UTF-8 is replaced by U+FFFD instead of failing. Fails (Corrupt)
  // when the text is not one JSON object.
  base::Status Decode(std::string_view text, bool padded, IncomingFrame& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Outgoing frames.
struct AuthFrame {
  std::string_view token;
  std::string_view name;
  std::string_view version;
  std::string_view author;
};
base::Result<std::string> EncodeAuthFrame(const AuthFrame& auth);
// params_json: the params object already encoded (compact, keys in byte order).
std::string EncodeActionFrame(std::string_view id, std::string_view action, std::string_view params_json);
// A frame whose only member is "type" ("ping", "pong").
std::string EncodeTypeFrame(std::string_view type);

}  // namespace sdk
