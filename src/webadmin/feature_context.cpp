/*
 * Works out which bot account and group a console page is about, and reads and writes the settings
 * stored for that pair. resolveFeatureContext fetches the accounts, picks one, fetches its groups,
 * joins them with the stored group records and picks a group; the result holds both lists, both
 * choices and the record, if there is one. The other functions compare ids, read query values and
 * lists of numbers, and decide which stored rows belong to a bot and group. Ids are trimmed before
 * they are compared or used as keys.
 */
#include "webadmin/feature_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/text.h"
#include "datastore/values.h"
#include "suite/group_defaults.h"
#include "suite/group_reading.h"
#include "webadmin/settings_rules.h"

namespace webadmin {

using nlohmann::json;

namespace {

std::string textOr(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A "%" counts as an escape only with two hex digits after it; otherwise it stays as it is, so
// "50%" is kept and bad input never fails. "%2B" gives a plus sign, while a bare "+" gives a
// space.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && base::HexDigitValue(s[i + 1]) >= 0 &&
               base::HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string printedValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    // Shortest form with an exponent from one million up: whole numbers
    // below that print without a fraction.
    double d = v.get<double>();
    // 999999.0 prints as "999999", while 1000000.0 goes on to %g and prints as "1e+06". The limit
    // also keeps the cast to int64_t in range.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e6) return std::to_string(static_cast<int64_t>(d));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
  }
  return v.dump();
}

// Returns the first match: "a=1&a=2" gives "1" for a. Pairs are split before they are unescaped,
// so "%26" or "%3D" inside a value does not cut it. A missing name and a name without a value both
// give the empty string.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (unescapeQuery(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
  }
  return {};
}

json ItemJSON(const datastore::Item& item) {
  return json{{"id", item.id},
              {"module", item.module},
              {"values", item.Values()},
              {"created_at", datastore::formatStoreTime(item.created_at)},
              {"updated_at", datastore::formatStoreTime(item.updated_at)}};
}

// Accepts 5 to 10 digits without a leading zero, after trimming. Callers that keep the text have
// to trim it themselves.
bool validConsoleNumber(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() < 5 || s.size() > 10 || s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on text, so a number of any length is handled without overflow: "007" gives "7" and "000"
// gives "0". The flag is false for empty text or any non-digit.
std::pair<std::string, bool> normalizedDecimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return {"", false};
  auto nz = s.find_first_not_of('0');
  return {nz == std::string_view::npos ? "0" : std::string(s.substr(nz)), true};
}

// Without leading zeros the longer number is the larger, so "9" sorts before "10", and equal
// lengths compare as text. Equal values such as "07" and "7" are ordered by their spelling, and
// numbers come before other ids. This keeps the order consistent, which the sort in
// resolveFeatureContext needs.
bool groupIDLess(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  auto [na, oka] = normalizedDecimal(a);
  auto [nb, okb] = normalizedDecimal(b);
  if (oka && okb) {
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    return a < b;
  }
  if (oka != okb) return oka;
  return a < b;
}

// Rows without a usable self_id are dropped. The requested account is chosen only if it is listed;
// otherwise the first one is, and the choice is empty only when no row is left.
std::pair<std::string, std::vector<json>> selectFrameworkAccount(const std::vector<json>& accounts,
                                                                 std::string_view requested) {
  std::string want = base::Trimmed(requested);
  std::vector<json> summaries;
  for (const auto& a : accounts) {
    if (!a.is_object()) continue;
    auto it = a.find("self_id");
    if (it == a.end() || !it->is_string()) continue;
    std::string id = base::Trimmed(it->get_ref<const std::string&>());
    if (id.empty()) continue;
    summaries.push_back(json{
        {"self_id", id}, {"nickname", textOr(a, "nickname")}, {"framework_status", textOr(a, "framework_status")}});
  }
  std::string selected;
  for (const auto& s : summaries)
    if (s["self_id"] == want) selected = want;
  if (selected.empty() && !summaries.empty()) selected = summaries.front()["self_id"].get<std::string>();
  return {selected, summaries};
}

