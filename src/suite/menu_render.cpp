/*
 * Turns stored menu text into the reply users see. The store's prefix, command rows and menu rows
 * become a map from built-in name to current trigger and on/off state; the renderer then rewrites
 * the text line by line against that map, and the layout step runs over the joined result. Names
 * are replaced before the layout because the renderer works on the original bullets and counts the
 * original lines, blank ones included, after an example heading. The renderer only borrows the
 * map, which must outlive it unchanged.
 */
#include "suite/menu_render.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "datastore/values.h"
#include "suite/command_switch.h"

namespace suite {

using datastore::Store;
using datastore::storeField;
using datastore::storeString;

namespace {

using nlohmann::json;

constexpr std::string_view kDisabledMark = "（已停用）";
constexpr std::string_view kSeparatorLine = "────────────";  // twelve U+2500
// Shorthand for a pair of commands: 开启|关闭入群欢迎 stands for 开启入群欢迎 and 关闭入群欢迎.
constexpr std::string_view kToggle = "开启|关闭";
constexpr std::string_view kCell = "┊";

// First code points of the Unicode 15 decimal digit (Nd) runs; each run holds
// the ten digits 0-9.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Finds the last run that starts at or below c, so kDigitZeros must stay in ascending order.
// U+0662 lands on the run at 0x660 with offset 2 and is a digit; 'A' (0x41) lands on 0x30 with
// offset 17 and is not.
bool isDecimalDigit(char32_t c) {
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  // Below U+0030 there is no earlier run, and it - 1 would point before the array.
  if (it == kDigitZeros.begin()) return false;
  return c - *(it - 1) < 10;
}

// The first code point of s (U+FFFD for an invalid byte), or nothing.
std::optional<char32_t> firstRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::u32string runes = base::DecodeUTF8(base::TruncateRunes(s, 1));
  if (runes.empty()) return std::nullopt;
  return runes.front();
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (base::StartsWith(s, p)) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Testing single bytes can't split a character, since the bytes of a multi-byte UTF-8 sequence are
// all 0x80 or above.
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view leadingBlanks(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isBlankOrTab(s[n])) ++n;
  return s.substr(0, n);
}

std::string_view trailingBlanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isBlankOrTab(s[n - 1])) --n;
  return s.substr(n);
}

std::string textOf(const json& values, std::string_view key) { return storeString(storeField(values, key)); }

// The presentations ordered by the length of the canonical name, longest
// first, so a prefix search finds the longest matching name.
std::vector<const menuCommandPresentation*> orderedPresentations(const MenuPresentationMap& map) {
  // The lengths are counted once here rather than in each comparison. The pointers lead into the
  // map's nodes, so they hold while the map keeps its entries.
  std::vector<std::pair<size_t, const menuCommandPresentation*>> sized;
  sized.reserve(map.size());
  for (const auto& [key, p] : map) sized.emplace_back(base::RuneCount(p.canonical), &p);
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const menuCommandPresentation*> out;
  out.reserve(sized.size());
  for (const auto& [n, p] : sized) out.push_back(p);
  return out;
}

// Rewrites menu text against one presentation map. The rendering methods are const and keep no
// state between calls; the example countdown is local to render().
class MenuRenderer {
 public:
  explicit MenuRenderer(const MenuPresentationMap& map) : map_(map), ordered_(orderedPresentations(map)) {}

  std::string render(std::string_view text) const {
    if (text.empty()) return {};
    std::string joined;
    int example = 0;
    bool first = true;
    for (const auto& line : base::Split(text, "\n")) {
      // Uses the countdown as the earlier lines left it, so a line that opens an example block is
      // not itself treated as an example because of that.
      std::string rendered = preserveBullet(line, renderLine(line, example > 0));
      if (!first) joined.push_back('\n');
      first = false;
      joined += rendered;

      // The original line decides, not the rendered one, so a custom trigger can't open or close
      // an example block. "如：" counts anywhere in the line, "示例：" only at its end.
      const std::string_view trimmed = base::TrimSpace(line);
      if (contains(trimmed, "如：") || contains(trimmed, "如:") || base::EndsWith(trimmed, "示例：") ||
          base::EndsWith(trimmed, "示例:")) {
        // Covers the next four lines: they are rendered with the countdown at 4, 3, 2 and 1, and
        // the fifth sees 0. Another lead-in within the block starts the count again.
        example = 4;
      } else if (example > 0) {
        example = contains(trimmed, "──") ? 0 : example - 1;
      }
    }
    return formatMenuResponseLayout(joined);
  }

