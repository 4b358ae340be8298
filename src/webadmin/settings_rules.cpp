/*
 * Checks and normalises the settings that the console's pages send. normalizeFeatureSettingsInput
 * judges the body alone, by field type, and rewrites lists and addresses in place.
 * effectiveFeatureSettings then layers defaults, stored values and body and passes the result to
 * the module's own rules. Mail settings have a separate check that also rewrites the sender. A
 * RuleError without a value means that the rule holds; otherwise it is the message for the user.
 * The code keeps no changing state between calls.
 */
#include "webadmin/settings_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "base/numbers.h"
#include "base/text.h"
#include "suite/group_defaults.h"

namespace webadmin {

namespace {

using nlohmann::json;

// The text of a key: its string, or empty.
std::string textOf(const json& obj, std::string_view key) {
  // A missing key, a value of another type and an empty string all read the same. A rule that must
  // tell them apart has to look at the member itself.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into obj, so it must not be used after obj is changed or destroyed.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool isTrue(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  // Only a JSON true counts; 1 and the text "true" do not.
  return v && v->is_boolean() && v->get<bool>();
}

// A decimal integer with an optional sign.
std::optional<int64_t> parseDecimal(std::string_view s) { return base::ParseWholeText(s, {.plus = true}); }

// Unsigned 64-bit decimal other than 0, digits only.
bool qqEntry(std::string_view s) {
  auto v = base::ReadDigits(s);
  return v && *v != 0;
}

bool isSeparator(char c, std::string_view seps) { return seps.find(c) != std::string_view::npos; }

// Runs of separators give no empty pieces: "1,, 2" split at commas and blanks gives "1" and "2".
std::vector<std::string> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (isSeparator(c, seps)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be cleared before it collects the
      // next piece.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct URIParts {
  std::string scheme, userinfo, host, path;
  bool has_userinfo = false, has_query = false, has_fragment = false;
};

// An absolute URI "scheme://authority/path?query#fragment"; nothing for a
// text that is none (no scheme, a blank or control character).
std::optional<URIParts> parseAbsoluteURI(std::string_view s) {
  // Rejects blanks and control characters anywhere in the text. Bytes from 0x80 up pass, so
  // non-ASCII addresses are not refused here.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URIParts u;
  u.scheme = base::AsciiLower(s.substr(0, colon));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = s.substr(colon + 3);
  // The fragment is cut first, because a '?' behind the '#' belongs to the fragment and must not
  // count as a query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  // Without a slash the position is npos, and the substring is then the whole rest.
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  // Host without the port; a bracketed IPv6 literal keeps its brackets.
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 address contains colons, so the closing bracket ends it and not the first colon:
    // "[::1]:80" gives "[::1]".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(0, close + 1));
  } else {
    // What follows the colon is dropped unchecked: "h:8080" gives "h".
    u.host = std::string(authority.substr(0, authority.find(':')));
  }
  return u;
}

bool audioExtension(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: "a.mp3/b" has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  static const std::array<std::string_view, 9> exts = {".aac", ".amr", ".flac", ".m4a", ".mp3",
                                                       ".ogg", ".opus", ".silk", ".wav"};
  // Compared in lower case, so "A.MP3" counts as ".mp3".
  std::string ext = base::AsciiLower(path.substr(dot));
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Bare address of one RFC 5322 mailbox ("addr" or "Name <addr>"); nothing
// when the text is none.
std::optional<std::string> parseMailbox(std::string_view s) {
  std::string_view addr = s;
  if (auto lt = s.rfind('<'); lt != std::string_view::npos) {
    if (s.empty() || s.back() != '>') return std::nullopt;
    addr = s.substr(lt + 1, s.size() - lt - 2);
    std::string_view name = base::TrimSpace(s.substr(0, lt));
    // A quoted name may contain characters that a bare one may not, such as '@', so it is left out
    // of the scan below.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = {};
    for (char c : name)
      if (c == '<' || c == '>' || c == '@' || c == '"' || c == '\r' || c == '\n') return std::nullopt;
  }
  if (addr.empty()) return std::nullopt;
  auto at = addr.rfind('@');
  // Both sides of the '@' must have text. An '@' further left ends up in the local part, where the
  // character check refuses it.
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return std::nullopt;
  std::string_view local = addr.substr(0, at), domain = addr.substr(at + 1);
  // The dot is included here, and the check after the loop limits where it may stand.
  static constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~.";
  // The bytes are unsigned because isalnum is undefined for negative values. Non-ASCII letters
  // pass in the local part and in the domain.
  for (unsigned char c : local)
    if (!(std::isalnum(c) || c >= 0x80 || kAtext.find(static_cast<char>(c)) != std::string_view::npos))
      return std::nullopt;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return std::nullopt;
  // An empty label means a dot at either end or two in a row. A single label passes, so
  // "root@localhost" is accepted.
  for (const auto& label : base::Split(domain, "."))
    if (label.empty()) return std::nullopt;
  for (unsigned char c : domain)
    if (!(std::isalnum(c) || c >= 0x80 || c == '-' || c == '.')) return std::nullopt;
  return std::string(addr);
}

// The result points into page.Fields and lasts only as long as the page does.
const suite::Field* findField(const suite::Module& page, std::string_view key) {
  for (const auto& f : page.Fields)
    if (f.Key == key) return &f;
  return nullptr;
}

// Rule helpers over the effective object.
RuleError above0(const json& s, std::string_view key, std::string_view label) {
  const json* v = member(s, key);
  // A missing value, a value that is no integer and one that is too small all end in the same
  // message.
  auto [n, ok] = v ? strictWebInteger(*v) : std::pair<int64_t, bool>{0, false};
  if (!ok || n <= 0) return std::string(label) + "必须大于 0";
  return std::nullopt;
}

// A mute length in minutes: above 0 and at most 30 days, as the chat
// commands store it.
RuleError muteMinutes(const json& s, std::string_view key, std::string_view label) {
  if (RuleError err = above0(s, key, label)) return err;
  // above0 has passed, so the member exists and is an integer and the pointer cannot be null.
  // 43200 is 30 days of 24 hours of 60 minutes.
  if (strictWebInteger(*member(s, key)).first > 43200)
    return std::string(label) + "不能超过 43200 分钟：单次禁言最长为 30 天";
  return std::nullopt;
}

RuleError inRange(const json& s, std::string_view key, std::string_view label, int64_t lo, int64_t hi) {
  const json* v = member(s, key);
  auto [n, ok] = v ? strictWebInteger(*v) : std::pair<int64_t, bool>{0, false};
  // Both bounds are allowed values.
  if (!ok || n < lo || n > hi)
    return std::string(label) + "范围必须是 " + std::to_string(lo) + "-" + std::to_string(hi);
  return std::nullopt;
}

// The word must match exactly, including case. A missing value is refused like an unknown one.
RuleError oneOf(const json& s, std::string_view key, std::string_view label,
                std::initializer_list<std::string_view> words) {
  const json* v = member(s, key);
  if (v && v->is_string()) {
    const auto& t = v->get_ref<const std::string&>();
    for (auto w : words)
      if (t == w) return std::nullopt;
  }
  return std::string(label) + "选项无效";
}

}  // namespace

// Puts user text in quotes for a message, with control characters made visible so that they cannot
// break the line.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  auto runes = base::DecodeUTF8(s);
  for (char32_t c : runes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xfffd) {
          char buf[16];
          if (c < 0x100)
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          else
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          base::AppendUTF8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// The second value tells whether the number is usable; when it is false the first is 0 and means
// nothing. Number texts such as "5" are refused.
std::pair<int64_t, bool> strictWebInteger(const json& v) {
  // Must come before the integer test, which in this JSON library is also true for unsigned
  // numbers and would let those above INT64_MAX turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v.is_number_integer()) return {v.get<int64_t>(), true};
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float is accepted when it has no fraction: 5.0 gives 5, and 5.5 is refused.
    if (!std::isfinite(d) || std::trunc(d) != d) return {0, false};
    // 2^63 itself does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return {0, false};
    auto n = static_cast<int64_t>(d);
    if (static_cast<double>(n) != d) return {0, false};
    return {n, true};
  }
  return {0, false};
}

// Null gives an empty list, while a value of the wrong type gives no result, so callers can tell
// "none" from "malformed".
std::optional<std::vector<std::string>> normalizeWebTags(const json& value) {
  std::vector<std::string> pieces;
  if (value.is_null()) return pieces;
  if (value.is_array()) {
    for (const auto& e : value) {
      // One element that is not text refuses the whole list. Elements are not split, so "a b" in
      // an array stays one entry, while the same plain text gives two.
      if (!e.is_string()) return std::nullopt;
      pieces.push_back(e.get<std::string>());
    }
  } else if (value.is_string()) {
    pieces = splitAny(value.get_ref<const std::string&>(), "\n\r ,;\t");
  } else {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& p : pieces) {
    std::string t = base::Trimmed(p);
    // The first occurrence keeps its place: "b, a, b" gives "b" and "a". Trimming comes first, so
    // entries that differ only in outer blanks are duplicates.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

RuleError normalizeRestHours(const json& value, std::vector<std::string>& hours) {
  auto tags = normalizeWebTags(value);
  if (!tags) return std::string("休息小时格式无效");
  // The set holds numbers, so different spellings of an hour merge and the result is ascending:
  // "22 7 07" gives "7" and "22".
  std::set<int64_t> seen;
  for (const auto& t : *tags) {
    auto n = parseDecimal(t);
    if (!n || *n < 0 || *n > 23) return "休息小时 " + QuoteText(t) + " 无效，必须是 0-23";
    seen.insert(*n);
  }
  // The output is touched only after all entries have passed, so a refused value leaves it
  // unchanged.
  hours.clear();
  for (auto h : seen) hours.push_back(std::to_string(h));
  return std::nullopt;
}

bool webSelectOptionAllowed(std::string_view text, const suite::Field& field) {
  for (const auto& opt : field.Options) {
    std::string_view o = opt;
    // The value of an option is the part before its first '|'. Without one, find gives npos and
    // the whole option is compared.
    if (base::TrimSpace(o.substr(0, o.find('|'))) == text) return true;
  }
  return false;
}

RuleError validatePublicHTTPBaseURL(std::string_view text) {
  auto u = parseAbsoluteURI(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_userinfo || u->has_query ||
      u->has_fragment)
    return std::string("插件公网地址必须是完整的 http(s) 地址，且不能包含账号、查询参数或片段");
  return std::nullopt;
}

RuleError validateNumericTagList(const json& value, std::string_view label) {
  auto tags = normalizeWebTags(value);
  // A value that is no tag list is not judged here; the function looks only at the entries of a
  // readable one.
  if (!tags) return std::nullopt;
  for (const auto& t : *tags)
    if (!qqEntry(t)) return std::string(label) + " " + QuoteText(t) + " 无效";
  return std::nullopt;
}

// Takes one positive number or two joined by '|', smallest first: "5", "5|5" and "5|10" pass,
// while "10|5", "0" and "1|2|3" do not.
bool validPositiveIntegerRange(std::string_view text) {
  auto parts = base::Split(base::TrimSpace(text), "|");
  if (parts.empty() || parts.size() > 2) return false;
  auto first = parseDecimal(base::TrimSpace(parts[0]));
  if (!first || *first <= 0) return false;
  if (parts.size() == 2) {
    auto second = parseDecimal(base::TrimSpace(parts[1]));
    if (!second || *second < *first) return false;
  }
  return true;
}

bool validWebAudioResource(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  // Without "://" the text is taken as a file path, and only its extension is checked, not whether
  // the file exists.
  if (t.find("://") == std::string_view::npos) return audioExtension(t);
  auto u = parseAbsoluteURI(t);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return false;
  return audioExtension(u->path);
}

// Stops at the first problem, so after an error the body may already be partly rewritten and
// should not be saved. A page that declares no fields is passed without any check.
RuleError normalizeFeatureSettingsInput(json& body, const suite::Module& page) {
  if (page.Fields.empty()) return std::nullopt;
  if (!body.is_object()) return std::string("请求格式无效");
  for (auto it = body.begin(); it != body.end(); ++it) {
    const suite::Field* f = findField(page, it.key());
    // Unknown keys are refused, not dropped, so a misspelt one does not go unnoticed.
    if (!f) return "配置项 " + QuoteText(it.key()) + " 不属于" + page.Title;
    json& v = it.value();
    const std::string& kind = f->Type;
    if (kind == "tags") {
      // normalizeWebTags would also take a plain text, so the array is demanded here.
      if (!v.is_array()) return f->Label + "必须是文本列表";
      auto tags = normalizeWebTags(v);
      if (!tags) return f->Label + "格式无效";
      // Replaces the value under an existing key, which leaves the iterator of the loop valid.
      v = *tags;
    } else if (kind == "text" || kind == "password" || kind == "textarea") {
      if (!v.is_string()) return f->Label + "必须是文本";
    } else if (kind == "number") {
      if (!strictWebInteger(v).second) return f->Label + "必须是整数";
    } else if (kind == "select") {
      if (!v.is_string() || !webSelectOptionAllowed(v.get_ref<const std::string&>(), *f)) return f->Label + "选项无效";
    } else if (kind == "switch") {
      if (!v.is_boolean()) return f->Label + "必须是开关值";
    }
  }
  // Runs after the type checks, so an hour list declared as tags is already trimmed here.
  if (page.ID == "hourly") {
    if (auto it = body.find("rest_hours"); it != body.end()) {
      std::vector<std::string> hours;
      if (auto err = normalizeRestHours(*it, hours)) return err;
      *it = hours;
    }
    if (auto it = body.find("voice_base_url"); it != body.end() && it->is_string()) {
      std::string t = base::Trimmed(it->get_ref<const std::string&>());
      while (!t.empty() && t.back() == '/') t.pop_back();
      *it = t;
    }
  }
  // Pairs of page ID and list field whose entries must be non-zero numbers.
  static const std::array<std::pair<std::string_view, std::string_view>, 5> qqKeys = {{
      {"self-recall", "bot_qqs"},
      {"review", "exempt_qqs"},
      {"qa", "skip_qqs"},
      {"feedback-settings", "notify_qqs"},
      {"recall-notice", "notify_qqs"},
  }};
  for (const auto& [module, key] : qqKeys) {
    if (page.ID != module) continue;
    auto it = body.find(key);
    if (it == body.end()) continue;
    auto tags = normalizeWebTags(*it);
    if (!tags) continue;
    for (const auto& t : *tags)
      if (!qqEntry(t)) return "QQ " + QuoteText(t) + " 无效";
  }
  return std::nullopt;
}

// Only a switch that goes from off to on has an effect here, so saving an unchanged page again
// does not turn qr_monitor back on.
void normalizeMediaPolicyTransition(const json& current, json& body) {
  if (!body.is_object()) return;
  // Kick and mute exclude each other, and the one newly switched on wins. If both are new, kick
  // wins because it is tested first. If kick was already on and mute is new, the branch below
  // turns kick off.
  if (isTrue(body, "qr_kick") && !isTrue(current, "qr_kick")) {
    body["qr_monitor"] = true;
    body["qr_mute"] = false;
  } else if (isTrue(body, "qr_mute") && !isTrue(current, "qr_mute")) {
    body["qr_monitor"] = true;
    body["qr_kick"] = false;
  }
  if (isTrue(body, "qr_recall") && !isTrue(current, "qr_recall")) body["qr_monitor"] = true;
}

// Must list the same modules as the branches of validateEffectiveFeatureSettings: the save skips
// the merge and the rules for a module that is missing here.
bool isValidatedModule(std::string_view module) {
  static const std::array<std::string_view, 16> ids = {
      "anti-spam", "self-recall",       "command-cooldown", "card-management", "review",       "hourly",
      "qa",        "advertising",       "mantou",           "entertainment",   "join-switches", "feedback-settings",
      "inactive-members", "voice-system", "points",         "recall-notice"};
  return std::find(ids.begin(), ids.end(), module) != ids.end();
}

RuleError effectiveFeatureSettings(std::string_view module, const json& current, const json& body, json& effective) {
  // The output is cleared first, so it must not be the same object as current or body.
  effective = json::object();
  json defaults;
  if (module == "join-switches") {
    defaults = suite::DefaultJoinSwitchSettings();
  } else {
    json all = suite::DefaultFeatureModuleSettings();
    if (auto it = all.find(module); it != all.end()) defaults = *it;
  }
  // Later layers win key by key: a default of 5, a stored 10 and a sent 20 give 20. Nested objects
  // are replaced whole, not merged. A layer that is no object, such as the defaults of an unknown
  // module, is skipped.
  for (const json* layer : std::initializer_list<const json*>{&defaults, &current, &body})
    if (layer->is_object())
      for (auto it = layer->begin(); it != layer->end(); ++it) effective[it.key()] = it.value();
  return validateEffectiveFeatureSettings(module, effective);
}

// Expects the merged object, because rules that link two fields need the values the body did not
// send. A module without a branch passes.
RuleError validateEffectiveFeatureSettings(std::string_view module, const json& s) {
  RuleError err;
  // The checks in the list have all run by the time this is called; the order decides only which
  // message is shown. Each one must therefore cope with values that another would refuse.
  auto first = [&](std::initializer_list<RuleError> checks) -> RuleError {
    for (const auto& e : checks)
      if (e) return e;
    return std::nullopt;
  };
  if (module == "qa") {
    const json* v = member(s, "cooldown_seconds");
    auto [n, ok] = v ? strictWebInteger(*v) : std::pair<int64_t, bool>{0, false};
    if (!ok || n < 0) return std::string("回复冷却必须是大于或等于 0 的整数");
  } else if (module == "points") {
    if (!validPositiveIntegerRange(base::Trimmed(textOf(s, "sign_points"))))
      return std::string("签到金币必须是正整数或“最小值|最大值”");
    return above0(s, "title_cost", "兑换头衔金币");
  } else if (module == "review") {
    if ((err = oneOf(s, "action", "申请处理方式", {"ignore", "approve", "ask", "reject"}))) return err;
    const json* v = member(s, "min_level");
    auto [n, ok] = v ? strictWebInteger(*v) : std::pair<int64_t, bool>{0, false};
    // A level of 0 passes only while level_check_enabled is off. A missing or non-integer level is
    // refused in either case.
    if (!ok || n < 0 || n > 255 || (isTrue(s, "level_check_enabled") && n == 0))
      return std::string("最低 QQ 等级必须是 1-255；关闭等级审核时可为 0");
    return above0(s, "timeout_minutes", "验证码限时");
  } else if (module == "hourly") {
    if ((err = oneOf(s, "mode", "报时模式", {"text", "voice"}))) return err;
    std::vector<std::string> hours;
    const json* rest = member(s, "rest_hours");
    // Only the error matters here and the sorted hours are dropped, since the object is constant.
    // A missing value counts as null and so as no rest hours.
    if ((err = normalizeRestHours(rest ? *rest : json(), hours))) return err;
    const json* url = member(s, "voice_base_url");
    // Needed because textOf turns a value of another type into an empty text, which would pass as
    // "no address".
    if (url && !url->is_string()) return std::string("插件公网地址必须是文本");
    std::string address = base::Trimmed(textOf(s, "voice_base_url"));
    if (!address.empty())
      if ((err = validatePublicHTTPBaseURL(address))) return err;
    // Text mode works without an address, but one that is given must still be valid.
    if (textOf(s, "mode") == "voice" && address.empty()) return std::string("语音报时必须填写 http(s) 插件公网地址");
  } else if (module == "mantou") {
    // Rewards and the invite count start at 1, while the daily limits may be 0.
    return first({inRange(s, "join_value", "入群奖励馒头", 1, 1000000000),
                  inRange(s, "invite_count", "每邀请人数要求", 1, 1000000000),
                  inRange(s, "invite_value", "邀请奖励馒头", 1, 1000000000),
                  inRange(s, "sign_value", "签到奖励馒头", 1, 1000000000),
                  inRange(s, "join_limit", "每日入群奖励上限", 0, 1000000000),
                  inRange(s, "invite_limit", "每日邀请奖励上限", 0, 1000000000),
                  inRange(s, "sign_limit", "每日签到奖励上限", 0, 1000000000)});
  } else if (module == "anti-spam") {
    return first({above0(s, "window_seconds", "检测时间"), above0(s, "max_messages", "触发消息数量"),
                  muteMinutes(s, "mute_minutes", "刷屏禁言时间"),
                  oneOf(s, "action", "刷屏处理方式", {"warn", "mute", "kick"})});
  } else if (module == "advertising") {
    return first({muteMinutes(s, "mute_minutes", "禁言词时间"), muteMinutes(s, "warning_mute_minutes", "警告词时间"),
                  above0(s, "warning_threshold", "警告次数"),
                  oneOf(s, "warning_action", "警告处理方式", {"mute", "kick"})});
  } else if (module == "self-recall") {
    return inRange(s, "delay_seconds", "撤回延迟", 1, 86400);
  } else if (module == "voice-system") {
    // The text "://" marks an address, which cannot serve as a local directory.
    if (base::Trimmed(textOf(s, "voice_directory")).find("://") != std::string::npos)
      return std::string("语音资源根目录必须是服务器本地目录");
    for (std::string_view key :
         {"insult_resources", "green_tea_resources", "coquetry_resources", "meme_resources", "song_resources"}) {
      const json* v = member(s, key);
      auto tags = v ? normalizeWebTags(*v) : std::optional<std::vector<std::string>>();
      // A missing or unreadable list is skipped, so leaving out a kind of voice is no error.
      if (!tags) continue;
      for (const auto& t : *tags)
        if (!validWebAudioResource(t)) return "语音资源 " + QuoteText(t) + " 不是支持的音频文件路径或 http(s) 地址";
    }
  } else if (module == "entertainment") {
    return inRange(s, "cooldown_seconds", "娱乐冷却", 0, 86400);
  } else if (module == "join-switches") {
    std::string voice = base::Trimmed(textOf(s, "voice_content"));
    // A resource that is filled in is checked even while join_voice is off, so switching it on
    // later does not meet a bad value.
    if (!voice.empty() && !validWebAudioResource(voice))
      return std::string("新人语音资源必须是支持的本地音频路径或 http(s) 地址");
    if (isTrue(s, "join_voice") && voice.empty()) return std::string("开启入群语音前必须填写新人语音资源");
    // Each switch with the text it needs. The text may be empty as long as its switch is off.
    static const std::array<std::pair<std::string_view, std::string_view>, 8> pairs = {{
        {"join_welcome", "welcome_content"},
        {"join_private", "private_content"},
        {"leave_tip", "leave_content"},
        {"kick_tip", "kick_content"},
        {"admin_set_tip", "admin_set_content"},
        {"admin_unset_tip", "admin_unset_content"},
        {"join_email", "join_email_content"},
        {"leave_email", "leave_email_content"},
    }};
    for (const auto& [sw, content] : pairs)
      if (isTrue(s, sw) && base::Trimmed(textOf(s, content)).empty())
        return "开启对应提示前必须填写" + std::string(content);
  } else if (module == "card-management") {
    return first({inRange(s, "max_like_count", "单次最大点赞数", 1, 20),
                  oneOf(s, "violation_action", "违禁名片处理方式", {"mute", "kick"})});
  } else if (module == "command-cooldown") {
    return above0(s, "seconds", "冷却时间");
  } else if (module == "inactive-members") {
    if (base::Trimmed(textOf(s, "notification")).empty()) return std::string("未发言通知内容不能为空");
  } else if (module == "recall-notice" || module == "feedback-settings") {
    const json* v = member(s, "notify_qqs");
    // A missing list becomes null, which reads as empty and passes.
    return validateNumericTagList(v ? *v : json(), module == "recall-notice" ? "撤回通知 QQ" : "留言通知 QQ");
  }
  return std::nullopt;
}

// Takes the body by reference because it rewrites the sender. The other fields are only checked.
RuleError validateJoinEmailSettings(json& body) {
  const json* port = member(body, "smtp_port");
  auto [portValue, portOK] = port ? strictWebInteger(*port) : std::pair<int64_t, bool>{0, false};
  const json* groups = member(body, "groups");
  auto groupTags = groups ? normalizeWebTags(*groups) : std::optional<std::vector<std::string>>();
  // One filled field is enough to make the form count as configured, and then host, port and
  // sender are all required. A port of 0 and an empty group list do not count. An entirely empty
  // form passes, so that the caller can treat it as switching mail off.
  bool configures = !base::Trimmed(textOf(body, "smtp_host")).empty() ||
                    !base::Trimmed(textOf(body, "sender")).empty() ||
                    !base::Trimmed(textOf(body, "sender_name")).empty() || (portOK && portValue != 0) ||
                    (groupTags && !groupTags->empty());
  if (!configures) return std::nullopt;
  std::string host = base::Trimmed(textOf(body, "smtp_host"));
  // The colon keeps out a scheme or an attached port: "mail.example:465" is refused because the
  // port has its own field. IPv6 addresses are refused by the same test.
  if (host.empty() || host.find_first_of("/\\: \t\r\n") != std::string::npos)
    return std::string("SMTP 地址格式无效，请填写域名或 IP，不要包含协议和端口");
  if (!portOK || portValue < 1 || portValue > 65535) return std::string("SMTP 端口必须在 1-65535 之间");
  auto address = parseMailbox(base::Trimmed(textOf(body, "sender")));
  if (!address || address->find_first_of("\r\n") != std::string::npos) return std::string("发件邮箱格式无效");
  body["sender"] = *address;
  return validateNumericTagList(groups ? *groups : json(), "指定群号");
}

}  // namespace webadmin
