#include "sdk/markers.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace sdk {

namespace {

// The first two bytes of U+F000 and U+F001 in UTF-8.
constexpr std::string_view kMarkerLead = "\xEF\x80";

}  // namespace

bool StripMentionMarkers(std::string& text) {
  if (text.find(kMarkerLead) == std::string::npos && base::IsValidUTF8(text)) return false;
  // Decoding turns each invalid byte into U+FFFD: what is written back is
  // valid UTF-8 without either character.
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::DecodeUTF8(text)) {
    if (c != 0xF000 && c != 0xF001) base::AppendUTF8(out, c);
  }
  if (out == text) return false;
  text.swap(out);
  return true;
}

std::string WithoutMentionMarkers(std::string_view text) {
  std::string out(text);
  StripMentionMarkers(out);
  return out;
}

bool StripMentionMarkers(nlohmann::json& root) {
  bool changed = false;
  // Its own stack: the depth of a value is the sender's choice.
  std::vector<nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      changed = StripMentionMarkers(v->get_ref<std::string&>()) || changed;
    } else if (v->is_array() || v->is_object()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
  return changed;
}

bool JSONMayHoldMentionMarker(std::string_view text) {
  if (text.find(kMarkerLead) != std::string_view::npos) return true;
  // An escaped backslash before "u" only costs a strip that finds nothing.
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    const std::string_view hex = text.substr(i + 2, 4);
    if (hex.size() == 4 && (hex[0] == 'f' || hex[0] == 'F') && hex[1] == '0' && hex[2] == '0' &&
        (hex[3] == '0' || hex[3] == '1')) {
      return true;
    }
  }
  return false;
}

}  // namespace sdk
