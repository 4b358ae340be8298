/*
 * Builds the default menu rows from a menus text and brings stored menu texts and sort numbers up
 * to date. parseDefaultMenus gathers sections, drops retired ones, cleans the root menu and
 * numbers what is left. The text repairs share one pattern: split into lines, filter or insert,
 * and join again, each returning a new string. Staleness is decided by a table of conditions per
 * menu, and the sort migration checks every default row before it changes the first one.
 */
#include "suite/default_menus.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/values.h"
#include "suite/default_commands.h"
#include "suite/default_text.h"
#include "suite/template_variables.h"

namespace suite {

using datastore::Item;
using datastore::storeField;
using datastore::StoreInteger;
using datastore::storeInteger;

namespace {

// Used in two ways: sections with these names are dropped, and mentions of them are cut out of the
// root menu text.
constexpr std::string_view kRetiredMenus[] = {"中英互译", "名片点赞", "超管监控", "群主监控", "管理记录", "资料修改"};
// Matched byte for byte, spaces included, so a reference written with any other separator is not
// recognised by the removal below.
constexpr std::string_view kRootSeparator = " ┊ ";
constexpr std::string_view kMatchOrderLine = "匹配顺序：精确 → 正则 → 模糊";

// Returns at least one line, and a trailing newline yields a last empty line: "a\n" gives "a" and
// "". joinLines therefore restores the text exactly. The views point into the text, which must
// outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// A template so that it takes lists of both owned strings and views. It puts newlines only between
// lines, never after the last.
template <class Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    first = false;
    out.append(l);
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The part must not be empty: find would then match at the same position forever. The search
// resumes where the cut was made, so adjacent occurrences are removed too.
void eraseAll(std::string& s, std::string_view part) {
  for (size_t pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos)) s.erase(pos, part.size());
}

// --- stale-menu rules ---

enum class Test { Has, Lacks, Unbulleted, ExactLine };
// One sign that a stored menu is out of date. The text is a view, which the rule table fills with
// string literals only.
struct Condition {
  Test test;
  std::string_view text;
};

bool holds(const Condition& c, std::string_view text) {
  switch (c.test) {
    case Test::Has:
      return contains(text, c.text);
    case Test::Lacks:
      return !contains(text, c.text);
    case Test::Unbulleted:
      return menuHasUnbulletedCommand(text, c.text);
    case Test::ExactLine:
      return menuHasExactLine(text, c.text);
  }
  return false;
}

using Rules = std::map<std::string_view, std::vector<Condition>>;

// A menu counts as stale as soon as one of its conditions holds. Lacks thus names text that a
// current menu must contain, and Has names text that it must no longer contain. The default text
// of a menu has to trip none of its own conditions, or it would be reported as stale as well, so
// change the two together.
const Rules& staleMenuRules() {
  using T = Test;
  static const Rules rules = {
      {"群管菜单", {{T::Has, "本群设置"}, {T::Has, "更新设置"}, {T::Has, "我的状态"}, {T::Has, "运行状态"},
                    {T::Has, "发送：开启群管"}}},
      {"入群开关", {{T::Has, "开启|关闭退群拉黑"}, {T::Has, "开启退群拉黑"}, {T::Has, "关闭退群拉黑"}}},
      {"授权管理", {{T::Lacks, "删群授权+群号"}}},
      {"提示系统", {{T::Has, "设置新人语音+内容"}, {T::Lacks, "设置新人语音+音频文件路径或HTTP地址"},
                    {T::Has, "+ 不用带"}}},
      {"黑白名单", {{T::Lacks, "自动拉黑"}, {T::Lacks, "退群拉黑"}, {T::Lacks, "被踢拉黑"}, {T::Has, "+ 不用带"}}},
      {"撤回系统", {{T::Lacks, "成员离群撤回"}, {T::Lacks, "被踢撤回"}, {T::Lacks, "退群撤回"}}},
      {"插件设置", {{T::Lacks, "我的状态"}, {T::Lacks, "本群设置"}, {T::Lacks, "更新设置"}}},
      {"入群审核", {{T::Has, "Tips：+ 用带"}}},
      {"名片管理", {{T::Lacks, "设置名片点赞次数"}, {T::Lacks, "查询名片"}}},
      {"问答系统", {{T::Has, "精确问x答y"},
                    {T::Has, "模糊问x答y"},
                    {T::Has, "删除问答x"},
                    {T::Lacks, "精确问+问题#回答"},
                    {T::Lacks, "正则问+表达式#回答"},
                    {T::Lacks, "全局精确问+问题#回答"},
                    {T::Lacks, "全局正则问+表达式#回答"},
                    {T::Lacks, "删除全局问答+关键词"},
                    {T::Lacks, "回复支持变量列表中的消息变量"},
                    {T::Has, "网页中列出的消息变量"}}},
      {"权限管理", {{T::Has, "+ 不用带"}}},
      {"群管系统", {{T::Has, "撤回+数字"}, {T::Has, "每天凌晨自动清空缓存"}, {T::Has, "开启被踢撤回"},
                    {T::Has, "开启退群撤回"}, {T::Lacks, "菜单版本：20260827"}}},
      {"发言系统", {{T::Has, "本群设置"}, {T::Has, "白名单不生效"}}},
      {"定时任务", {{T::Lacks, "示例："}}},
      {"本群监控", {{T::Unbulleted, "查警告+"}, {T::Has, "+不用带"}}},
      {"全局监控", {{T::Has, "+不用带"}}},
      {"自动处理", {{T::Has, "设置加我"}, {T::Has, "设置被邀拒绝"}}},
      {"留言反馈", {{T::Has, "删除留言+序号"}}},
      {"本群开关", {{T::Lacks, "开启引用模式"}, {T::Lacks, "关闭引用模式"}}},
      {"邮箱配置", {{T::Unbulleted, "设置邮箱+"}}},
      {"潜水管理", {{T::Unbulleted, "设置通知内容+"}, {T::Has, "查未发言30 10"}}},
      {"语音系统", {{T::Lacks, "语音包"}, {T::Lacks, "随机梗音"}, {T::Lacks, "配置资源目录或音频地址"}}},
      {"语音报时", {{T::Lacks, "测试整点报时"}}},
      {"提示定义", {{T::Has, "提示[指令名]"}, {T::Has, "设置提示[指令名]"}, {T::Lacks, "搜索提示+指令名"},
                    {T::Lacks, "设置提示+指令名#新提示"}}},
      {"指令定义", {{T::Has, "指令[指令名]"},
                    {T::Has, "设置指令[旧指令]"},
                    {T::Has, "{new_command}"},
                    {T::Lacks, "搜索指令+指令名"},
                    {T::Lacks, "设置指令+旧指令#新指令"},
                    {T::Lacks, "-设置权限+指令#权限名"},
                    {T::Unbulleted, "设置权限+"}}},
      {"自身撤回", {{T::Has, "设置撤回时间30"}, {T::Has, "设置撤回机器1357924680"}}},
      {"签到系统", {{T::Unbulleted, "兑换头衔+"}, {T::Has, "兑换馒头需要开启兑换馒头"}, {T::Lacks, "最小值|最大值"}}},
      {"邀请统计", {{T::Unbulleted, "我的邀请"}, {T::Unbulleted, "清空邀请数据"}}},
      {"刷屏检测", {{T::Has, "设置刷屏处理警告"}}},
      {"撤回通知", {{T::Has, "设置撤回通知123"}, {T::Has, "所有群生效"}, {T::Has, "后台自定义提示"}}},
      {"商店系统", {{T::Has, "兑换商品1"}}},
      {"发送冷却", {{T::Has, "只执行不发送"}}},
      {"远程系统", {{T::Has, "远程禁123"}, {T::Has, "远程说123"}}},
      {"馒头系统", {{T::Unbulleted, "开启签到发馒头"},
                    {T::Has, "加馒头QQ号"},
                    {T::Has, "扣馒头QQ号"},
                    {T::Has, "查看馒头QQ号"},
                    {T::Has, "签到获得积分"},
                    {T::Has, "设置签到金币"},
                    {T::ExactLine, "群主"}}},
      {"娱乐互动", {{T::Has, "\n打劫只转移"}}},
  };
  return rules;
}

// --- parsing ---

struct MenuSection {
  // A section without a permission line keeps the ordinary member level set here; unlike commands,
  // menus have no lookup by name.
  std::string name;
  std::string response;
  std::string permission = std::string(kPermissionMember);
};

// name, command and source_key start out equal. migrateKnownLegacyMenuSorts later finds a row by
// source and source_key, so it does not depend on the other two.
nlohmann::json menuRow(const MenuSection& s, int sort) {
  nlohmann::json row = nlohmann::json::object();
  row["name"] = s.name;
  row["command"] = s.name;
  row["scope"] = "全局";
  row["permission"] = s.permission;
  row["response"] = s.response;
  row["enabled"] = true;
  row["sort"] = sort;
  row["source"] = kDefaultMenuSource;
  row["source_key"] = s.name;
  return row;
}

}  // namespace

