// ParseEvent: the event payload read straight off the wire with simdjson's
// on-demand parser, one pass over the keys it knows, no DOM.
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "sdk/event.h"
#include "sdk/event_wire.h"

namespace sdk {

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

using nlohmann::json;
namespace od = simdjson::ondemand;

namespace {

// The data of segments that carry none: one shared empty object.
const SharedJson& emptyObjectShared() {
  static const SharedJson v = SharedJson::FromText("{}");
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// ParseEvent

namespace {

#define ZV_EVENT_KEYS(X)                                                                          \
  X(post_type) X(event) X(data) X(message_type) X(self_id) X(bot_id) X(group_id) X(group_uin)     \
  X(group) X(body) X(message_id) X(msg) X(msg_seq) X(seq) X(msgseq) X(msg_random) X(random)       \
  X(alt_message) X(raw_message) X(sender) X(user_id) X(sender_id) X(nickname) X(nick)             \
  X(user_name) X(member_name) X(card) X(group_card) X(card_name) X(user_uin) X(target_uin)        \
  X(target_uid) X(target_user_id) X(member_uin) X(member_uid) X(target_id) X(member_id)           \
  X(peer_uin) X(target) X(operator_id) X(operator_uin) X(operator_uid) X(admin_id) X(admin_uin)   \
  X(invitor_id) X(inviter_id) X(handler_id) X(handler_uin) X(operator) X(handler) X(notice_type)  \
  X(event_type) X(type) X(sub_type) X(subtype) X(request_key) X(request_id) X(request_seq)        \
  X(request_type) X(request_extra) X(extra) X(comment) X(message) X(reason) X(apply_message)      \
  X(uid) X(id) X(uin) X(name) X(role) X(duration) X(duration_sec) X(duration_seconds)             \
  X(segments) X(text)

enum Key : uint8_t {
#define ZV_KEY_ENUM(k) k_##k,
  ZV_EVENT_KEYS(ZV_KEY_ENUM)
#undef ZV_KEY_ENUM
  kKeyCount
};

// Protocol words are ASCII nearly always; only others take the Unicode path.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToLower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Open addressing over a small power-of-two table; built once.
class KeyTable {
 public:
  KeyTable() {
    for (auto& e : slots_) e = -1;
    static const char* const names[] = {
#define ZV_KEY_NAME(k) #k,
        ZV_EVENT_KEYS(ZV_KEY_NAME)
#undef ZV_KEY_NAME
    };
    for (int i = 0; i < kKeyCount; ++i) {
      names_[i] = names[i];
      size_t h = hash(names_[i]);
      while (slots_[h] >= 0) h = (h + 1) & (kSize - 1);
      slots_[h] = static_cast<int16_t>(i);
    }
  }
  int find(std::string_view k) const {
    if (k.empty()) return -1;
    for (size_t h = hash(k);; h = (h + 1) & (kSize - 1)) {
      const int16_t i = slots_[h];
      if (i < 0) return -1;
      if (names_[i] == k) return i;
    }
  }

 private:
  static constexpr size_t kSize = 512;
  static size_t hash(std::string_view k) {
    uint32_t h = 2166136261u;
    for (unsigned char c : k) h = (h ^ c) * 16777619u;
    return h & (kSize - 1);
  }
  int16_t slots_[kSize];
  std::string_view names_[kKeyCount];
};

int lookupKey(std::string_view k) {
  static const KeyTable table;
  return table.find(k);
}

enum class VKind : uint8_t { Null, Bool, Number, String, Array, Object };

// A string view that is left uninitialised by default: records hold a slot
// for every known key, and zeroing them all per event would cost more than
// the parse.
struct SV {
  const char* p;
  size_t n;
  SV& operator=(std::string_view s) {
    p = s.data();
    n = s.size();
    return *this;
  }
  std::string_view v() const { return {p, n}; }
  bool empty() const { return n == 0; }
};

struct Slot {
  VKind kind;
  SV str;  // string: unescaped, untrimmed; number: its literal
  SV raw;  // JSON text of the value, where kept
};

// The objects read from one event object, and the slots of their keys.
enum Role : uint8_t { kR, kG, kB, kM, kS, kT, kO, kK, kBT, kBO, kBK, kRoleCount };

struct Rec {
  uint64_t mask[2] = {0, 0};
  int fields = 0;  // members seen, known or not
  Slot slots[kKeyCount];

  void clear() {
    mask[0] = mask[1] = 0;
    fields = 0;
  }
  void set(int k, const Slot& s) {
    mask[k >> 6] |= uint64_t{1} << (k & 63);
    slots[k] = s;
  }
  const Slot* get(int k) const {
    return (mask[k >> 6] >> (k & 63)) & 1 ? &slots[k] : nullptr;
  }
  std::string_view scalarOf(int k) const {
    const Slot* s = get(k);
    if (s == nullptr) return {};
    if (s->kind == VKind::String) return trim(s->str.v());
    if (s->kind == VKind::Number) return s->str.v();
    return {};
  }
  std::string_view first(std::initializer_list<Key> keys) const {
    for (Key k : keys) {
      std::string_view v = scalarOf(k);
      if (!v.empty()) return v;
    }
    return {};
  }
  uint64_t firstUint(std::initializer_list<Key> keys) const {
    for (Key k : keys) {
      uint64_t v = 0;
      if (ParseUint64(scalarOf(k), &v) && v > 0) return v;
    }
    return 0;
  }
  const Slot* firstValue(std::initializer_list<Key> keys) const {
    for (Key k : keys) {
      const Slot* s = get(k);
      if (s != nullptr && s->kind != VKind::Null) return s;
    }
    return nullptr;
  }
};

// A segment as read off the wire: views into the input (or, for a message
// given as a string, the parser's string buffer), made into a Segment only
// once the event is built.
struct WireSeg {
  std::string type;
  std::string_view data;  // JSON text of an object "data"; empty when none
  bool plain = false;     // a message given as a string: text is that string
  std::string_view text;
};
struct WireSegments {
  std::vector<WireSeg> segs;
  void clear() { segs.clear(); }
};

// One parser per nesting level: the event object, a wrapped event object
// re-read on its own, and a segment's data read for its text.
constexpr int kParserLevels = 3;

od::parser& parserAt(int level) {
  thread_local std::array<od::parser, kParserLevels> parsers;
  return parsers[level];
}

// A key as written when it holds no escape (no unescaping pass needed), else
// unescaped. Views into the input or the parser's string buffer.
simdjson::error_code keyOf(od::field& field, std::string_view* key) {
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"') {
    if (*end == '\\') return field.unescaped_key().get(*key);
    ++end;
  }
  *key = std::string_view(start, static_cast<size_t>(end - start));
  return simdjson::SUCCESS;
}

class Scanner {
 public:
  explicit Scanner(int level) : level_(level) {}
  void reset(const char* padded_end) { padded_end_ = padded_end; }

  // Reads the event object at json_text (inside the padded buffer).
  simdjson::error_code scanEvent(std::string_view json_text, bool top) {
    for (auto& r : recs_) r.clear();
    seg_r_.clear();
    seg_m_.clear();
    top_ = top;
    // The on-demand reader walks any depth, but the values kept raw are
    // parsed and walked recursively later (and spooled): refuse them here.
    // A wrapped event is part of a text already checked.
    if (top && base::JSONNestingExceeds(json_text, base::kMaxJSONDepth)) return simdjson::DEPTH_ERROR;
    od::document doc;
    auto err = parserAt(level_).iterate(paddedView(json_text)).get(doc);
    if (err) return err;
    od::object obj;
    if ((err = doc.get_object().get(obj))) return err;
    if ((err = scanObject(obj, kR))) return err;
    // Anything after the object is trailing garbage.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }

  // Reads a whole frame {"type":"event","data":{...}}, members in this order
  // and no others, scanning the data object as scanEvent scans an event:
  // one pass over the frame instead of a frame decode and a second parse.
  // False for any other shape and for any error.
  bool scanFrame(std::string_view frame_text, std::string_view* data) {
    for (auto& r : recs_) r.clear();
    seg_r_.clear();
    seg_m_.clear();
    top_ = true;
    // As in scanEvent; the frame adds one level around the event.
    if (base::JSONNestingExceeds(frame_text, base::kMaxJSONDepth + 1)) return false;
    od::document doc;
    if (parserAt(level_).iterate(paddedView(frame_text)).get(doc)) return false;
    od::object frame;
    if (doc.get_object().get(frame)) return false;
    int members = 0;
    for (auto field_result : frame) {
      od::field field;
      if (std::move(field_result).get(field)) return false;
      std::string_view key;
      if (keyOf(field, &key)) return false;
      od::value value = field.value();
      if (members == 0) {
        std::string_view type;
        if (key != "type" || value.get_string().get(type) || type != "event") return false;
      } else if (members == 1) {
        od::object obj;
        if (key != "data" || value.get_object().get(obj)) return false;
        std::string_view raw;
        bool reset = false;
        if (obj.raw_json().get(raw) || obj.reset().get(reset)) return false;
        *data = trimJsonSpaceRight(raw);
        if (scanObject(obj, kR)) return false;
      } else {
        return false;
      }
      ++members;
    }
    if (members != 2) return false;
    const char* rest = nullptr;
    return doc.current_location().get(rest) != simdjson::SUCCESS;
  }

  Rec recs_[kRoleCount];
  WireSegments seg_r_;
  WireSegments seg_m_;

 private:
  simdjson::padded_string_view paddedView(std::string_view s) const {
    return simdjson::padded_string_view(s.data(), s.size(), static_cast<size_t>(padded_end_ - s.data()));
  }

  static bool keepsRaw(Role role, int key, bool top) {
    if (key == k_request_extra || key == k_extra) return role == kR || role == kB || role == kK || role == kBK;
    if (key == k_event || key == k_data) return role == kR && top;
    return false;
  }

  static int childRole(Role role, int key) {
    if (role == kR) {
      switch (key) {
        case k_group: return kG;
        case k_body: return kB;
        case k_msg: return kM;
        case k_sender: return kS;
        case k_target: return kT;
        case k_operator: return kO;
        case k_request_key: return kK;
        default: return -1;
      }
    }
    if (role == kB) {
      switch (key) {
        case k_target: return kBT;
        case k_operator: return kBO;
        case k_request_key: return kBK;
        default: return -1;
      }
    }
    return -1;
  }

  simdjson::error_code scanObject(od::object& obj, Role role) {
    Rec& rec = recs_[role];
    for (auto field_result : obj) {
      od::field field;
      auto err = std::move(field_result).get(field);
      if (err) return err;
      ++rec.fields;
      std::string_view key;
      if ((err = keyOf(field, &key))) return err;
      const int k = lookupKey(key);
      od::value value = field.value();
      if (k < 0) continue;  // skipped by the iteration
      od::json_type t;
      if ((err = value.type().get(t))) return err;
      Slot slot{VKind::Null, {nullptr, 0}, {nullptr, 0}};
      const bool keep_raw = keepsRaw(role, k, top_);
      switch (t) {
        case od::json_type::object: {
          slot.kind = VKind::Object;
          const int child = childRole(role, k);
          od::object inner;
          if ((err = value.get_object().get(inner))) return err;
          if (child >= 0) {
            recs_[child].clear();
            if ((err = scanObject(inner, static_cast<Role>(child)))) return err;
          } else if (k == k_message && (role == kR || role == kM)) {
            WireSegments& out = role == kR ? seg_r_ : seg_m_;
            out.clear();
            if ((err = segmentsFromObject(inner, out))) return err;
          } else if (keep_raw) {
            std::string_view raw;
            if ((err = inner.raw_json().get(raw))) return err;
            slot.raw = trimJsonSpaceRight(raw);
          }
          break;
        }
        case od::json_type::array: {
          slot.kind = VKind::Array;
          od::array arr;
          if ((err = value.get_array().get(arr))) return err;
          if (k == k_message && (role == kR || role == kM)) {
            WireSegments& out = role == kR ? seg_r_ : seg_m_;
            out.clear();
            if ((err = segmentsFromArray(arr, out))) return err;
          } else if (keep_raw) {
            std::string_view raw;
            if ((err = arr.raw_json().get(raw))) return err;
            slot.raw = trimJsonSpaceRight(raw);
          }
          break;
        }
        case od::json_type::string: {
          slot.kind = VKind::String;
          if (keep_raw) slot.raw = trimJsonSpaceRight(value.raw_json_token());
          std::string_view str;
          if ((err = value.get_string().get(str))) return err;
          slot.str = str;
          if (k == k_message && (role == kR || role == kM)) {
            WireSegments& out = role == kR ? seg_r_ : seg_m_;
            out.clear();
            textSegment(slot.str.v(), out);
          }
          break;
        }
        case od::json_type::number: {
          slot.kind = VKind::Number;
          slot.str = numberLiteral(value);
          if (slot.str.empty()) return simdjson::NUMBER_ERROR;
          slot.raw = slot.str;
          if (k == k_message && (role == kR || role == kM)) (role == kR ? seg_r_ : seg_m_).clear();
          break;
        }
        case od::json_type::boolean: {
          slot.kind = VKind::Bool;
          bool b;
          if ((err = value.get_bool().get(b))) return err;
          slot.raw = b ? "true" : "false";
          if (k == k_message && (role == kR || role == kM)) (role == kR ? seg_r_ : seg_m_).clear();
          break;
        }
        case od::json_type::null: {
          slot.kind = VKind::Null;
          bool is_null = false;
          if (value.is_null().get(is_null) || !is_null) return simdjson::N_ATOM_ERROR;
          slot.raw = "null";
          if (k == k_message && (role == kR || role == kM)) (role == kR ? seg_r_ : seg_m_).clear();
          break;
        }
      }
      rec.set(k, slot);
    }
    return simdjson::SUCCESS;
  }

  static void textSegment(std::string_view text, WireSegments& out) {
    out.segs.push_back(WireSeg{"text", {}, true, text});
  }

  // A message given as an object: its "segments" member when present, else
  // the object itself as one segment when it has a "type".
  simdjson::error_code segmentsFromObject(od::object& obj, WireSegments& out) {
    bool has_segments = false;
    bool has_type = false;
    std::string type;
    std::string_view data_raw;
    WireSegments from_segments;
    for (auto field_result : obj) {
      od::field field;
      auto err = std::move(field_result).get(field);
      if (err) return err;
      std::string_view key;
      if ((err = keyOf(field, &key))) return err;
      od::value value = field.value();
      if (key == "segments") {
        has_segments = true;
        from_segments.clear();
        od::json_type t;
        if ((err = value.type().get(t))) return err;
        if (t == od::json_type::array) {
          od::array arr;
          if ((err = value.get_array().get(arr))) return err;
          if ((err = segmentsFromArray(arr, from_segments))) return err;
        } else if (t == od::json_type::string) {
          std::string_view s;
          if ((err = value.get_string().get(s))) return err;
          textSegment(s, from_segments);
        }
      } else if (key == "type") {
        has_type = true;
        type = lower(wireScalar(value));
      } else if (key == "data") {
        if ((err = dataOf(value, &data_raw))) return err;
      }
    }
    if (has_segments) {
      out = std::move(from_segments);
    } else if (has_type && !type.empty()) {  // a typeless element is dropped
      addSegment(std::move(type), data_raw, out);
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code segmentsFromArray(od::array& arr, WireSegments& out) {
    for (auto element_result : arr) {
      od::value element;
      auto err = std::move(element_result).get(element);
      if (err) return err;
      od::json_type t;
      if ((err = element.type().get(t))) return err;
      if (t != od::json_type::object) continue;  // reads as an empty object: no type
      od::object obj;
      if ((err = element.get_object().get(obj))) return err;
      std::string type;
      std::string_view data_raw;
      for (auto field_result : obj) {
        od::field field;
        if ((err = std::move(field_result).get(field))) return err;
        std::string_view key;
        if ((err = keyOf(field, &key))) return err;
        od::value value = field.value();
        if (key == "type") {
          type = lower(wireScalar(value));
        } else if (key == "data") {
          if ((err = dataOf(value, &data_raw))) return err;
        }
      }
      if (type.empty()) continue;
      addSegment(std::move(type), data_raw, out);
    }
    return simdjson::SUCCESS;
  }

  // The JSON text of a segment's data when it is an object, else empty.
  static simdjson::error_code dataOf(od::value& value, std::string_view* raw) {
    od::json_type t;
    auto err = value.type().get(t);
    if (err) return err;
    *raw = {};
    if (t != od::json_type::object) return simdjson::SUCCESS;
    od::object obj;
    if ((err = value.get_object().get(obj))) return err;
    std::string_view r;
    if ((err = obj.raw_json().get(r))) return err;
    *raw = trimJsonSpaceRight(r);
    return simdjson::SUCCESS;
  }

  static void addSegment(std::string type, std::string_view data_raw, WireSegments& out) {
    out.segs.push_back(WireSeg{std::move(type), data_raw, false, {}});
  }

 public:
  // scalar of data.text, read with the next level's parser.
  std::string textOf(std::string_view data_raw) const {
    if (data_raw.empty() || level_ + 1 >= kParserLevels) return "";
    od::document doc;
    if (parserAt(level_ + 1).iterate(paddedView(data_raw)).get(doc)) return "";
    od::object obj;
    if (doc.get_object().get(obj)) return "";
    std::string text;
    for (auto field_result : obj) {
      od::field field;
      if (std::move(field_result).get(field)) return "";
      std::string_view key;
      if (keyOf(field, &key)) return "";
      if (key == "text") text = wireScalar(field.value());  // last one wins
    }
    return text;
  }

  const char* padded_end_ = nullptr;
  int level_;
  bool top_ = true;
};

// Reused per thread: a scanner's records and segment lists keep their memory
// from one event to the next.
Scanner& scannerAt(int level, const char* padded_end) {
  thread_local Scanner scanners[kParserLevels - 1] = {Scanner(0), Scanner(1)};
  Scanner& sc = scanners[level];
  sc.reset(padded_end);
  return sc;
}

bool isEmptyObjectText(std::string_view raw) {
  // raw is "{...}"; empty when only white space lies between the braces.
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (!isJsonSpace(raw[i])) return false;
  }
  return true;
}


// Fills ev, a default Event (built in place in the result: an Event is a
// few dozen strings, and moving it costs as much as parts of the parse).
void buildEvent(const Scanner& sc, std::string_view raw_text, Event& ev) {
  const Rec& R = sc.recs_[kR];
  const Rec& G = sc.recs_[kG];
  const Rec& B = sc.recs_[kB];
  const Rec& M = sc.recs_[kM];
  const Rec& S = sc.recs_[kS];
  const Rec& T = sc.recs_[kT];
  const Rec& O = sc.recs_[kO];
  const Rec& BT = sc.recs_[kBT];
  const Rec& BO = sc.recs_[kBO];
  // Nested records are meaningful only when their member held an object.
  auto objectAt = [](const Rec& parent, Key k) {
    const Slot* s = parent.get(k);
    return s != nullptr && s->kind == VKind::Object;
  };
  static const Rec kEmpty{};
  const Rec& g = objectAt(R, k_group) ? G : kEmpty;
  const Rec& b = objectAt(R, k_body) ? B : kEmpty;
  const Rec& m = objectAt(R, k_msg) ? M : kEmpty;
  const Rec& s = objectAt(R, k_sender) ? S : kEmpty;
  const Rec& t = objectAt(R, k_target) ? T : kEmpty;
  const Rec& o = objectAt(R, k_operator) ? O : kEmpty;
  const Rec& bt = objectAt(b, k_target) ? BT : kEmpty;
  const Rec& bo = objectAt(b, k_operator) ? BO : kEmpty;
  const Rec& rk = objectAt(R, k_request_key) ? sc.recs_[kK] : kEmpty;
  const Rec& bk = objectAt(b, k_request_key) ? sc.recs_[kBK] : kEmpty;
  const Rec& k = rk.fields > 0 ? rk : bk;
  // Post type; a message is a group or friend message by its message type.
  ev.PostType = lower(R.scalarOf(k_post_type));
  if (ev.PostType == "message") {
    ev.PostType = lower(R.scalarOf(k_message_type)) == "group" ? "group_message" : "friend_message";
  }
  // Bot and group: the top level, then the group object, then the body.
  ev.SelfID = R.first({k_self_id, k_bot_id});
  ev.GroupID = R.first({k_group_id, k_group_uin});
  if (ev.GroupID.empty()) ev.GroupID = g.first({k_id, k_group_id});
  if (ev.GroupID.empty()) ev.GroupID = b.first({k_group_id, k_group_uin});
  // Message id, sequence and random: the top level, then the message object,
  // then the body.
  ev.MessageID = R.first({k_message_id});
  if (ev.MessageID.empty()) ev.MessageID = m.first({k_uid, k_message_id});
  ev.MsgSeq = R.firstUint({k_msg_seq, k_seq});
  if (ev.MsgSeq == 0) ev.MsgSeq = m.firstUint({k_msg_seq, k_seq});
  if (ev.MsgSeq == 0) ev.MsgSeq = b.firstUint({k_msg_seq, k_msgseq, k_seq});
  ev.MsgRandom = R.firstUint({k_msg_random, k_random});
  if (ev.MsgRandom == 0) ev.MsgRandom = m.firstUint({k_msg_random, k_random});
  if (ev.MsgRandom == 0) ev.MsgRandom = b.firstUint({k_msg_random, k_random});
  // Alternative text and the sender: the sender object, then the top level and
  // the body for the name and card of a sender known by id.
  ev.AltMessage = R.first({k_alt_message, k_raw_message});
  ev.Sender.UserID = s.first({k_user_id, k_id, k_uin});
  ev.Sender.Nickname = s.first({k_nickname, k_name});
  ev.Sender.Card = s.first({k_card});
  ev.Sender.Role = lower(s.first({k_role}));
  if (ev.Sender.UserID.empty()) ev.Sender.UserID = R.first({k_user_id, k_sender_id});
  if (ev.Sender.Nickname.empty() && !ev.Sender.UserID.empty()) {
    ev.Sender.Nickname = R.first({k_nickname, k_nick, k_user_name, k_member_name});
    if (ev.Sender.Nickname.empty()) ev.Sender.Nickname = b.first({k_nickname, k_nick, k_user_name, k_member_name});
  }
  if (ev.Sender.Card.empty() && !ev.Sender.UserID.empty()) {
    ev.Sender.Card = R.first({k_card, k_group_card, k_card_name});
    if (ev.Sender.Card.empty()) ev.Sender.Card = b.first({k_card, k_group_card, k_card_name});
  }
  // Target user and operator: the top level, the target and operator objects,
  // then the body and its own target and operator objects.
  const std::initializer_list<Key> user_keys = {k_user_id,   k_user_uin,  k_target_uin, k_target_uid,
                                                k_target_user_id, k_member_uin, k_member_uid, k_target_id,
                                                k_member_id, k_peer_uin,  k_target};
  const std::initializer_list<Key> operator_keys = {k_operator_id, k_operator_uin, k_operator_uid, k_admin_id,
                                                    k_admin_uin,   k_invitor_id,   k_inviter_id,   k_handler_id,
                                                    k_handler_uin, k_operator,     k_handler};
  ev.UserID = R.first(user_keys);
  ev.OperatorID = R.first(operator_keys);
  if (ev.UserID.empty()) ev.UserID = t.first({k_user_id, k_id, k_uin});
  if (ev.OperatorID.empty()) ev.OperatorID = o.first({k_user_id, k_id, k_uin});
  if (ev.UserID.empty()) {
    ev.UserID = b.first(user_keys);
    if (ev.UserID.empty()) ev.UserID = b.first({k_uin});
  }
  if (ev.UserID.empty()) ev.UserID = bt.first({k_user_id, k_id, k_uin});
  if (ev.OperatorID.empty()) ev.OperatorID = b.first(operator_keys);
  if (ev.OperatorID.empty()) ev.OperatorID = bo.first({k_user_id, k_id, k_uin});
  // Duration (a mute): the body object only.
  const uint64_t duration = b.firstUint({k_duration, k_duration_sec, k_duration_seconds});
  ev.DurationSec = duration > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(duration);
  // Notice type and sub-type: the top level, then the body.
  ev.NoticeType = lower(R.first({k_notice_type, k_event_type, k_type}));
  ev.SubType = lower(R.first({k_sub_type, k_subtype}));
  if (ev.NoticeType.empty()) ev.NoticeType = lower(b.first({k_notice_type, k_event_type, k_type}));
  if (ev.SubType.empty()) ev.SubType = lower(b.first({k_sub_type, k_subtype}));
  // Notice post types fold into group or friend notices.
  const auto groupish = [&ev] { return !ev.GroupID.empty() || base::StartsWith(ev.NoticeType, "group_"); };
  if (ev.PostType == "notice") {
    ev.PostType = groupish() ? "group_notice" : "friend_notice";
  } else if (ev.PostType == "group_increase" || ev.PostType == "group_decrease") {
    if (ev.NoticeType.empty()) ev.NoticeType = ev.PostType;
    ev.PostType = "group_notice";
  } else if (ev.PostType == "group_event" || ev.PostType == "group_member_event" ||
             ev.PostType == "group_member_notice") {
    ev.PostType = "group_notice";
  } else if (ev.PostType.empty() && !ev.GroupID.empty() && !ev.SubType.empty()) {
    ev.PostType = "group_notice";
  }
  // Request id and type: the top level, the body, then the request key object.
  ev.RequestID = R.first({k_request_id, k_seq, k_request_seq});
  if (ev.RequestID.empty()) ev.RequestID = b.first({k_request_id, k_seq, k_request_seq});
  if (ev.RequestID.empty()) ev.RequestID = k.first({k_request_id, k_seq, k_request_seq});
  ev.RequestType = R.first({k_request_type, k_type});
  if (ev.RequestType.empty()) ev.RequestType = b.first({k_request_type, k_type});
  if (ev.RequestType.empty()) ev.RequestType = k.first({k_request_type, k_type});
  // Request extra: only a value that reads as non-empty text stops the search.
  auto slotScalar = [](const Slot* sl) -> std::string_view {
    if (sl == nullptr) return {};
    if (sl->kind == VKind::String) return trim(sl->str.v());
    if (sl->kind == VKind::Number) return sl->str.v();
    return {};
  };
  const Slot* extra = R.firstValue({k_request_extra, k_extra});
  if (slotScalar(extra).empty()) {
    extra = b.firstValue({k_request_extra, k_extra});
    if (slotScalar(extra).empty()) extra = k.firstValue({k_request_extra, k_extra});
  }
  const WireSegments* segs = &sc.seg_r_;
  if (segs->segs.empty() && objectAt(R, k_msg)) segs = &sc.seg_m_;
  const bool has_extra = extra != nullptr && !extra->raw.empty();
  // Raw, RequestExtra and the segments' data share one copy of the text.
  SharedJsonBlock block(raw_text, 1 + (has_extra ? 1 : 0) + segs->segs.size());
  if (has_extra) ev.RequestExtra = block.slice(extra->raw.v());
  // Comment (a join request's message): the top level, then the body.
  ev.Comment = R.first({k_comment, k_message, k_reason, k_apply_message});
  if (ev.Comment.empty()) ev.Comment = b.first({k_comment, k_message, k_reason, k_apply_message});
  // Message segments, and the alternative text from the text segments when
  // the event gave none.
  ev.Message.reserve(segs->segs.size());
  for (const WireSeg& w : segs->segs) {
    if (w.plain) {
      json data = json::object();
      data["text"] = std::string(w.text);
      ev.Message.emplace_back(w.type, std::move(data));
    } else {
      ev.Message.emplace_back(w.type, w.data.empty() ? emptyObjectShared() : block.slice(w.data));
    }
  }
  if (ev.AltMessage.empty()) {
    std::string joined;
    for (const WireSeg& w : segs->segs) {
      if (w.type != "text") continue;
      if (w.plain) {
        joined += trim(w.text);
      } else {
        joined += sc.textOf(w.data);
      }
    }
    ev.AltMessage = std::string(trim(joined));
  }
  // A post type still missing comes from the notice type or the group.
  if (ev.PostType.empty()) {
    if (!ev.NoticeType.empty()) {
      ev.PostType = groupish() ? "group_notice" : "friend_notice";
    } else if (!ev.GroupID.empty()) {
      ev.PostType = "group_message";
    }
  }
  ev.Raw = block.slice(raw_text);
}

base::Error parseError(simdjson::error_code err) {
  return base::Error(fmt::format("解析 SDK 事件: {}", simdjson::error_message(err)), base::ErrorKind::Corrupt);
}

// Fills ev, a default Event, from a scanned top-level object whose text is raw.
simdjson::error_code eventOf(const Scanner& top, std::string_view raw, const char* padded_end, Event& ev) {
  const Rec& R = top.recs_[kR];
  if (R.scalarOf(k_post_type).empty()) {
    // A wrapped event: the payload's "event", else its "data" object.
    for (Key wrapper : {k_event, k_data}) {
      const Slot* s = R.get(wrapper);
      if (s == nullptr || s->kind != VKind::Object || s->raw.empty() || isEmptyObjectText(s->raw.v())) continue;
      Scanner& inner = scannerAt(1, padded_end);
      const std::string_view inner_text = s->raw.v();
      if (auto err = inner.scanEvent(inner_text, false)) return err;
      buildEvent(inner, inner_text, ev);
      return simdjson::SUCCESS;
    }
  }
  buildEvent(top, raw, ev);
  return simdjson::SUCCESS;
}

base::Result<Event> parsePaddedUnguarded(std::string_view text, const char* padded_end) {
  Scanner& top = scannerAt(0, padded_end);
  if (auto err = top.scanEvent(text, true)) return base::Fail(parseError(err));
  std::string_view raw = trimJsonSpaceRight(text);
  while (!raw.empty() && isJsonSpace(raw.front())) raw.remove_prefix(1);
  base::Result<Event> out(tl::in_place);
  if (auto err = eventOf(top, raw, padded_end, *out)) return base::Fail(parseError(err));
  return out;
}

// Every simdjson call above checks its error code; should one still throw,
// the payload counts as malformed instead of ending the reading task.
base::Result<Event> parsePadded(std::string_view text, const char* padded_end) {
  try {
    return parsePaddedUnguarded(text, padded_end);
  } catch (const simdjson::simdjson_error& e) {
    return base::Fail(parseError(e.error()));
  }
}

}  // namespace

base::Result<Event> ParseEvent(std::string_view payload_json, size_t readable) {
  const bool valid_utf8 = simdjson::validate_utf8(payload_json.data(), payload_json.size());
  if (valid_utf8 && readable >= payload_json.size() + simdjson::SIMDJSON_PADDING) {
    return parsePadded(payload_json, payload_json.data() + readable);
  }
  // Copy into a padded buffer, replacing invalid UTF-8 on the way.
  thread_local std::string buffer;
  if (valid_utf8) {
    buffer.assign(payload_json);
  } else {
    buffer = base::SanitizeUTF8(payload_json);
  }
  const size_t n = buffer.size();
  buffer.resize(n + simdjson::SIMDJSON_PADDING, '\0');
  const std::string_view text(buffer.data(), n);
  // parsePadded copies out everything it keeps, so the buffer may be reused.
  return parsePadded(text, buffer.data() + buffer.size());
}

std::optional<Event> ParseEventFrame(std::string_view frame, size_t readable, std::string_view* data,
                                     std::string* post_type) {
  if (readable < frame.size() + simdjson::SIMDJSON_PADDING) return std::nullopt;
  try {
    const char* padded_end = frame.data() + readable;
    Scanner& top = scannerAt(0, padded_end);
    std::string_view raw;
    if (!top.scanFrame(frame, &raw)) return std::nullopt;
    std::optional<Event> out(std::in_place);
    if (eventOf(top, raw, padded_end, *out)) return std::nullopt;
    *data = raw;
    post_type->assign(top.recs_[kR].scalarOf(k_post_type));
    return out;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
}

Event ParseEventValue(const json& payload) {
  if (!payload.is_object()) return *ParseEvent("{}");
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  auto ev = ParseEvent(text);
  if (!ev) return *ParseEvent("{}");
  return std::move(*ev);
}

}  // namespace sdk