 private:
  const menuCommandPresentation* longestPrefixOf(std::string_view body) const {
    // The list runs from longest to shortest, so the first hit is the longest name: 禁言列表 is found
    // before 禁言. An empty name would match every text and is passed over.
    for (const auto* p : ordered_) {
      if (!p->canonical.empty() && base::StartsWith(body, p->canonical)) return p;
    }
    return nullptr;
  }

  // Tells a command from prose that happens to begin with a command name. "禁言 123" passes because
  // a digit follows the name; "禁言是不对的" fails and the line stays as written.
  bool plausibleReference(std::string_view text) const {
    const auto* p = longestPrefixOf(text);
    if (p == nullptr) return false;
    const std::string_view rest = base::TrimSpace(text.substr(p->canonical.size()));
    if (rest.empty()) return true;
    if (startsWithAny(rest, {"+", "＋", "#", "＃", "QQ", "群号", "x", "X", "[", "【"})) return true;
    const auto r = firstRune(rest);
    return r && isDecimalDigit(*r);
  }

  // A cell or line that is exactly a known name shows that presentation,
  // keeping its blanks; anything else is returned as it is.
  std::optional<std::string> exactReference(std::string_view line) const {
    auto it = map_.find(base::TrimSpace(line));
    if (it == map_.end()) return std::nullopt;
    std::string out(leadingBlanks(line));
    out += presentationText(it->second);
    out += trailingBlanks(line);
    return out;
  }

  // Tries the forms from strict to loose: cells, a whole-line name, a bullet, a marker, an example
  // lead-in, then plain text. The first that fits fixes where the lead-in ends and the command
  // begins.
  std::string renderLine(std::string_view line, bool example_mode) const {
    // Cells are replaced only when they are exactly a known name. A cell with arguments, such as
    // 禁言+QQ, stays as written.
    if (contains(line, kCell)) {
      std::string out;
      bool first = true;
      for (const auto& cell : base::Split(line, kCell)) {
        if (!first) out += kCell;
        first = false;
        auto exact = exactReference(cell);
        out += exact ? *exact : cell;
      }
      return out;
    }
    if (auto exact = exactReference(line)) return *exact;

    const std::string_view indent = leadingBlanks(line);
    std::string_view rest = line.substr(indent.size());
    std::string_view lead_in;
    std::string_view body;
    if (startsWithAny(rest, {"-", "•"})) {
      // The blanks after the bullet go into the lead-in and are kept, whereas those after a marker
      // or "如：" are trimmed away. "•" takes several bytes, hence the measured size.
      size_t n = base::StartsWith(rest, "-") ? 1 : std::string_view("•").size();
      while (n < rest.size() && isBlankOrTab(rest[n])) ++n;
      lead_in = rest.substr(0, n);
      body = rest.substr(n);
    } else if (auto marker = markerPrefix(rest)) {
      lead_in = rest.substr(0, marker->size());
      body = base::TrimSpace(rest.substr(marker->size()));
    } else if (auto end = exampleLeadInEnd(rest)) {
      lead_in = rest.substr(0, *end);
      body = base::TrimSpace(rest.substr(*end));
    } else {
      body = rest;
      // Only plain lines need a plausible argument. A bullet, a marker, a lead-in or an example
      // block is already enough of a sign that a command follows.
      if (!example_mode && !plausibleReference(body)) return std::string(line);
    }
    // A body that opens with a parenthesis is a remark, not a command.
    if (body.empty() || startsWithAny(body, {"---", "(", "（"})) return std::string(line);

    std::string out(indent);
    out += lead_in;
    if (base::StartsWith(body, kToggle)) {
      // Everything after the shorthand is taken as the name, so a trailing argument or remark
      // makes both lookups miss. Unless both halves are known, the body goes on to the prefix
      // search below.
      const std::string name(body.substr(kToggle.size()));
      auto on = map_.find("开启" + name);
      auto off = map_.find("关闭" + name);
      if (on != map_.end() && off != map_.end()) {
        out += presentationText(on->second);
        out += "|";
        out += presentationText(off->second);
        return out;
      }
    }
    const auto* p = longestPrefixOf(body);
    if (p == nullptr) return std::string(line);
    out += presentationText(*p);
    // The canonical name is passed, not the trigger, because the older argument forms are listed
    // by built-in name. With 禁言 shown as #闭嘴, "禁言QQ 10分钟" becomes "#闭嘴" plus "+QQ 10分钟".
    out += normalizeLegacyMenuArguments(p->canonical, body.substr(p->canonical.size()));
    return out;
  }