// Gives callers an object in each case: a value that is not an object, or a copy that fails,
// becomes {}.
json cloneObject(const json& value) {
  if (!value.is_object()) return json::object();
  auto copy = datastore::cloneMap(value);
  return copy ? *copy : json::object();
}

// The bot's own entry replaces the shared group_settings as a whole; the two are not merged. Even
// an empty object stored for the bot wins, so the shared settings apply only when it has no entry.
json accountGroupSettings(const json& values, std::string_view bot) {
  std::string b = base::Trimmed(bot);
  if (!b.empty() && values.is_object()) {
    auto all = values.find("account_group_settings");
    if (all != values.end() && all->is_object()) {
      auto mine = all->find(b);
      if (mine != all->end() && mine->is_object()) return cloneObject(*mine);
    }
  }
  if (values.is_object()) {
    auto gs = values.find("group_settings");
    if (gs != values.end() && gs->is_object()) return cloneObject(*gs);
  }
  return json::object();
}

bool accountGroupEnabled(const json& values, std::string_view bot) {
  // The bot's own reading: the console shows a group as on exactly when the
  // bot manages it.
  return values.is_object() && suite::GroupManagedByBot(values, bot);
}

// Writes to the place accountGroupSettings reads first: the bot's own entry, or the shared
// settings for a blank bot. The other bots' entries are carried over, but a stored value that is
// not an object is replaced.
void setAccountGroupSettings(json& values, std::string_view bot, const json& settings) {
  std::string b = base::Trimmed(bot);
  if (b.empty()) {
    values["group_settings"] = cloneObject(settings);
    return;
  }
  json all = values.contains("account_group_settings") && values["account_group_settings"].is_object()
                 ? values["account_group_settings"]
                 : json::object();
  all[b] = cloneObject(settings);
  values["account_group_settings"] = std::move(all);
}

json accountGroupModuleOverride(const json& values, std::string_view bot, std::string_view module) {
  json settings = accountGroupSettings(values, bot);
  auto modules = settings.find("modules");
  if (modules == settings.end() || !modules->is_object()) return json::object();
  auto entry = modules->find(module);
  if (entry == modules->end() || !entry->is_object()) return json::object();
  return cloneObject(*entry);
}

json defaultGroupAuthorization() {
  return json{{"owner_qq", ""},
              {"deputy_owner_qq", json::array()},
              {"initialized", false},
              {"enabled", false},
              {"silent", false},
              {"group_settings", suite::DefaultGroupConfiguration()}};
}