const std::vector<std::string_view>& retiredMenus() {
  static const std::vector<std::string_view> v(std::begin(kRetiredMenus), std::end(kRetiredMenus));
  return v;
}

// Compares the whole name without trimming; parseDefaultMenus trims before it asks.
bool isRetiredMenu(std::string_view name) {
  return std::find(std::begin(kRetiredMenus), std::end(kRetiredMenus), name) != std::end(kRetiredMenus);
}

std::vector<nlohmann::json> parseDefaultMenus(std::string_view text) {
  std::vector<MenuSection> kept;
  MenuSection current;
  // Runs at every header and once after the loop, so the last section is kept as well. Lines ahead
  // of the first header land in a section with an empty name, which is dropped. The reset also
  // restores the default permission for the next section.
  auto keep = [&] {
    const std::string_view name = base::TrimSpace(current.name);
    if (!name.empty() && !isRetiredMenu(name)) kept.push_back(current);
    current = MenuSection{};
  };
  for (const auto& line : ParseDefaultText(text)) {
    if (line.kind == DefaultTextLine::Kind::Header) {
      keep();
      current.name = line.name;
      continue;
    }
    if (line.name == "re") {
      current.response = DisplayTemplateVariables(decodeLegacyMenuResponse(line.value));
    } else if (line.name == "权限") {
      std::string_view word = base::TrimSpace(line.value);
      // A blank word leaves the permission as it was, whereas a later "re" line replaces the
      // earlier response even when it is empty.
      if (!word.empty()) current.permission = std::string(word);
    }
  }
  keep();

  std::vector<nlohmann::json> rows;
  rows.reserve(kept.size());
  int sort = 0;
  for (auto& s : kept) {
    // Only the root menu has retired references cut out, and it loses its blank lines in the same
    // step.
    if (s.name == kRootMenu) s.response = removeRetiredMenuReferences(s.response);
    // Numbering starts after the retired sections are gone, so there are no gaps: of three
    // sections with the middle one retired, the others get 1 and 2.
    rows.push_back(menuRow(s, ++sort));
  }
  return rows;
}

