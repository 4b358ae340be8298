/*
 * Turns the text of config.json into a checked Config and back, and derives addresses, scopes and
 * login data from it. One table, built by layout, ties the JSON keys to fields; decodeInto reads
 * through it and writeFields writes through it, so both directions share the same keys. Decoding
 * lays the file's keys over the default values, then calls normalize before Validate, because the
 * rules expect trimmed, lower-cased texts and an interval that is no longer 0. No state is kept
 * between calls.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "config/config_internal.h"

namespace config {

namespace {

using ojson = nlohmann::ordered_json;

// An unset variable and a blank one both come back as an empty string. The null test is needed
// because building a string from a null pointer is undefined.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

// Binds a JSON key of a section to the field it fills.
struct FieldRef {
  // A view, not a copy: the keys are string literals in layout, which live as long as the program.
  std::string_view key;
  // The helpers below set one of these pointers or the section, and that choice tells the decoder
  // and the writer which type to expect. The pointers lead into a Config that must stay alive and
  // in place while the table is used.
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  bool* flag = nullptr;
  std::vector<std::string>* list = nullptr;
  // Non-empty marks a section; this is tested before the pointers, so a section needs at least one
  // field.
  std::vector<FieldRef> section;
};

FieldRef textField(std::string_view k, std::string* p) {
  FieldRef f;
  f.key = k;
  f.text = p;
  return f;
}
FieldRef intField(std::string_view k, int64_t* p) {
  FieldRef f;
  f.key = k;
  f.integer = p;
  return f;
}
FieldRef boolField(std::string_view k, bool* p) {
  FieldRef f;
  f.key = k;
  f.flag = p;
  return f;
}
FieldRef listField(std::string_view k, std::vector<std::string>* p) {
  FieldRef f;
  f.key = k;
  f.list = p;
  return f;
}
FieldRef sectionField(std::string_view k, std::vector<FieldRef> fields) {
  FieldRef f;
  f.key = k;
  f.section = std::move(fields);
  return f;
}

// The file's layout, in the order it is written.
std::vector<FieldRef> layout(Config& c) {
  // A key has to be listed here to be read or written; without an entry it is ignored on load and
  // absent from the next save.
  return {
      sectionField("sdk", {textField("host", &c.SDK.Host), intField("port", &c.SDK.Port)}),
      listField("bot_uins", &c.BotUINs),
      listField("super_admins", &c.SuperAdmins),
      listField("enabled_groups", &c.EnabledGroups),
      textField("command_prefix", &c.CommandPrefix),
      sectionField("auto_approve", {boolField("enabled", &c.AutoApprove.Enabled),
                                    listField("group_ids", &c.AutoApprove.GroupIDs),
                                    listField("reject_words", &c.AutoApprove.RejectWords),
                                    textField("reject_reason", &c.AutoApprove.RejectReason),
                                    boolField("approve_bot_invites", &c.AutoApprove.ApproveInvite)}),
      sectionField("welcome", {boolField("enabled", &c.Welcome.Enabled),
                               listField("group_ids", &c.Welcome.GroupIDs),
                               textField("message", &c.Welcome.Message)}),
      sectionField("moderation", {boolField("enabled", &c.Moderation.Enabled),
                                  listField("group_ids", &c.Moderation.GroupIDs),
                                  listField("forbidden_words", &c.Moderation.ForbiddenWords),
                                  intField("mute_duration_seconds", &c.Moderation.MuteDurationSec),
                                  boolField("recall_message", &c.Moderation.RecallMessage)}),
      sectionField("web_admin", {boolField("enabled", &c.WebAdmin.Enabled),
                                 boolField("require_login", &c.WebAdmin.RequireLogin),
                                 textField("host", &c.WebAdmin.Host), intField("port", &c.WebAdmin.Port),
                                 textField("data_file", &c.WebAdmin.DataFile)}),
      sectionField("updates", {boolField("enabled", &c.Updates.Enabled),
                               textField("manifest_url", &c.Updates.ManifestURL),
                               intField("check_interval_minutes", &c.Updates.CheckIntervalMinutes),
                               boolField("auto_install", &c.Updates.AutoInstall)}),
      textField("log_level", &c.LogLevel),
  };
}

base::Error typeError(const ojson& v, const std::string& where, std::string_view type) {
  // For a port given as text, the wording built here is "field sdk.port of type int64".
  return base::UnmarshalTypeError(v, "field " + where + " of type " + std::string(type));
}

// Declared ahead because decodeField and decodeInto call each other, one level of nesting at a
// time.
base::Status decodeInto(const ojson& obj, std::vector<FieldRef>& fields, const std::string& prefix);

base::Status decodeField(const ojson& v, FieldRef& f, const std::string& where) {
  if (!f.section.empty()) {
    // Null leaves the section's fields as they are, like an absent key.
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return base::Fail(typeError(v, where, "object"));
    return decodeInto(v, f.section, where + ".");
  }
  if (f.list != nullptr) {
    // Null empties a list, whereas for the other kinds it leaves the field alone.
    if (v.is_null()) {
      f.list->clear();
      return base::Ok();
    }
    if (!v.is_array()) return base::Fail(typeError(v, where, "[]string"));
    // Built aside and moved in once all elements have passed, so a bad element leaves the field
    // untouched.
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      // A null element becomes an empty string, which normalizeIDs drops later.
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return base::Fail(typeError(e, where, "string"));
      }
    }
    *f.list = std::move(out);
    return base::Ok();
  }
  if (v.is_null()) return base::Ok();
  if (f.text != nullptr) {
    if (!v.is_string()) return base::Fail(typeError(v, where, "string"));
    *f.text = v.get<std::string>();
  } else if (f.flag != nullptr) {
    if (!v.is_boolean()) return base::Fail(typeError(v, where, "bool"));
    *f.flag = v.get<bool>();
  } else if (f.integer != nullptr) {
    // Only an integral literal that fits: 1.0, 1e3 and fractions are refused.
    auto n = base::DecodeInt64(v);
    if (!n) return base::Fail(typeError(v, where, "int64"));
    *f.integer = *n;
  }
  return base::Ok();
}

base::Status decodeInto(const ojson& obj, std::vector<FieldRef>& fields, const std::string& prefix) {
  // Keys apply in document order. If "port" and "PORT" both appear in a section, they reach the
  // same field and the later one wins.
  for (const auto& [key, value] : obj.items()) {
    FieldRef* match = nullptr;
    // The exact spelling is tried first over the whole table; ignoring case is the fallback, so
    // "Port" still fills port.
    for (auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (auto& f : fields) {
        if (base::EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are ignored
    // The path takes the table's spelling: "Port" inside "SDK" is reported as sdk.port. The first
    // failing field ends the decoding.
    if (auto st = decodeField(value, *match, prefix + std::string(match->key)); !st) return st;
  }
  return base::Ok();
}

// Recursion follows the table, so the output has its key order and includes fields still at their
// defaults and empty lists.
void writeFields(base::JsonWriter& w, const std::vector<FieldRef>& fields) {
  w.BeginObject();
  for (const auto& f : fields) {
    w.Key(f.key);
    if (!f.section.empty()) {
      writeFields(w, f.section);
    } else if (f.list != nullptr) {
      w.BeginArray();
      for (const auto& s : *f.list) w.String(s);
      w.EndArray();
    } else if (f.text != nullptr) {
      w.String(*f.text);
    } else if (f.integer != nullptr) {
      w.Int(*f.integer);
    } else if (f.flag != nullptr) {
      w.Bool(*f.flag);
    }
  }
  w.EndObject();
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Compares exact bytes and doesn't rely on the list being sorted.
bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool validManifestURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  return base::AsciiLower(u->scheme()) == "https" && u->has_authority() && !u->encoded_host().empty() &&
         !u->has_userinfo() && !u->has_fragment();
}

// Strips whole runs of brackets at both ends, paired or not: "[::1]" becomes "::1".
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(s);
  // Sized for an IPv6 address, the larger of the two; the bytes themselves are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace

namespace internal {

// Trims before testing for blanks and repeats, so {" 20002", "10001", "20002", ""} gives {"10001",
// "20002"}. The order is by bytes, not by number: "100000" sorts before "99999".
std::vector<std::string> normalizeIDs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    std::string v(base::TrimSpace(e));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> normalizeWords(const std::vector<std::string>& list) {
  std::vector<std::string> lowered;
  lowered.reserve(list.size());
  // Lower-casing comes before the repeat test, so "Spam" and "spam " end up as one entry.
  for (const auto& e : list) lowered.push_back(base::ToLower(base::TrimSpace(e)));
  return normalizeIDs(lowered);
}

bool validQQ(std::string_view s) {
  // The length test comes first, which also keeps front() away from an empty view.
  if (s.size() < 5 || s.size() > 12 || s.front() == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validHost(std::string_view host) {
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return false;
  // Addresses are settled before the name rules, because the ":" of an IPv6 address would be
  // refused below.
  if (isIP(trimBrackets(host))) return true;
  // With IPv6 out of the way, a ":" can only be something like "example.com:80", which is not a
  // bare host.
  if (host.size() > 253 || host.find(':') != std::string_view::npos) return false;
  // One closing dot is allowed, as in "example.com."; a second would leave an empty label and fail
  // in the loop.
  if (host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<Config> decodeConfig(std::string_view bytes) {
  Config cfg;
  ojson doc;
  try {
    doc = ojson::parse(base::SanitizeUTF8(bytes));
  } catch (const ojson::exception& e) {
    // The parser's own position text, for the operator fixing the file.
    return base::Fail(e.what(), base::ErrorKind::Corrupt);
  }
  // A document that is just null counts as an empty object and keeps all the defaults.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return base::Fail(base::UnmarshalTypeError(doc, "value of type config.Config"));
    }
    // The table points into cfg, so the decoding below fills it directly; on an error the
    // half-filled record is dropped.
    auto fields = layout(cfg);
    if (auto st = decodeInto(doc, fields, ""); !st) return base::Fail(st.error());
  }
  cfg.normalize();
  if (auto st = cfg.Validate(); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<std::string> encodeConfig(const Config& cfg) {
  // layout takes a non-const Config because its pointers are writable; the copy lets a const one
  // be encoded.
  Config copy = cfg;
  base::JsonWriter w(2);
  writeFields(w, layout(copy));
  return w.Finish(true);
}

}  // namespace internal

bool Config::BotEnabled(std::string_view bot) const { return BotUINs.empty() || contains(BotUINs, bot); }

bool Config::GroupEnabled(std::string_view group) const {
  return EnabledGroups.empty() || contains(EnabledGroups, group);
}

bool InScope(bool enabled, const std::vector<std::string>& group_ids, std::string_view group) {
  return enabled && (group_ids.empty() || contains(group_ids, group));
}

std::string Config::SDKURL() const { return SDKWebSocketURL(SDK.Host, SDK.Port); }

std::string Config::SDKToken() const { return envTrimmed("VELMORA_PLUGIN_TOKEN"); }

AdminLogin Config::AdminCredentials() const {
  AdminLogin out{envTrimmed("ZEVER_UDIZAVAVER_ADMIN_USERNAME"), envTrimmed("ZEVER_UDIZAVAVER_ADMIN_PASSWORD")};
  // Only the name has a fallback; an unset password stays an empty string.
  if (out.username.empty()) out.username = "admin";
  return out;
}

std::string Config::WebAddress() const {
  std::string port = std::to_string(WebAdmin.Port);
  // Without brackets the port could not be told from the address: "::1" with port 18082 becomes
  // "[::1]:18082".
  if (WebAdmin.Host.find(':') != std::string::npos) return "[" + WebAdmin.Host + "]:" + port;
  return WebAdmin.Host + ":" + port;
}

void Config::normalize() {
  auto trim = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  trim(SDK.Host);
  trim(CommandPrefix);
  trim(WebAdmin.Host);
  trim(WebAdmin.DataFile);
  trim(Updates.ManifestURL);
  LogLevel = base::ToLower(base::TrimSpace(LogLevel));
  // Must happen before Validate, which accepts nothing below 15 while updates are enabled. Only 0
  // is replaced; a negative interval stays and is refused there.
  if (Updates.CheckIntervalMinutes == 0) Updates.CheckIntervalMinutes = 60;
  for (auto* list : {&BotUINs, &SuperAdmins, &EnabledGroups, &AutoApprove.GroupIDs, &Welcome.GroupIDs,
                     &Moderation.GroupIDs}) {
    *list = internal::normalizeIDs(*list);
  }
  AutoApprove.RejectWords = internal::normalizeWords(AutoApprove.RejectWords);
  Moderation.ForbiddenWords = internal::normalizeWords(Moderation.ForbiddenWords);
}

// Expects a normalised record: " 10001" or "INFO" would fail here, though normalize turns both
// into accepted values.
base::Status Config::Validate() const {
  using base::Fail;
  const auto invalid = base::ErrorKind::InvalidArgument;
  if (!internal::validHost(SDK.Host)) return Fail("sdk.host 无效", invalid);
  if (!inRange(SDK.Port, 1, 65535)) return Fail("sdk.port 必须在 1-65535 之间", invalid);
  if (!inRange(Moderation.MuteDurationSec, 0, 2592000)) {
    return Fail("moderation.mute_duration_seconds 必须在 0-2592000 之间", invalid);
  }
  // The console's fields are checked only while it is enabled, so a disabled section may hold
  // values that would otherwise be refused. The update section works the same way.
  if (WebAdmin.Enabled) {
    if (!internal::validHost(WebAdmin.Host)) return Fail("web_admin.host 无效", invalid);
    if (!inRange(WebAdmin.Port, 1, 65535)) return Fail("web_admin.port 必须在 1-65535 之间", invalid);
    if (WebAdmin.DataFile.empty()) return Fail("web_admin.data_file 不能为空", invalid);
  }
  if (Updates.Enabled) {
    if (!validManifestURL(Updates.ManifestURL)) return Fail("updates.manifest_url 必须是安全的 HTTPS 地址", invalid);
    if (!inRange(Updates.CheckIntervalMinutes, 15, 10080)) {
      return Fail("updates.check_interval_minutes 必须在 15-10080 之间", invalid);
    }
  }
  // Pairs each id list with its key path, so the message can name the list as well as the bad id.
  // Empty lists pass.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"bot_uins", &BotUINs},
      {"super_admins", &SuperAdmins},
      {"enabled_groups", &EnabledGroups},
      {"auto_approve.group_ids", &AutoApprove.GroupIDs},
      {"welcome.group_ids", &Welcome.GroupIDs},
      {"moderation.group_ids", &Moderation.GroupIDs},
  };
  for (const auto& [name, list] : lists) {
    for (const auto& id : *list) {
      if (!internal::validQQ(id)) return Fail(std::string(name) + " 包含无效 QQ/群号: " + id, invalid);
    }
  }
  if (LogLevel != "debug" && LogLevel != "info" && LogLevel != "warn" && LogLevel != "error") {
    return Fail("log_level 仅支持 debug/info/warn/error", invalid);
  }
  return base::Ok();
}

base::Result<std::string> NormalizeSDKHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  // The size test keeps a lone "[" from being treated as a pair.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!internal::validHost(h)) {
    return base::Fail("框架地址必须是有效的 IP 或域名，不能包含 ws://、路径或端口", base::ErrorKind::InvalidArgument);
  }
  return std::string(h);
}

std::string SDKWebSocketURL(std::string_view host, int64_t port) {
  std::string h(trimBrackets(base::TrimSpace(host)));
  std::string p = std::to_string(port);
  if (h.find(':') != std::string::npos) return "ws://[" + h + "]:" + p + "/";
  return "ws://" + h + ":" + p + "/";
}

std::filesystem::path ResolvePath(const std::filesystem::path& base, const std::filesystem::path& path) {
  // The parameter named base does not hide the namespace here: a name before "::" is looked up
  // only among namespaces and types.
  if (path.is_absolute()) return base::CleanPath(path);
  return base::CleanPath(base / path);
}

}  // namespace config