  static std::optional<std::string_view> markerPrefix(std::string_view rest) {
    for (std::string_view m : {"发送：", "发送:", "示例：", "示例:"}) {
      if (base::StartsWith(rest, m)) return m;
    }
    return std::nullopt;
  }

  // End of the lead-in "…如：" (the last full-width one, else the last "如:").
  static std::optional<size_t> exampleLeadInEnd(std::string_view rest) {
    for (std::string_view m : {"如：", "如:"}) {
      if (auto pos = rest.rfind(m); pos != std::string_view::npos) return pos + m.size();
    }
    return std::nullopt;
  }

  // A command line that lost its "-" while rendering gets it back.
  static std::string preserveBullet(std::string_view original, std::string rendered) {
    const std::string_view t = base::TrimSpace(original);
    // renderLine keeps the dash of an ordinary bullet, so this matters when a whole-line or cell
    // match replaced a name that itself began with "-". Lines that open with "---" are decoration
    // and get no bullet.
    if (!base::StartsWith(t, "-") || base::StartsWith(t, "---")) return rendered;
    const std::string_view r = base::TrimSpace(rendered);
    if (startsWithAny(r, {"-", "•"})) return rendered;
    std::string out(leadingBlanks(original));
    out += "-";
    out += r;
    return out;
  }

  // Borrowed: the map must outlive the renderer, and the pointers in ordered_ lead into it too.
  const MenuPresentationMap& map_;
  std::vector<const menuCommandPresentation*> ordered_;
};

// Strips every "【", "】", "[", "]" and blank from both ends.
std::string_view stripHeadingDecoration(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kMarks = {"【", "】", "[", "]", " ", "\t"};
  // Repeats until a pass removes nothing, as marks may be nested in any order. "[【群管】]" loses the
  // square brackets in the first pass and the others in the second.
  for (bool again = true; again;) {
    again = false;
    for (auto m : kMarks) {
      if (base::StartsWith(s, m)) {
        s.remove_prefix(m.size());
        again = true;
      }
      if (base::EndsWith(s, m)) {
        s.remove_suffix(m.size());
        again = true;
      }
    }
  }
  return s;
}

// Lays out the root menu in two columns between its title and closing line; other menus pass
// through. Pairs are formed afresh across the old lines, so seven entries give three pairs and one
// line of its own.
std::vector<std::string> compactRootMenuColumns(std::vector<std::string> lines) {
  if (lines.empty() || !contains(lines[0], "群管菜单")) return lines;
  size_t thanks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (contains(lines[i], "感谢使用")) {
      thanks = i;
      break;
    }
  }
  // 0 means that no closing line was found or that the title itself matched, 1 that nothing stands
  // between the two. In each case there is nothing to pair.
  if (thanks < 2) return lines;
  std::vector<std::string> pieces;
  for (size_t i = 1; i < thanks; ++i) {
    if (isMenuSeparator(lines[i])) continue;
    for (const auto& piece : base::Split(lines[i], kCell)) {
      const std::string_view p = base::TrimSpace(piece);
      // A cell mark at the edge of a line yields empty pieces: "┊ 全局监控 ┊" gives one entry, not
      // three. The entries are copied, as p points into a temporary.
      if (!p.empty()) pieces.emplace_back(p);
    }
  }
  std::vector<std::string> out;
  out.push_back(lines[0]);
  for (size_t i = 0; i < pieces.size(); i += 2) {
    out.push_back(i + 1 < pieces.size() ? pieces[i] + " ┊ " + pieces[i + 1] : pieces[i]);
  }
  out.insert(out.end(), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(thanks)),
             std::make_move_iterator(lines.end()));
  return out;
}

}  // namespace