std::vector<nlohmann::json> DefaultGlobalMenus() {
  // The embedded text never changes, so it is parsed once; callers get copies.
  static const std::vector<nlohmann::json> parsed = parseDefaultMenus(DefaultMenusText());
  return parsed;
}

std::string removeRetiredMenuReferences(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view raw : splitLines(text)) {
    std::string line(raw);
    for (std::string_view name : kRetiredMenus) {
      // Both patterns are needed. "A ┊ 名片点赞 ┊ B" loses "名片点赞 ┊ " and becomes "A ┊ B", while in "A
      // ┊ 名片点赞" the name comes last and only the second pattern matches.
      eraseAll(line, std::string(name) + std::string(kRootSeparator));
      eraseAll(line, std::string(kRootSeparator) + std::string(name));
      // A name alone on its line has no separator to match; clearing the line lets the blank test
      // below drop it.
      if (base::TrimSpace(line) == name) line.clear();
    }
    if (!base::TrimSpace(line).empty()) kept.push_back(std::move(line));
  }
  return joinLines(kept);
}

// A mention anywhere in the text counts as present, so a second call returns its input unchanged.
std::string ensureCurrentFeatureMenuReferences(std::string_view text) {
  static constexpr std::string_view kFeatureMenus[] = {"娱乐互动"};
  std::vector<std::string_view> missing;
  for (std::string_view name : kFeatureMenus) {
    if (!contains(text, name)) missing.push_back(name);
  }
  if (missing.empty()) return std::string(text);
  std::string added;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) added += kRootSeparator;
    added += missing[i];
  }
  std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (contains(lines[i], "感谢使用")) {
      // The list stores a view of added, which stays valid because added lives until after
      // joinLines. Returning at once puts the line ahead of the first match only.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), added);
      return joinLines(lines);
    }
  }
  // Trailing newlines are cut so that the new line follows the last text line directly: "A\n\n"
  // becomes "A\n娱乐互动".
  std::string_view body = text;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string out(body);
  out += '\n';
  out += added;
  return out;
}

