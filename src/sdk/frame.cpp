/*
 * Decodes one JSON text into an IncomingFrame and builds the outgoing frames as strings. Decode
 * picks the buffer to read, in place or a padded copy, and decodeOnce walks the root object once,
 * sending each known member to readScalar or readData and skipping unknown ones. Invalid UTF-8
 * leads to a second pass over a repaired copy; other errors end the decode with an emptied frame.
 * Object, array, number and string data stay views into the buffer that was read, so the next
 * Decode can invalidate them.
 */
#include "sdk/frame.h"

#include <simdjson.h>


#include "base/json.h"
#include "base/text.h"

namespace sdk {

namespace od = simdjson::ondemand;
// simdjson may read up to its padding size past the end of the text. If a library upgrade raised
// that above 64, this stops the build instead of letting in-place decoding read too far.
static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING);

void IncomingFrame::clear() {
  type.clear();
  id.clear();
  error.clear();
  message.clear();
  ok = false;
  has_data = false;
  data_is_object = false;
  data = {};
  data_readable = 0;
  data_post_type.clear();
}

namespace {

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// JSON number grammar; the on-demand reader only looks at the first byte.
bool validNumber(std::string_view s) {
  size_t i = 0;
  // The bounds test is part of the check, so an empty token, a lone minus, "1." and "1e" all fail
  // where a digit is required, without reading past the end.
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// The scalar reading of a member: a string trimmed, a number as written,
// anything else empty.
simdjson::error_code readScalar(od::value v, std::string& out) {
  // Cleared before the kind is known, so a repeated member replaces the earlier one even when it
  // holds no scalar: "id":"7" followed by "id":null leaves an empty id.
  out.clear();
  od::json_type t;
  if (auto err = v.type().get(t)) return err;
  if (t == od::json_type::string) {
    std::string_view s;
    if (auto err = v.get_string().get(s)) return err;
    out.assign(base::TrimSpace(s));
  } else if (t == od::json_type::number) {
    std::string_view tok = trimJSONSpace(v.raw_json_token());
    if (!validNumber(tok)) return simdjson::NUMBER_ERROR;
    out.assign(tok);
  }
  return simdjson::SUCCESS;
}

simdjson::error_code readData(od::value v, IncomingFrame& out) {
  od::json_type t;
  if (auto err = v.type().get(t)) return err;
  out.has_data = true;
  out.data_is_object = false;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return err;
      for (auto field_result : obj) {
        od::field field;
        if (auto err = std::move(field_result).get(field)) return err;
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        if (key == "post_type") {
          if (auto err = readScalar(field.value(), out.data_post_type)) return err;
        }
      }
      // The loop above has moved the parser to the end of the object. It must be rewound before
      // raw_json can cut out the text from the opening brace.
      bool reset_ok = false;
      if (auto err = obj.reset().get(reset_ok)) return err;
      if (auto err = obj.raw_json().get(out.data)) return err;
      // The raw span can reach up to the next token, so for {"a":1} followed by a space and a
      // comma the space has to come off.
      out.data = trimJSONSpace(out.data);
      out.data_is_object = true;
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      if (auto err = arr.raw_json().get(out.data)) return err;
      out.data = trimJSONSpace(out.data);
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      // A null "data" is the same as none.
      out.has_data = false;
      out.data = {};
      return v.is_null().error();
    case od::json_type::number: {
      std::string_view tok = trimJSONSpace(v.raw_json_token());
      if (!validNumber(tok)) return simdjson::NUMBER_ERROR;
      out.data = tok;
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto err = v.get_bool().get(b)) return err;
      out.data = b ? "true" : "false";
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      // Taken before get_string, which consumes the value. The raw token keeps its quotes and
      // escapes, so data remains valid JSON text and not the unescaped string.
      std::string_view tok = trimJSONSpace(v.raw_json_token());
      std::string_view s;
      if (auto err = v.get_string().get(s)) return err;  // validates the escapes
      out.data = tok;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

struct FrameDecoder::Impl {
  // Strings returned by get_string live in this parser's buffer and are overwritten by the next
  // iterate, which is why readScalar copies them into the frame.
  od::parser parser;
  std::string scratch;  // padded copy of a frame that cannot be read in place

  // Needs p readable for cap bytes, with cap at least len plus the simdjson padding; iterate
  // reports an error when cap is too small.
  simdjson::error_code decodeOnce(const char* p, size_t len, size_t cap, IncomingFrame& out) {
    // Callers may reuse a frame, and a member missing from the new text must not keep its old
    // value.
    out.clear();
    od::document doc;
    if (auto err = parser.iterate(p, len, cap).get(doc)) return err;
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return err;
    for (auto field_result : obj) {
      od::field field;
      if (auto err = std::move(field_result).get(field)) return err;
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return err;
      od::value v = field.value();
      simdjson::error_code err = simdjson::SUCCESS;
      if (key == "type") {
        err = readScalar(v, out.type);
      } else if (key == "id") {
        err = readScalar(v, out.id);
      } else if (key == "data") {
        err = readData(v, out);
      } else if (key == "ok") {
        od::json_type t;
        err = v.type().get(t);
        // Stays false for each kind but a boolean, so "ok":"true" and "ok":1 both read as false
        // without failing the frame.
        bool b = false;
        if (!err && t == od::json_type::boolean) err = v.get_bool().get(b);
        out.ok = b;
      } else if (key == "error") {
        err = readScalar(v, out.error);
      } else if (key == "message") {
        err = readScalar(v, out.message);
      }
      if (err) return err;
    }
    if (out.has_data) out.data_readable = static_cast<size_t>((p + cap) - out.data.data());
    // Anything after the object makes the frame undecodable.
    const char* rest = nullptr;
    // Success is the bad case here: it means a token is left after the closing brace, as in
    // {"type":"ping"} trailing. At the true end the call returns an error.
    if (doc.current_location().get(rest) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }

  const char* pad(std::string_view text) {
    // Reserving first guarantees the padding behind the text, and the assign then fits without
    // moving the storage. Decode passes the resulting capacity on as the readable size. The
    // pointer holds until the next pad call.
    scratch.reserve(text.size() + kFramePadding);
    scratch.assign(text);
    return scratch.data();
  }
};

FrameDecoder::FrameDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
FrameDecoder::~FrameDecoder() = default;

base::Status FrameDecoder::Decode(std::string_view text, bool padded, IncomingFrame& out) {
  const char* p = text.data();
  size_t cap = text.size() + kFramePadding;
  if (!padded) {
    p = impl_->pad(text);
    cap = impl_->scratch.capacity();
  }
  auto err = impl_->decodeOnce(p, text.size(), cap, out);
  if (err == simdjson::UTF8_ERROR) {
    // Invalid UTF-8 becomes U+FFFD rather than losing the frame.
    std::string clean = base::SanitizeUTF8(text);
    // The repaired string is local to this block. Copying it into scratch lets views in the frame
    // outlive it and also supplies the padding.
    p = impl_->pad(clean);
    err = impl_->decodeOnce(p, impl_->scratch.size(), impl_->scratch.capacity(), out);
  }
  if (err) {
    // Members before the error may already be filled in: with "type":"ping","id":01 the type is
    // set when the id fails. Callers get an empty frame instead of half of one.
    out.clear();
    return base::Fail(std::string("invalid JSON frame: ") + simdjson::error_message(err), base::ErrorKind::Corrupt);
  }
  return base::Ok();
}

base::Result<std::string> EncodeAuthFrame(const AuthFrame& auth) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("author").String(auth.author);
  w.Key("name").String(auth.name);
  // Keys are written by hand in byte order, here and at the top level, so a new permission belongs
  // at its sorted place.
  w.Key("permissions").BeginObject();
  w.Key("bot_offline").Bool(true);
  w.Key("friend_event").Bool(true);
  w.Key("friend_message").Bool(true);
  w.Key("group_event").Bool(true);
  w.Key("group_message").Bool(true);
  w.EndObject();
  w.Key("token").String(auth.token);
  w.Key("type").String("auth");
  w.Key("version").String(auth.version);
  w.EndObject();
  return w.Finish();
}

std::string EncodeActionFrame(std::string_view id, std::string_view action, std::string_view params_json) {
  std::string out = "{\"action\":";
  base::AppendJSONString(out, action);
  out += ",\"id\":";
  base::AppendJSONString(out, id);
  out += ",\"params\":";
  // Inserted unescaped and unchecked, so params_json must be one complete JSON value; id and
  // action are escaped as strings.
  out += params_json;
  out += ",\"type\":\"action\"}";
  return out;
}

std::string EncodeTypeFrame(std::string_view type) {
  std::string out = "{\"type\":";
  base::AppendJSONString(out, type);
  out += '}';
  return out;
}

}  // namespace sdk