// Takes null, a separated string or an array. Blanks, the owner and repeats are dropped and the
// first order is kept, but one invalid number fails the whole list. With owner 10001,
// "10002,10001;10002" gives just 10002.
base::Result<std::vector<std::string>> normalizeQQList(const json& value, std::string_view owner) {
  std::vector<std::string> elements;
  if (value.is_null()) return elements;
  if (value.is_string()) {
    std::string cur;
    for (char c : value.get_ref<const std::string&>()) {
      if (c == ',' || c == ';' || c == ' ' || c == '\n' || c == '\r') {
        if (!cur.empty()) elements.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) elements.push_back(std::move(cur));
  } else if (value.is_array()) {
    for (const auto& e : value) elements.push_back(printedValue(e));
  } else {
    return base::Fail("副群主 QQ 列表格式无效");
  }
  std::string own = base::Trimmed(owner);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : elements) {
    std::string t = base::Trimmed(e);
    if (t.empty() || t == own) continue;
    if (!validConsoleNumber(t)) return base::Fail("副群主 QQ " + QuoteText(t) + " 无效");
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// A row that names no account belongs to every bot.
bool itemMatchesSelfID(const json& values, std::string_view bot) {
  std::string self = suite::RowAccount(values);
  return self.empty() || self == base::Trimmed(bot);
}

bool listItemMatchesGroup(const json& values, std::string_view group) {
  return suite::RowGroupsHold(values, base::Trimmed(group));
}

// A row whose groups are missing, unreadable or empty still matches once its account fits, so it
// stays visible in each group's view. A blank bot or group matches nothing.
bool scopedOrQuarantinedItemMatchesContext(const json& values, std::string_view bot, std::string_view group) {
  if (base::Trimmed(bot).empty() || base::Trimmed(group).empty()) return false;
  if (!itemMatchesSelfID(values, bot)) return false;
  auto it = values.is_object() ? values.find("groups") : values.end();
  auto tags = it == values.end() ? std::optional<std::vector<std::string>>() : normalizeWebTags(*it);
  if (!tags || tags->empty()) return true;
  return listItemMatchesGroup(values, group);
}

// When two rows have the same group_id, the later one wins.
std::map<std::string, datastore::Item> indexGroupRecords(const std::vector<datastore::Item>& rows) {
  std::map<std::string, datastore::Item> index;
  for (const auto& row : rows) {
    const json& v = row.Values();
    auto it = v.find("group_id");
    if (it == v.end() || !it->is_string()) continue;
    std::string id = base::Trimmed(it->get_ref<const std::string&>());
    if (!id.empty()) index[id] = row;
  }
  return index;
}

// value() throws if context is not a JSON object, so both getters need a context filled as
// resolveFeatureContext does.
std::string FeatureContext::Bot() const { return base::Trimmed(context.value("selected_self_id", "")); }
std::string FeatureContext::Group() const { return base::Trimmed(context.value("selected_group_id", "")); }

base::Result<FeatureContext> resolveFeatureContext(const base::ContextPtr& ctx, AccountController* accounts,
                                                   const datastore::Store& store, std::string_view requested_bot,
                                                   std::string_view requested_group) {
  if (!accounts) return base::Fail("运行时不支持读取框架账号和群列表");
  auto listed = accounts->FrameworkAccounts(ctx);
  if (!listed) return base::FailWrap("读取框架账号列表", listed.error());
  auto [bot, summaries] = selectFrameworkAccount(*listed, requested_bot);
  std::string group = base::Trimmed(requested_group);
  bool global = group == kGlobalScope;
  FeatureContext fc;
  fc.context = json{{"accounts", summaries},
                    {"selected_self_id", bot},
                    {"groups", json::array()},
                    {"selected_group_id", global ? std::string(kGlobalScope) : std::string()}};
  // Without an account there are no groups to ask for. A requested global scope is still kept as
  // the selection.
  if (bot.empty()) return fc;
  auto groups = accounts->FrameworkGroups(ctx, bot);
  if (!groups) return base::FailWrap("读取框架群列表", groups.error());
  auto index = indexGroupRecords(store.Items(kGroupRecords));
  std::vector<json> list;
  for (const auto& g : *groups) {
    if (!g.is_object()) continue;
    auto it = g.find("group_id");
    if (it == g.end() || !it->is_string()) continue;
    std::string id = base::Trimmed(it->get_ref<const std::string&>());
    if (id.empty()) continue;
    bool initialized = false, enabled = false;
    // A group without a stored record is listed all the same, as neither initialized nor enabled.
    if (auto rec = index.find(id); rec != index.end()) {
      const json& v = rec->second.Values();
      initialized = suite::GroupInitialized(v);
      enabled = accountGroupEnabled(v, bot);
    }
    list.push_back(json{
        {"group_id", id}, {"group_name", textOr(g, "group_name")}, {"initialized", initialized}, {"enabled", enabled}});
  }
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return groupIDLess(a["group_id"].get_ref<const std::string&>(), b["group_id"].get_ref<const std::string&>());
  });
  fc.context["groups"] = list;
  // The global scope gets the group list too, but no record: found stays false.
  if (global) return fc;
  std::string selected;
  for (const auto& s : list)
    if (s["group_id"] == group) selected = group;
  if (selected.empty() && !list.empty()) selected = list.front()["group_id"].get<std::string>();
  fc.context["selected_group_id"] = selected;
  // found stays false for a listed group that has no stored record, so callers have to check it
  // before they use record.
  if (auto rec = index.find(selected); !selected.empty() && rec != index.end()) {
    fc.found = true;
    fc.record = rec->second;
  }
  return fc;
}

}  // namespace webadmin
