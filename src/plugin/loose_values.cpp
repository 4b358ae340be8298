/*
 * Reads values of uncertain JSON type out of stored objects as text, numbers, lists and switches,
 * and tests texts against rule patterns. The keyed readers look a key up through member, which
 * yields null for an absent key or a non-object, and each then falls back to its own default
 * instead of throwing. Text forms come from the recursive appendText, numbers in texts from
 * parseDecimal. The one shared state is a mutex-guarded cache of compiled expressions, used by
 * matches and compiledUserPattern.
 */
#include "plugin/loose_values.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/format.h"
#include "base/text.h"
#include "suite/command_switch.h"
#include "suite/user_pattern.h"

namespace plugin {

namespace {

// The pointer leads into values and is good only while that object lives unchanged. A key holding
// JSON null gives a non-null pointer, so callers can tell it from an absent key.
const nlohmann::json* member(const nlohmann::json& values, std::string_view key) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// Appends to out so that nested lists and objects build one string. Texts go in without quotes or
// escapes, so the result can't be parsed back.
void appendText(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double as well, so 5 and 5.0 read the same. Above 2^53 digits can be
      // lost: 9007199254740993 comes out as 9.007199254740992e+15.
      out += base::FormatLooseNumber(static_cast<double>(v.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += base::FormatLooseNumber(static_cast<double>(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out += base::FormatLooseNumber(v.get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendText(out, e);
      }
      out += ']';
      return;
    }
    // JSON null ends up here, along with the library's binary and discarded types.
    default:
      out += "<nil>";
      return;
  }
}

// Decimal floating-point syntax as Go's ParseFloat takes it for the texts
// handlers meet: optional sign, digits with an optional fraction, optional
// exponent; also "inf"/"infinity"/"nan" in any case.
bool parseDecimal(const std::string& s, double* out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::string rest = base::AsciiLower(std::string_view(s).substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    *out = rest == "nan" ? std::nan("") : (s[0] == '-' ? -INFINITY : INFINITY);
    return true;
  }
  // Counts digits on both sides of the point together, so ".5" and "5." pass while "." alone is
  // refused.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  // The whole text must be used up: "30秒" stops after the two digits and fails. Checking the form
  // first also keeps strtod from accepting leading blanks or hexadecimal.
  if (i != s.size()) return false;
  *out = std::strtod(s.c_str(), nullptr);  // "C" locale: the program never sets another
  return !std::isinf(*out);  // out of range does not parse
}

// Compiled expressions by pattern text. An edited rule is a new pattern, so
// the cache never serves a stale rule; it is dropped whole when it grows past
// its bound.
class RegexCache {
 public:
  // Compiles outside the lock, so a slow pattern does not hold up other threads. Two threads may
  // then compile the same pattern; emplace keeps the first, and both results are usable.
  std::shared_ptr<const re2::RE2> get(const std::string& pattern) {
    {
      std::lock_guard lk(mu_);
      auto it = cache_.find(pattern);
      if (it != cache_.end()) return it->second;
    }
    // The validators compile with the same options, so a stored pattern
    // that fails here was written before the bound (or by hand).
    std::shared_ptr<const re2::RE2> compiled = suite::CompileUserPattern(pattern);
    // A failure is cached as null, so a bad pattern is not compiled again on each message.
    std::shared_ptr<const re2::RE2> value = compiled->ok() ? compiled : nullptr;
    std::lock_guard lk(mu_);
    // Clearing comes before the insert, which keeps the map at 1024 entries or fewer. Expressions
    // still in use survive, because their users hold a shared pointer.
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(pattern, value);
    return value;
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache_;  // null: does not compile
};

RegexCache& regexCache() {
  static RegexCache* cache = new RegexCache();  // never destroyed: used from any thread up to exit
  return *cache;
}

}  // namespace

std::string looseText(const nlohmann::json& value) {
  std::string out;
  appendText(out, value);
  return out;
}

std::string str(const nlohmann::json& values, std::string_view key) {
  const nlohmann::json* v = member(values, key);
  if (v == nullptr || v->is_null()) return {};
  // Only real texts are trimmed here; other types go through looseText below.
  if (v->is_string()) return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
  return looseText(*v);
}

double num(const nlohmann::json& values, std::string_view key) {
  const nlohmann::json* v = member(values, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    double d = 0;
    // The result is used only on success, since parseDecimal writes infinity before it refuses
    // "1e400". The text "inf" does parse and gives infinity.
    return parseDecimal(v->get_ref<const std::string&>(), &d) ? d : 0;
  }
  return 0;
}

// A value the rules refuse and a real 0 look the same to the caller.
int64_t wholeNum(const nlohmann::json& values, std::string_view key, const base::WholeRules& rules) {
  return base::WholeFromDouble(num(values, key), rules).value_or(0);
}

std::vector<std::string> stringsAny(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& e : value) {
      std::string text = e.is_string() ? e.get<std::string>() : looseText(e);
      std::string_view trimmed = base::TrimSpace(text);
      // Blank elements are dropped, but a null element stays as the text "<nil>".
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
  }
  if (!value.is_string()) return out;
  const std::string& s = value.get_ref<const std::string&>();
  size_t start = 0;
  auto sep = [](char c) { return c == ' ' || c == ',' || c == ';' || c == '\n'; };
  // Runs one step past the end so that the last piece is stored too. In "123, 456" the comma at 3
  // stores "123", the space at 4 finds nothing since start is 4, and the end at 8 stores "456".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || sep(s[i])) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool asBool(const nlohmann::json& value) { return suite::SwitchValueOn(value); }

bool boolv(const nlohmann::json& values, std::string_view key) {
  const nlohmann::json* v = member(values, key);
  return v != nullptr && asBool(*v);
}

bool enabled(const nlohmann::json& values) { return suite::RowSwitchedOn(values); }

bool matches(std::string_view text, std::string_view pattern, std::string_view mode) {
  const std::string_view t = base::TrimSpace(text);
  const std::string_view p = base::TrimSpace(pattern);
  // Without this an empty pattern would be contained in every text and the rule would match
  // everything.
  if (p.empty()) return false;
  const std::string m = base::ToLower(mode);
  if (m == "exact" || m == "精准" || m == "精确") return t == p;
  if (m == "regex" || m == "正则") {
    // The key is the trimmed pattern; compiledUserPattern passes its pattern untrimmed, so a
    // pattern with outer blanks gets an entry of its own there.
    auto re = regexCache().get(std::string(p));
    // Searches anywhere in the text and minds case unless the pattern says otherwise; a whole
    // match needs ^ and $. The piece only views t, so no text is copied.
    return re != nullptr && RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *re);
  }
  return base::ToLower(t).find(base::ToLower(p)) != std::string::npos;
}

std::shared_ptr<const re2::RE2> compiledUserPattern(std::string_view pattern) {
  return regexCache().get(std::string(pattern));
}

bool inGroups(const nlohmann::json& values, std::string_view group_id) {
  const nlohmann::json* groups = member(values, "groups");
  if (groups == nullptr) return true;
  const std::vector<std::string> list = stringsAny(*groups);
  // A groups value that is neither a list nor a text, such as a bare number, also gives an empty
  // list and so covers every group.
  if (list.empty()) return true;
  for (const auto& g : list) {
    if (g == group_id) return true;
  }
  return false;
}

std::string firstForwardValue(const nlohmann::json& data, std::initializer_list<std::string_view> keys) {
  if (!data.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    std::string text(base::TrimSpace(looseText(*it)));
    // Null reads as "<nil>" and is passed over like a blank, so a later key can supply the value.
    // The number 0 reads as "0" and is accepted.
    if (!text.empty() && text != "<nil>") return text;
  }
  return {};
}

}  // namespace plugin