std::string presentationText(const menuCommandPresentation& p) {
  const std::string_view trigger = base::TrimSpace(p.trigger);
  std::string out(trigger.empty() ? std::string_view(p.canonical) : trigger);
  // The mark joins the trigger, so it comes before any arguments: "#闭嘴（已停用）+QQ".
  if (!p.enabled) out += kDisabledMark;
  return out;
}

// Looks for a fixed older form of this command first, then applies a general rule that puts "+"
// before a bare argument. The fixed forms are compared with the untrimmed text: "x答y" after 正则问
// becomes "+问题#回答", but with a leading blank it falls through to "+x答y".
std::string normalizeLegacyMenuArguments(std::string_view command, std::string_view args) {
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), command) != names.end();
  };
  if (is({"正则问", "精确问", "模糊问", "全局模糊问", "全局正则问", "全局精确问"}) && args == "x答y") {
    return "+问题#回答";
  }
  if (command == "查任务" && args == "ID") return "";
  if (command == "删任务" && args == "ID") return "+ID";
  if (command == "加定时" && args == "x时x分 内容") return "+8时16分#内容";
  if (command == "加循环" && args == "x时x分 内容") return "+秒数#内容";
  if (command == "克隆群" && args == "指定群号+群号") return "+来源群号";
  if (is({"加名片词", "删名片词"}) && args == "x") return "+词语";
  if (command == "设置前缀" && args == "x") return "+内容";
  if (is({"删除问答", "删除全局问答"}) && args == "x") return "+关键词";
  if (command == "删群授权" && args == "*") return "";
  if (command == "设置休息小时" && args == "关闭") return "+关闭";
  if (command == "设置休息小时" && args == "xx-xx-") return "+12-13-14-";
  if (is({"设置全体禁言", "设置全体解禁"}) && args == "x时x分") return "+23时58分";
  // These values are written without "+", so they must return before the general rule, which would
  // turn 同意 into "+同意". Other words do get it: 随便 becomes "+随便".
  if (command == "设置被邀" && (args == "同意" || args == "拒绝" || args == "不处理" || args == "忽略" ||
                                args == "有授权同意" || base::StartsWith(args, "拒绝理由+"))) {
    return std::string(args);
  }

  // Trimmed for the tests and for the last return only. Arguments already in form keep their
  // blanks, so " (说明)" comes back as it is while " QQ " becomes "+QQ".
  const std::string_view trimmed = base::TrimSpace(args);
  // A remark in parentheses right after a bare command is no argument.
  if (trimmed.empty() || startsWithAny(trimmed, {"+", "＋", "#", "＃", "(", "（"})) return std::string(args);
  const auto r = firstRune(trimmed);
  if (r && isDecimalDigit(*r)) return std::string(args);
  return "+" + std::string(trimmed);
}

bool isMenuSeparator(std::string_view line) {
  // Decoded so that the minimum of four counts characters: "───" is nine bytes long but only three
  // characters, and is no separator.
  const std::u32string runes = base::DecodeUTF8(line);
  if (runes.size() < 4) return false;
  for (char32_t c : runes) {
    if (c != U'─' && c != U'—' && c != U'-' && c != U'_' && c != U'=' && c != U' ' && c != U'\t') {
      return false;
    }
  }
  return true;
}

