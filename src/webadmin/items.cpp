/*
 * Turns the fields posted for a table row into the values to store, and tests them against the
 * rows already stored. Scoped feature rows and global table rows take the same two steps: a build
 * function copies the permitted fields, trims, fills in and refuses bad input without reading
 * stored rows, then a check function looks for a missing row or a duplicate. The check reads
 * strings the build has set, so the build must have succeeded first. Two parsers turn task times
 * into the stored form, and a separate path reshapes a stored task for display. The shared data is
 * two constant tables, set up on first use.
 */
#include "webadmin/items.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/collections.h"
#include "suite/default_commands.h"
#include "suite/user_pattern.h"
#include "webadmin/api.h"
#include "webadmin/feature_context.h"
#include "webadmin/settings_rules.h"

namespace webadmin {

using nlohmann::json;

namespace {

// Both markers are written into the content of whole-group mute tasks whose content is blank.
// Changing the text here does not alter rows already stored with the old one.
constexpr std::string_view kMuteAllMarker = "[全体禁言]";
constexpr std::string_view kUnmuteAllMarker = "[全体解禁]";
constexpr std::string_view kQuarantineMark = "[旧任务已隔离]";

// Missing keys, non-string values and non-objects all read as an empty string, so callers treat
// them as blank fields. A qq posted as the number 10001 instead of the text "10001" is therefore
// refused as empty.
std::string textOf(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> decimal(std::string_view s) { return base::ParseWholeText(s, {.trim = true, .plus = true}); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the last character so that the final piece is emitted too. Empty
  // pieces are kept: "8:" gives "8" and "", and an empty input gives one empty piece, which lets
  // callers judge the form by the number of parts.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty one matches everywhere and the loop
  // would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Decimal digits of an unsigned 64-bit number other than zero.
bool validListQQ(std::string_view s) {
  auto v = base::ReadDigits(s);
  return v && *v != 0;
}

base::Error notFound(std::string_view text) { return base::Error(std::string(text), base::ErrorKind::NotFound); }
base::Error conflict(std::string_view text) { return base::Error(std::string(text), base::ErrorKind::AlreadyExists); }

// Returns a pointer into `rows`, good while that container lives unchanged, or null when no row
// has the id.
const datastore::Item* findRow(const datastore::Rows& rows, std::string_view id) {
  for (const auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// The row belongs to the selected bot and, in a group, to the group.
bool rowInScope(const json& values, const RowScope& scope) {
  if (!itemMatchesSelfID(values, scope.bot)) return false;
  return scope.global || listItemMatchesGroup(values, scope.group);
}

std::string lowerTrim(const json& values, std::string_view key) {
  return base::ToLower(base::Trimmed(textOf(values, key)));
}

}  // namespace

int64_t intValue(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Infinity and NaN give 0 rather than a limit of the range.
    if (!std::isfinite(d)) return 0;
    // As a double this constant is rounded up to 2^63, the first value that does not fit.
    // Comparing with >= keeps the cast below defined, since converting an out-of-range double is
    // undefined behaviour.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string scheduledWebItemName(const json& values) {
  std::string type = textOf(values, "task_type");
  if (type == "interval") {
    // The key is tested first because reading an absent key from a const json object is not
    // allowed; a missing interval shows as 0.
    int64_t secs = values.is_object() && values.contains("interval_seconds") ? intValue(values["interval_seconds"]) : 0;
    return "每 " + std::to_string(secs) + " 秒";
  }
  std::string schedule = base::Trimmed(textOf(values, "schedule"));
  if (type == "mute_all") return "全体禁言 " + schedule;
  if (type == "unmute_all") return "全体解禁 " + schedule;
  return schedule;
}

base::Result<std::string> normalizeWebDailyClock(std::string_view text) {
  // The console's own reading: any two decimal parts ("008:16", "+8:16");
  // both sides store the same "HH:MM", which the scheduler reads.
  std::string s = replaceAll(replaceAll(std::string(text), "时", ":"), "分", "");
  const auto parts = split(base::TrimSpace(s), ':');
  if (parts.size() != 2) return base::Fail("执行时间格式应为 8时16分 或 08:16");
  const auto h = decimal(parts[0]), m = decimal(parts[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return base::Fail("执行时间必须在 00:00 到 23:59 之间");
  // The range check above limits both numbers to two digits, so "HH:MM" and its terminator take
  // six of the eight bytes. 8 and 16 give "08:16".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(*h), static_cast<int>(*m));
  return std::string(buf);
}

// Tries the "1时30分" reading first and falls back to the colon form. The smallest interval accepted
// is one minute, so a successful result is at least 60 and a multiple of 60.
base::Result<int64_t> webIntervalSeconds(std::string_view text) {
  std::string s = base::Trimmed(text);
  std::optional<int64_t> hours, minutes;
  // "%d时%d分": blanks and a sign may lead each number; text after is ignored.
  {
    std::string_view rest = s;
    // Reads one number from the front of `rest` and moves past it, so successive calls walk
    // through the text. A sign without digits, or a number too large for 64 bits, gives nothing.
    auto number = [&rest]() -> std::optional<int64_t> {
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r'))
        rest.remove_prefix(1);
      size_t n = 0;
      if (n < rest.size() && (rest[n] == '+' || rest[n] == '-')) ++n;
      size_t digits = n;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      if (n == digits) return std::nullopt;
      // std::from_chars accepts a leading minus but not a plus, so the plus is cut off: for "+5",
      // n is 2 and the view becomes "5".
      std::string_view num = rest.substr(rest[0] == '+' ? 1 : 0, rest[0] == '+' ? n - 1 : n);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc()) return std::nullopt;
      rest.remove_prefix(n);
      return v;
    };
    auto h = number();
    if (h && rest.starts_with("时")) {
      rest.remove_prefix(std::string_view("时").size());
      auto m = number();
      // Both values are set together, and just when both unit characters are present, so an unset
      // `hours` below means this reading failed. "1时30" without the last character falls through
      // and is refused, as it has no colon.
      if (m && rest.starts_with("分")) {
        hours = h;
        minutes = m;
      }
    }
  }
  if (!hours) {
    auto parts = split(s, ':');
    if (parts.size() != 2) return base::Fail("循环间隔格式应为 1时30分 或 01:30");
    hours = decimal(parts[0]);
    minutes = decimal(parts[1]);
    if (!hours || !minutes) return base::Fail("循环间隔格式应为 1时30分 或 01:30");
  }
  // The hours bound keeps the product exact.
  if (*hours < 0 || *hours > 2'000'000'000 || *minutes < 0 || *minutes > 59 || *hours * 60 + *minutes < 1)
    return base::Fail("循环间隔至少为 1 分钟");
  return (*hours * 60 + *minutes) * 60;
}

json normalizeScheduledWebItem(const datastore::Item& row) {
  json item = ItemJSON(row);
  const json& v = row.Values();
  std::string type = base::Trimmed(textOf(v, "task_type"));
  bool quarantined = base::Trimmed(textOf(v, "scope_status")) == "quarantined";
  // Other rows go out as ItemJSON wrote them; the rest of the function works on a copy of the
  // values, leaving the stored row as it is.
  if (type != "mute_all" && type != "unmute_all" && !quarantined) return item;
  json copy = cloneObject(v);
  // The whole-group mute types are shown as ordinary scheduled tasks. The original type is kept in
  // `type`, since the marker for blank content is still chosen by it.
  copy["task_type"] = "scheduled";
  if (base::Trimmed(textOf(v, "content")).empty())
    copy["content"] = type == "mute_all" ? kMuteAllMarker : kUnmuteAllMarker;
  if (quarantined) {
    std::string name = base::Trimmed(textOf(v, "name"));
    if (name.empty()) name = scheduledWebItemName(copy);
    // The prefix test keeps a name that already carries the mark from getting it twice. A
    // quarantined row with no name and the schedule "08:00" is shown as "[旧任务已隔离] 08:00".
    if (!base::StartsWith(name, kQuarantineMark)) name = std::string(kQuarantineMark) + " " + name;
    copy["name"] = name;
  }
  item["values"] = std::move(copy);
  return item;
}

bool strictScopedItemMatchesContext(const json& values, std::string_view bot_in, std::string_view group_in) {
  std::string bot = base::Trimmed(bot_in), group = base::Trimmed(group_in);
  if (bot.empty() || group.empty() || !values.is_object()) return false;
  // The stored bot must equal the selected one after trimming, so a row without self_id fails
  // here.
  if (base::Trimmed(textOf(values, "self_id")) != bot) return false;
  auto it = values.find("groups");
  if (it == values.end()) return false;
  auto tags = normalizeWebTags(*it);
  // A missing, unreadable or empty group list is refused at this point and not left for
  // listItemMatchesGroup to interpret.
  if (!tags || tags->empty()) return false;
  return listItemMatchesGroup(values, group);
}

int rowErrorStatus(const base::Error& err) {
  // The two kinds raised by notFound and conflict are mapped first; other errors get whatever
  // status SaveErrorStatus gives them.
  if (err.kind() == base::ErrorKind::NotFound) return 404;
  if (err.kind() == base::ErrorKind::AlreadyExists) return 409;
  return SaveErrorStatus(err);
}

// Both outputs are overwritten as the function goes, even when it ends in a refusal, so use them
// only if no error is returned.
std::optional<RowError> buildScopedRow(std::string_view module, const json& body, const RowScope& scope, bool edit,
                                       json& values, std::string& collection) {
  // The fields a request may set for a module. Fields such as self_id, enabled and groups are
  // absent, so a posted value for them is dropped and the code below decides them.
  static const std::map<std::string_view, std::vector<const char*>> kTaken = {
      {"lists", {"qq", "list_type", "note"}},
      {"qa", {"question", "match_type", "response"}},
      {"advertising", {"pattern", "action"}},
      {"scheduled", {"task_type", "schedule", "content"}},
      {"points-store", {"name", "description", "price"}},
  };
  values = json::object();
  // A module that is not in the table makes at() throw std::out_of_range, so callers must pass one
  // of the listed names.
  for (const char* key : kTaken.at(module))
    if (auto it = body.find(key); it != body.end()) values[key] = *it;
  collection = scope.global ? "global-" + std::string(module) : std::string(module);

  if (module == "lists") {
    std::string qq = base::Trimmed(textOf(values, "qq"));
    values["qq"] = qq;
    // Stored in lower case because checkScopedRow compares it with the lowered type of the stored
    // rows.
    values["list_type"] = lowerTrim(values, "list_type");
    values["note"] = base::Trimmed(textOf(values, "note"));
    if (!validListQQ(qq)) return RowError{400, "名单 QQ 必须填写有效的纯数字账号"};
    if (values["list_type"] != "black" && values["list_type"] != "white")
      return RowError{400, "名单类型只能选择黑名单或白名单"};
    values["self_id"] = scope.bot;
  } else if (module == "qa") {
    values["question"] = base::Trimmed(textOf(values, "question"));
    values["response"] = base::Trimmed(textOf(values, "response"));
    values["match_type"] = lowerTrim(values, "match_type");
    if (values["question"] == "") return RowError{400, "问答问题不能为空"};
    if (values["response"] == "") return RowError{400, "问答回复内容不能为空"};
    const std::string type = values["match_type"];
    if (type != "exact" && type != "regex" && type != "contains")
      return RowError{400, "匹配类型只能选择精确、正则或包含匹配"};
    if (type == "regex") {
      // Compiled here just to test it: a malformed pattern such as "(" is refused with the
      // engine's message before anything is written.
      auto re = suite::CompileUserPattern(values["question"].get<std::string>());
      if (!re->ok()) return RowError{400, "正则表达式无效：" + re->error()};
    }
    values["self_id"] = scope.bot;
  } else if (module == "advertising") {
    // These two are fixed by the code for new and edited rows alike, so saving an edit also sets
    // the rule to enabled.
    values["match_type"] = "contains";
    values["enabled"] = true;
    values["pattern"] = base::Trimmed(textOf(values, "pattern"));
    values["action"] = lowerTrim(values, "action");
    if (values["pattern"] == "") return RowError{400, "监控词不能为空"};
    const std::string action = values["action"];
    if (action != "recall" && action != "mute" && action != "kick" && action != "warn" && action != "recall_mute")
      return RowError{400, "监控动作只能选择撤回、禁言、踢出或警告"};
    values["self_id"] = scope.bot;
    // A new row, or an edited one whose stored mute_seconds is not usable,
    // takes the group's mute length (checkScopedRow carries a stored one).
    int64_t minutes = scope.override_mute_minutes > 0 ? scope.override_mute_minutes : 10;
    // 43200 minutes is 30 × 24 × 60. Without an override the default of 10 minutes is stored as
    // 600 seconds.
    if (minutes > 43200) return RowError{400, "单次禁言最长为 30 天"};
    values["mute_seconds"] = minutes * 60;
  } else if (module == "scheduled") {
    std::string type = base::Trimmed(textOf(values, "task_type"));
    std::string content = base::Trimmed(textOf(values, "content"));
    // The mute types are stored as "scheduled", and the marker in the content records which one
    // was asked for. Content that is not blank is kept.
    if (type == "mute_all" || type == "unmute_all") {
      if (content.empty()) values["content"] = type == "mute_all" ? kMuteAllMarker : kUnmuteAllMarker;
      type = "scheduled";
    } else if (type.empty()) {
      type = "scheduled";
    } else if (type != "scheduled" && type != "interval") {
      return RowError{400, "任务类型只能选择定时或循环"};
    }
    values["task_type"] = type;
    std::string schedule = textOf(values, "schedule");
    if (type == "interval") {
      // An interval task also arrives in the schedule field. "01:30" becomes interval_seconds
      // 5400, and the text is then removed so that the row holds one form of the time.
      auto secs = webIntervalSeconds(schedule);
      if (!secs) return RowError{400, secs.error().message()};
      values["interval_seconds"] = *secs;
      values.erase("schedule");
      // The kind of task picks the collection here, replacing the name derived from the module
      // above. checkScopedRow later compares it with the place where an edited row is stored.
      collection = "interval";
    } else {
      auto clock = normalizeWebDailyClock(schedule);
      if (!clock) return RowError{400, clock.error().message()};
      values["schedule"] = *clock;
      collection = "scheduled";
    }
    // Must follow the steps above, because the name is made from the final type and time: 5400
    // seconds gives "每 5400 秒".
    values["name"] = scheduledWebItemName(values);
    values["self_id"] = scope.bot;
    values["enabled"] = true;
  } else if (module == datastore::kGoodsCollection) {
    values["name"] = base::Trimmed(textOf(values, "name"));
    values["description"] = base::Trimmed(textOf(values, "description"));
    if (values["name"] == "") return RowError{400, "商品名称不能为空"};
    // A missing price is passed as null and counts as 0. Text also counts as 0, and 0.9 is cut to
    // 0, so all of these are refused.
    if (intValue(values.value("price", json())) < 1) return RowError{400, "商品金币价格必须大于 0"};
    values["self_id"] = scope.bot;
    // On an edit the field is left out of `values` rather than switched back on.
    if (!edit) values["enabled"] = true;
  }
  if (!scope.global) values["groups"] = json::array({scope.group});
  return std::nullopt;
}

base::Status checkScopedRow(std::string_view module, const datastore::CommittedRows& rows, std::string_view id,
                            const RowScope& scope, const std::string& collection, json& values) {
  // An empty id stands for a new row, which skips the lookups of an existing one.
  const bool edit = !id.empty();
  if (module == "lists") {
    const auto& all = rows(collection);
    if (edit) {
      const datastore::Item* row = findRow(all, id);
      if (!row || !rowInScope(row->Values(), scope)) return base::Fail(notFound("当前 QQ 和群没有该名单记录"));
    }
    const std::string type = values["list_type"], qq = values["qq"];
    for (const auto& r : all) {
      // Skipping the edited row's own id lets it be saved unchanged without conflicting with
      // itself.
      if (r.id == id || !rowInScope(r.Values(), scope)) continue;
      // The list type is part of the comparison, so one QQ may stand in both the black and the
      // white list of a scope.
      if (lowerTrim(r.Values(), "list_type") == type && base::Trimmed(textOf(r.Values(), "qq")) == qq)
        return base::Fail(conflict("该 QQ 已在当前名单中，请直接编辑原记录"));
    }
  } else if (module == "qa") {
    const auto& all = rows(collection);
    if (edit) {
      const datastore::Item* row = findRow(all, id);
      if (!row || !rowInScope(row->Values(), scope)) return base::Fail(notFound("当前配置范围没有该问答规则"));
    }
    const std::string type = values["match_type"], question = values["question"];
    for (const auto& r : all) {
      if (r.id == id || !rowInScope(r.Values(), scope)) continue;
      std::string t = lowerTrim(r.Values(), "match_type");
      // A stored rule without a match type is compared as "contains".
      if (t.empty()) t = "contains";
      if (t != type) continue;
      std::string q = base::Trimmed(textOf(r.Values(), "question"));
      // Case is ignored just for "contains" rules: "Hello" and "hello" conflict there, but may
      // coexist as exact or regex rules.
      if (q == question || (type == "contains" && base::ToLower(q) == base::ToLower(question)))
        return base::Fail(conflict("相同问题和匹配类型已经存在，请直接编辑原规则"));
    }
  } else if (module == "advertising" && edit) {
    const datastore::Item* row = findRow(rows(collection), id);
    if (!row || !rowInScope(row->Values(), scope)) return base::Fail(notFound("当前 QQ 和群没有该监控规则"));
    // Replaces the length buildScopedRow put in, so this has to run before `values` is written. A
    // stored 1200 is carried over; a stored 0 or text leaves the built length.
    if (auto it = row->Values().find("mute_seconds"); it != row->Values().end() && intValue(*it) >= 1)
      values["mute_seconds"] = *it;
  } else if (module == "scheduled" && edit) {
    // The id does not tell which kind of task it belongs to, so both task collections are searched
    // and the one that held the row is remembered.
    const datastore::Item* row = findRow(rows("scheduled"), id);
    std::string stored_in = "scheduled";
    if (!row) {
      row = findRow(rows("interval"), id);
      stored_in = "interval";
    }
    if (!row || !strictScopedItemMatchesContext(row->Values(), scope.bot, scope.group))
      return base::Fail(notFound("当前 QQ 和群没有该任务"));
    // An edit that turns a scheduled task into an interval one would be written to a collection
    // other than the one holding the row, so it is refused.
    if (stored_in != collection) return base::Fail("任务类型不能直接修改，请删除后重新创建");
  }
  return base::Ok();
}

std::optional<RowError> buildGlobalTableRow(std::string_view module, const std::vector<std::string>& columns,
                                            const json& body, json& values) {
  values = json::object();
  for (const auto& c : columns) {
    // A posted scope is ignored; the fixed value is set at the end.
    if (c == "scope") continue;
    if (auto it = body.find(c); it != body.end()) values[c] = *it;
  }
  if (module == datastore::kMenuCollection) {
    // Writes all three keys even when the body lacks them, so the comparisons below and the later
    // conflict check find strings.
    for (const char* k : {"name", "command", "response"}) values[k] = base::Trimmed(textOf(values, k));
    if (values["name"] == "" || values["command"] == "" || values["response"] == "")
      return RowError{400, "菜单名称、触发指令和菜单内容都不能为空"};
  } else if (module == datastore::kCommandCollection) {
    values["original_command"] = base::Trimmed(textOf(values, "original_command"));
    values["custom_command"] = base::Trimmed(textOf(values, "custom_command"));
    if (values["original_command"] == "" || values["custom_command"] == "")
      return RowError{400, "原指令和新指令都不能为空"};
    // Built once, on the first command row, from the default commands. The lookup is
    // case-sensitive, although the conflict check ignores case.
    static const std::set<std::string> kBuiltIn = [] {
      std::set<std::string> out;
      for (const auto& row : suite::DefaultGlobalCommands()) out.insert(base::Trimmed(textOf(row, "original_command")));
      return out;
    }();
    if (!kBuiltIn.count(values["original_command"].get<std::string>()))
      return RowError{400, "原指令没有对应的内置执行逻辑"};
  } else if (module == datastore::kPromptCollection) {
    values["command"] = base::Trimmed(textOf(values, "command"));
    if (values["command"] == "") return RowError{400, "提示对应的指令不能为空"};
  }
  values["scope"] = "全局";
  return std::nullopt;
}

// Menu triggers and custom commands share one set of words, so a new word of either kind is
// compared with both tables. `values` must come from a successful buildGlobalTableRow, since the
// key is read without a test.
base::Status checkGlobalTableRow(std::string_view module, const datastore::CommittedRows& rows, std::string_view id,
                                 const json& values) {
  // Trims the stored side but not `want`, which the build step has already trimmed.
  auto same = [](const json& row, std::string_view key, const std::string& want) {
    return base::ToLower(base::Trimmed(textOf(row, key))) == base::ToLower(want);
  };
  if (module == datastore::kMenuCollection) {
    const std::string command = values["command"];
    for (const auto& r : rows(datastore::kMenuCollection))
      if (r.id != id && same(r.Values(), "command", command)) return base::Fail(conflict("菜单触发指令已被其他菜单使用"));
    // The id is not compared in the other table, because a row there is a different one even if
    // its id is the same.
    for (const auto& r : rows(datastore::kCommandCollection))
      if (same(r.Values(), "custom_command", command)) return base::Fail(conflict("菜单触发指令与已有群指令重名"));
  } else if (module == datastore::kCommandCollection) {
    const std::string custom = values["custom_command"];
    for (const auto& r : rows(datastore::kCommandCollection))
      if (r.id != id && same(r.Values(), "custom_command", custom)) return base::Fail(conflict("新指令已被其他指令使用"));
    for (const auto& r : rows(datastore::kMenuCollection))
      if (same(r.Values(), "command", custom)) return base::Fail(conflict("新指令与已有菜单触发词重名"));
  }
  return base::Ok();
}

}  // namespace webadmin