// Works in two passes, first inserting the missing command lines, then dropping and replacing
// lines. The lines are owned strings because the inserted ones exist nowhere in the input.
std::string ensureCurrentQuestionAnswerMenu(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view l : splitLines(text)) lines.emplace_back(l);

  // Each pair holds an anchor line and the line that must follow it. Without the anchor nothing is
  // inserted, so a menu that lacks the exact-match command does not gain the regex one.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"- 精确问+问题#回答", "- 正则问+表达式#回答"},
      {"- 全局精确问+问题#回答", "- 全局正则问+表达式#回答"},
  };
  for (const auto& pair : kPairs) {
    // Plain names: clang 14 cannot capture structured bindings in a lambda.
    const std::string_view after = pair.first, wanted = pair.second;
    const bool present = std::any_of(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return base::TrimSpace(l) == wanted; });
    // The wanted line may stand anywhere, not just after its anchor, so repeated calls do not add
    // it twice.
    if (present) continue;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (base::TrimSpace(lines[i]) != after) continue;
      // Copies the indentation of the anchor, so an anchor indented by two spaces gets a new line
      // indented by two spaces.
      size_t indent = 0;
      while (indent < lines[i].size() && (lines[i][indent] == ' ' || lines[i][indent] == '\t')) ++indent;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string(indent, ' ') + std::string(wanted));
      break;
    }
  }

  std::vector<std::string> out;
  bool order_written = false;
  for (const auto& line : lines) {
    const std::string_view t = base::TrimSpace(line);
    if (contains(t, "图片永久有效")) continue;
    // An existing order line is replaced where it stands, whatever order it listed. Without one,
    // the current line goes ahead of the first "跳过问答：" line, or to the end when that is missing
    // too; order_written tells these cases apart.
    if (base::StartsWith(t, "匹配顺序：")) {
      out.emplace_back(kMatchOrderLine);
      order_written = true;
      continue;
    }
    if (base::StartsWith(t, "跳过问答：") && !order_written) {
      out.emplace_back(kMatchOrderLine);
      order_written = true;
    }
    out.push_back(line);
  }
  if (!order_written) out.emplace_back(kMatchOrderLine);
  return joinLines(out);
}

// The two switch commands are matched anywhere in a line, but the bracketed notes only as a whole
// line, so a longer sentence that quotes a note stays. Blank lines are kept, unlike in
// removeRetiredMenuReferences.
std::string removeRetiredSelfRecallReferences(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : splitLines(text)) {
    const std::string_view t = base::TrimSpace(line);
    if (contains(t, "撤回自身总开") || contains(t, "撤回自身总关") || t == "[默认开启]" || t == "[总开关开启时有效]" ||
        t == "[关闭后，所有群不会撤回]") {
      continue;
    }
    kept.push_back(line);
  }
  return joinLines(kept);
}

bool containsRetiredCommandReference(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    // Loops because bullets may be repeated or mixed, as in "-•". The round bullet takes several
    // bytes in UTF-8, so its full size is removed; cutting one byte would leave a broken
    // character.
    while (true) {
      if (base::StartsWith(t, "-")) {
        t.remove_prefix(1);
      } else if (base::StartsWith(t, "•")) {
        t.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    t = base::TrimSpace(t);
    for (std::string_view name : retiredCommands()) {
      if (name == "退群") {
        // Part of many live names (退群提示, 退群拉黑): only the bare command counts.
        if (t == "退群" || base::StartsWith(t, "退群+") || base::StartsWith(t, "退群＋")) return true;
        continue;
      }
      if (contains(t, name)) return true;
    }
  }
  return false;
}

// An empty text is stale only if the menu has a Lacks condition: "授权管理" gives true, "权限管理" gives
// false.
bool menuNeedsCurrentContractRefresh(std::string_view key, std::string_view text) {
  const auto& rules = staleMenuRules();
  auto it = rules.find(base::TrimSpace(key));
  if (it == rules.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Condition& c) { return holds(c, text); });
}

