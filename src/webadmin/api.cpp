/*
 * Turns handler results into JSON replies and request bodies into checked JSON values. Both
 * decoders go through parseBody, which applies the size and depth limits, and then judge the shape
 * of the value; on failure they have already written the 400 reply, so a caller just returns.
 * Successes and errors both end in writeEnvelope, which replaces the reply's status, parts and
 * body.
 */
#include "webadmin/api.h"

#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "webadmin/capabilities.h"

namespace webadmin {

namespace {

void writeEnvelope(Response& resp, int status, std::string text) {
  resp.status = status;
  resp.parts.clear();
  resp.Set("Content-Type", "application/json; charset=utf-8");
  resp.body = std::move(text);
}

}  // namespace

// The text is finished before resp is touched, so a value that cannot be written leaves no partial
// reply; the caller's status is then dropped for 500.
void WriteJSON(Response& resp, int status, const nlohmann::json& value) {
  base::JsonWriter w;
  w.BeginObject().Key("code").Int(0).Key("data").Value(value).Key("message").String("ok").EndObject();
  auto text = w.Finish(true);
  if (!text) {
    // A value that cannot be written (a non-finite number) is the
    // handler's fault.
    WriteError(resp, 500, "控制台请求发生异常，请稍后重试");
    return;
  }
  writeEnvelope(resp, status, std::move(*text));
}

// For the name a and the password b" the sum is 12 + 3 + 12 + 5 + 1 = 33 bytes: the quote in the
// password takes two.
size_t ShortestLoginBodyBytes(std::string_view username, std::string_view password) {
  auto quoted = [](std::string_view text) {
    size_t n = 2;
    for (const unsigned char c : text) {
      // These must be tested before the range below 0x20, which contains five of them and would
      // count six bytes instead of two.
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        n += 2;
      } else if (c < 0x20) {
        n += 6;  // \u00XX
      } else {
        n += 1;  // UTF-8 goes as it is
      }
    }
    return n;
  };
  constexpr std::string_view kName = "{\"username\":", kPassword = ",\"password\":", kEnd = "}";
  return kName.size() + quoted(username) + kPassword.size() + quoted(password) + kEnd.size();
}

int SaveErrorStatus(const base::Error& err) { return err.Is(base::ErrorKind::Io) ? 500 : 400; }

void WriteError(Response& resp, int status, std::string_view message) {
  std::string text = "{\"code\":" + std::to_string(status) + ",\"message\":";
  base::AppendJSONString(text, message);
  text += "}\n";
  writeEnvelope(resp, status, std::move(text));
}

namespace {

bool kindMatches(const nlohmann::json& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
      return v.is_string();
    case FieldKind::Bool:
      return v.is_boolean();
    case FieldKind::Int:
      if (v.is_number_integer()) return true;
      // 3.0 is no integer for the decoder; only integral literals are.
      return false;
    case FieldKind::Number:
      return v.is_number();
    case FieldKind::Object:
      return v.is_object();
    case FieldKind::Array:
      return v.is_array();
    case FieldKind::Any:
      return true;
  }
  return false;
}

}  // namespace

namespace {

// The first JSON value of the body; nothing when it does not parse, is over
// the size limit or nests deeper than base::kMaxJSONDepth.
std::optional<nlohmann::json> parseBody(const Request& req) {
  // A body over the limit is not read, so its flag has to be checked besides the size; exactly
  // kMaxBodyBytes still passes.
  if (req.body_too_large || req.body.size() > kMaxBodyBytes) return std::nullopt;
  auto value = base::ParseFirstJSONValue(base::SanitizeUTF8(req.body));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Iterative: it must not rely on the depth bound to stay off the stack's end.
void numbersToDouble(nlohmann::json& root) {
  // The pointers stay valid because only scalars are replaced in place; no array or object changes
  // size during the walk.
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      v = v.get<double>();
    } else if (v.is_structured()) {
      for (auto& e : v) pending.push_back(&e);
    }
  }
}

}  // namespace

bool DecodeObject(const Request& req, Response& resp, nlohmann::json& out, bool numbers_as_double) {
  auto value = parseBody(req);
  if (!value || !(value->is_null() || value->is_object())) {
    WriteError(resp, 400, kBadRequestText);
    return false;
  }
  out = value->is_null() ? nlohmann::json::object() : std::move(*value);
  if (numbers_as_double) numbersToDouble(out);
  return true;
}

// On failure out may already hold the fields accepted before the bad one, so it is meaningful only
// after true.
bool Decode(const Request& req, Response& resp, std::initializer_list<Field> fields, nlohmann::json& out) {
  auto fail = [&] {
    WriteError(resp, 400, kBadRequestText);
    return false;
  };
  auto parsed = parseBody(req);
  if (!parsed) return fail();
  nlohmann::json& value = *parsed;
  out = nlohmann::json::object();
  if (value.is_null()) return true;
  if (!value.is_object()) return fail();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == it.key()) {
        field = &f;
        break;
      }
    }
    // Folding case comes second, so a key that matches one declared name exactly is not taken by
    // another differing only in case.
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (base::EqualFold(f.name, it.key())) {
          field = &f;
          break;
        }
      }
    }
    // An undeclared key fails the whole body even when its value is null, since nulls are skipped
    // only afterwards.
    if (field == nullptr) return fail();
    if (it.value().is_null()) continue;
    if (!kindMatches(it.value(), field->kind)) return fail();
    // Keys that fold to one field overwrite each other in the object's sorted order: with
    // {"NAME":1,"name":2} the field name ends as 2.
    out[std::string(field->name)] = it.value();
  }
  return true;
}

RequestContext::RequestContext(const Request& req, std::chrono::nanoseconds timeout) {
  std::tie(ctx_, cancel_) = base::WithTimeout(req.ctx, timeout);
}

RequestContext::~RequestContext() { cancel_(); }

// An empty list is a success; nullopt means the reply is already written and the caller must not
// write another.
std::optional<std::vector<nlohmann::json>> FrameworkAccountsOrReply(AccountController* ctl,
                                                                    const base::ContextPtr& ctx, Response& resp,
                                                                    std::string_view unsupported) {
  if (ctl == nullptr) {
    WriteError(resp, 501, unsupported);
    return std::nullopt;
  }
  auto list = ctl->FrameworkAccounts(ctx);
  if (!list) {
    WriteError(resp, 503, list.error().message());
    return std::nullopt;
  }
  return std::move(*list);
}

}  // namespace webadmin
