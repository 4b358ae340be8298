// libFuzzer target for the console's body decoding: the whole input is a
// request body given to Decode (declared fields of every kind) and to
// DecodeObject (numbers kept and turned into doubles). Built by the fuzz
// build (make fuzz); every test run replays tests/fuzz/console_body.
// Checks: no crash at any nesting; a refusal is the bad-request answer; an
// accepted body is an object within the depth bound holding only declared
// fields of their kinds (doubles where asked), and its answer is written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "webadmin/api.h"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool refused(const webadmin::Response& resp) {
  return resp.status == 400 &&
         resp.body == "{\"code\":400,\"message\":\"" + std::string(webadmin::kBadRequestText) + "\"}\n";
}

// Every number is a double, walked without recursion.
bool allDoubles(const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json& v = *pending.back();
    pending.pop_back();
    if (v.is_number() && !v.is_number_float()) return false;
    if (v.is_structured()) {
      for (const auto& e : v) pending.push_back(&e);
    }
  }
  return true;
}

void answerIsWritten(const json& value) {
  webadmin::Response resp;
  webadmin::WriteJSON(resp, 200, value);
  check(resp.status == 200);
  auto back = base::ParseJSON(resp.body, base::kMaxJSONDepth + 1);
  check(back.has_value() && back->value("data", json()) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webadmin::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);

  for (bool as_double : {true, false}) {
    webadmin::Response resp;
    json out;
    if (!webadmin::DecodeObject(req, resp, out, as_double)) {
      check(refused(resp));
      continue;
    }
    check(out.is_object() && !base::JSONValueNestingExceeds(out));
    if (as_double) check(allDoubles(out));
    answerIsWritten(out);
  }

  using webadmin::FieldKind;
  webadmin::Response resp;
  json out;
  if (!webadmin::Decode(req, resp,
                        {{"name", FieldKind::String},
                         {"count", FieldKind::Int},
                         {"ratio", FieldKind::Number},
                         {"on", FieldKind::Bool},
                         {"obj", FieldKind::Object},
                         {"list", FieldKind::Array},
                         {"any", FieldKind::Any}},
                        out)) {
    check(refused(resp));
    return 0;
  }
  check(out.is_object() && !base::JSONValueNestingExceeds(out));
  for (const auto& [key, v] : out.items()) {
    check(!v.is_null());
    if (key == "name") check(v.is_string());
    else if (key == "count") check(v.is_number_integer());
    else if (key == "ratio") check(v.is_number());
    else if (key == "on") check(v.is_boolean());
    else if (key == "obj") check(v.is_object());
    else if (key == "list") check(v.is_array());
    else check(key == "any");
  }
  answerIsWritten(out);
  return 0;
}