std::string formatMenuResponseLayout(std::string_view text) {
  const std::string unified = base::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines;
  bool last_was_separator = false;
  for (const auto& raw : base::Split(unified, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    // Skipped without touching last_was_separator, so separators with only blank lines between
    // them still merge into one.
    if (line.empty()) continue;
    std::string out;
    // A lone arrow has to be caught before the heading branch, which would turn "➤" into an empty
    // "【】".
    if (line == "➤" || line == "➡" || line == "→" || isMenuSeparator(line)) {
      out = kSeparatorLine;
    } else if (base::StartsWith(line, "➤")) {
      out = "【" + std::string(stripHeadingDecoration(base::TrimSpace(line.substr(std::string_view("➤").size())))) +
            "】";
    } else if (base::StartsWith(line, "-") && !base::StartsWith(line, "---")) {
      out = "• " + std::string(base::TrimSpace(line.substr(1)));
    } else {
      out = line;
    }
    const bool separator = out == kSeparatorLine;
    if (separator && last_was_separator) continue;
    last_was_separator = separator;
    lines.push_back(std::move(out));
  }
  // Runs once blank lines are gone, so that lines[0] is the title even if the text began with
  // empty lines.
  lines = compactRootMenuColumns(std::move(lines));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

// Command rows go in first and keep their names; menu rows only fill names still free. The prefix
// is put before command triggers but not before menu triggers.
MenuPresentationMap buildMenuPresentations(std::string_view prefix,
                                           const std::vector<const nlohmann::json*>& command_rows,
                                           const std::vector<const nlohmann::json*>& menu_rows) {
  MenuPresentationMap map;
  const std::string trimmed_prefix(base::TrimSpace(prefix));
  for (const json* row : command_rows) {
    if (row == nullptr) continue;
    std::string canonical = textOf(*row, "original_command");
    // Together with the check on menu keys this keeps empty names out of the map.
    if (canonical.empty()) continue;
    const std::string custom = textOf(*row, "custom_command");
    // A row without a trigger can never run; it shows its canonical name
    // rather than a bare prefix.
    std::string trigger = custom.empty() ? std::string() : trimmed_prefix + custom;
    // Rows come newest first: a later row replaces an earlier one, so the
    // oldest row of a command wins.
    map[canonical] = menuCommandPresentation{canonical, std::move(trigger), RowSwitchedOn(*row)};
  }
  for (const json* row : menu_rows) {
    if (row == nullptr) continue;
    std::string key = textOf(*row, "source_key");
    if (key.empty()) key = textOf(*row, "name");
    // Here the first row of a name wins, unlike the command rows above, where the last one does.
    if (key.empty() || map.count(key) > 0) continue;
    map.emplace(key, menuCommandPresentation{key, textOf(*row, "command"), RowSwitchedOn(*row)});
  }
  return map;
}

std::string renderMenuWith(const MenuPresentationMap& presentations, std::string_view text) {
  return MenuRenderer(presentations).render(text);
}

std::string RenderMenuResponse(const Store& store, std::string_view text) {
  if (text.empty()) return {};
  const json runtime = store.Settings(kCommandRuntimeKey);
  const json& prefix_value = storeField(runtime, "prefix");
  // A prefix of another type, such as the number 5, counts as no prefix.
  const std::string prefix = prefix_value.is_string() ? prefix_value.get<std::string>() : std::string();

  const auto commands = store.Items(datastore::kCommandCollection);
  const auto menus = store.Items(datastore::kMenuCollection);
  std::vector<const json*> command_rows;
  std::vector<const json*> menu_rows;
  command_rows.reserve(commands.size());
  menu_rows.reserve(menus.size());
  // Only pointers are gathered, so commands and menus must live until the presentation map is
  // built.
  for (const auto& row : commands) command_rows.push_back(&row.Values());
  for (const auto& row : menus) menu_rows.push_back(&row.Values());
  return renderMenuWith(buildMenuPresentations(prefix, command_rows, menu_rows), text);
}

}  // namespace suite