// Only white space is stripped, not bullets, and this is how a missing bullet shows: with the
// prefix "查警告+", the line "查警告+QQ" matches and "- 查警告+QQ" does not.
bool menuHasUnbulletedCommand(std::string_view text, std::string_view prefix) {
  for (std::string_view line : splitLines(text)) {
    if (base::StartsWith(base::TrimSpace(line), prefix)) return true;
  }
  return false;
}

// Stricter than a substring search: "群主" matches a line holding just that word, not one where it
// is part of a longer phrase.
bool menuHasExactLine(std::string_view text, std::string_view line) {
  const std::string_view wanted = base::TrimSpace(line);
  for (std::string_view l : splitLines(text)) {
    if (base::TrimSpace(l) == wanted) return true;
  }
  return false;
}

// All or nothing: the first loop indexes the stored rows, the second checks each default against
// the old layout, and only the third writes. A repeated call changes nothing, since migrated rows
// no longer show the old numbers.
int migrateKnownLegacyMenuSorts(std::vector<Item>& stored, const std::vector<nlohmann::json>& defaults,
                                base::SystemTime now) {
  std::map<std::string, size_t, std::less<>> by_key;
  for (size_t i = 0; i < stored.size(); ++i) {
    const nlohmann::json& values = stored[i].Values();
    const nlohmann::json& source = storeField(values, "source");
    if (!source.is_string() || source.get_ref<const std::string&>() != kDefaultMenuSource) continue;
    const nlohmann::json& key = storeField(values, "source_key");
    if (!key.is_string()) continue;
    const std::string_view k = base::TrimSpace(key.get_ref<const std::string&>());
    // If two stored rows share a key, the later one replaces the earlier in the index, and only
    // that one is checked and renumbered.
    if (!k.empty()) by_key[std::string(k)] = i;
  }

  // The one known older layout: the eleven menus from 提示定义 to 馒头系统
  // (positions 27 to 37) sat one place lower, and 娱乐互动 shared 38.
  auto legacySort = [](int64_t p) { return p >= 27 && p <= 37 ? p + 1 : p; };
  std::vector<std::pair<size_t, int64_t>> matches;
  // Positions count from 1, as parseDefaultMenus numbers its rows, hence the p - 1 in the index.
  for (size_t p = 1; p <= defaults.size(); ++p) {
    const nlohmann::json& key = storeField(defaults[p - 1], "source_key");
    if (!key.is_string()) return 0;
    auto it = by_key.find(base::TrimSpace(key.get_ref<const std::string&>()));
    if (it == by_key.end()) return 0;
    const StoreInteger sort = storeInteger(storeField(stored[it->second].Values(), "sort"));
    // Position 27 must still hold 28 and position 37 must hold 38, while all others must hold
    // their own number. A single row with another value, for example one moved by hand, ends the
    // migration before anything is written.
    if (!sort.valid || sort.value != legacySort(static_cast<int64_t>(p))) return 0;
    matches.emplace_back(it->second, static_cast<int64_t>(p));
  }

  int changed = 0;
  for (const auto& [index, position] : matches) {
    Item& row = stored[index];
    // Rows outside the shifted range already hold the right number; skipping them keeps their
    // updated_at and leaves them out of the count.
    if (storeInteger(storeField(row.Values(), "sort")).value == position) continue;
    // The row gets a fresh copy of its values instead of an edit in place, so whoever still shares
    // the old object keeps seeing the old sort.
    auto values = std::make_shared<nlohmann::json>(row.Values());
    (*values)["sort"] = position;
    row.values = std::move(values);
    row.updated_at = now;
    ++changed;
  }
  return changed;
}

}  // namespace suite
