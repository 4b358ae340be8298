/*
 * Translates template text between the spellings people write, such as "[发送QQ]", and one canonical
 * form, "{user_id}", and lists the variables a page offers. One vocabulary feeds lookup maps and
 * three prefix trees, built together on first use and read-only afterwards. Text is normalised by
 * two trees in a fixed order, aliases first and mentions second; the display tree then turns
 * canonical names into the Chinese ones. Field clean-up and the page lists are built on that
 * display step.
 */
#include "suite/template_variables.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"

namespace suite {
namespace {

constexpr std::string_view kDefaultUsage = "菜单回复、问答回复和事件提示";
constexpr std::string_view kMarkerUsage = "定时任务内容（必须单独使用）";
constexpr std::string_view kMuteAllMarker = "[全体禁言]";
constexpr std::string_view kUnmuteAllMarker = "[全体解禁]";

// The views point at string literals, which live as long as the program, so copying a row is cheap
// and leaves nothing dangling.
struct VariableSpec {
  std::string_view canonical;
  // The one name used when text is shown; it is also accepted as input, like an alias.
  std::string_view display;
  // Accepted as input but not written back: "{对方QQ}" is shown again as "{目标QQ}".
  std::vector<std::string_view> aliases;
  std::string_view description;
  std::string_view usage;  // empty: kDefaultUsage
};

// A new variable needs just a row here, as tables() derives the maps and trees from it. Display
// names and aliases share one map that keeps the first entry, so a name used in two rows would
// mean the earlier one.
const std::vector<VariableSpec>& vocabulary() {
  static const std::vector<VariableSpec> v = {
      {"user_id", "触发用户QQ", {"发送QQ"}, "触发用户 QQ", ""},
      {"user_at", "艾特触发用户", {}, "真实艾特触发消息的用户（仅群消息）", ""},
      {"target_id", "目标QQ", {"对方QQ", "当前QQ", "NewQQ", "入群QQ"}, "操作目标或事件用户 QQ", ""},
      {"target_at", "艾特目标", {"艾特对方", "艾特警告"}, "真实艾特操作目标或事件用户（仅群消息）", ""},
      {"target_name", "目标昵称", {"对方昵称"}, "操作目标或事件用户昵称", ""},
      {"group_id", "当前群号", {"消息群号"}, "当前群号", ""},
      {"target_group_id", "目标群号", {"对方群号"}, "操作目标群号", ""},
      {"group_name", "当前群名", {"消息群名"}, "当前群名", ""},
      {"member_count", "当前群人数", {"群人数"}, "当前群人数", ""},
      {"nickname", "触发用户昵称", {}, "触发用户昵称", ""},
      {"card", "触发用户群名片", {}, "触发用户群名片", ""},
      {"avatar", "触发用户头像", {"头像", "对方头像"}, "触发用户 QQ 头像（作为图片发送）", ""},
      {"operator_id", "操作人QQ", {"审核QQ"}, "事件操作人 QQ", ""},
      {"operator_at", "艾特操作人", {}, "真实艾特事件操作人（仅群消息）", ""},
      {"operator_name", "操作人昵称", {"审核昵称"}, "事件操作人昵称", ""},
      {"bot_id", "机器人QQ", {}, "当前机器人 QQ", ""},
      {"command", "当前指令", {}, "本次执行指令", ""},
      {"datetime", "当前日期时间", {"时间"}, "当前日期和时间", ""},
      {"date", "当前日期", {}, "当前日期", ""},
      {"time", "当前时间", {"当前报时"}, "当前时间", ""},
      {"hour", "当前小时", {}, "当前小时", ""},
      {"weekday", "当前星期", {}, "当前星期", ""},
      {"permission", "权限名称", {"菜单权限名", "查找权限"}, "权限名称", "权限检查或权限不足回复"},
      {"action", "处理方式", {"处理", "处罚", "当前惩罚", "自动操作", "操作管理"}, "本次处理方式",
       "对应操作结果或事件提示"},
      {"reason", "操作原因", {"操作理由"}, "操作原因", "对应操作结果或事件提示"},
      {"operated_at", "操作时间", {}, "操作时间", ""},
      {"original_message", "消息原文", {}, "触发消息原文", ""},
      {"status", "当前状态", {"状态"}, "当前状态", "对应操作结果或事件提示"},
      {"new_command", "新指令", {}, "修改后的指令", "指令修改回复"},
      {"current_count", "当前次数", {}, "当前累计次数", "警告系统回复"},
      {"warning_limit", "警告上限", {"设定次数", "警告设置次数"}, "设定警告次数", "警告系统回复"},
      {"monitored_words", "监控词列表", {"监控词"}, "监控词列表", "查看监控词回复"},
      {"qa_list", "问答列表", {}, "问答规则列表", "查看问答回复"},
      {"mute_duration", "禁言时长", {"禁言时间"}, "禁言时长", "禁言操作回复"},
      {"recall_count", "撤回数量", {}, "成功撤回数量", "撤回操作回复"},
      {"verification_code", "验证码", {}, "验证码", "入群验证码提示"},
      {"minutes", "有效分钟数", {"验证码时间"}, "验证有效分钟数", "入群验证码提示"},
      {"question", "验证题目", {}, "验证码题目", "入群验证码提示"},
      {"owner_list", "群主列表", {}, "群主列表", "查看群主回复"},
      {"deputy_owner_list", "副群主列表", {}, "副群主列表", "查看副群主回复"},
      {"backend_admin_list", "后管列表", {}, "后管列表", "查看后管回复"},
      {"whitelist", "白名单列表", {}, "白名单列表", "查看白名单回复"},
      {"scheduled_content", "定时任务内容", {"定时回复"}, "定时任务内容", "定时任务执行提示"},
      {"success_count", "成功数量", {}, "成功数量", "批量操作结果回复"},
      {"failure_count", "失败数量", {}, "失败数量", "批量操作结果回复"},
      {"amount", "发放馒头数量", {}, "本次发放馒头数量", "馒头入群、邀请或签到奖励回复"},
      {"balance", "馒头余额", {}, "当前馒头余额", "馒头入群、邀请或签到奖励回复"},
      {"invite_count", "有效邀请人数", {}, "累计有效邀请人数", "馒头入群、邀请或签到奖励回复"},
      {"coin_award", "签到获得金币", {}, "本次签到获得金币", "签到成功回复"},
      {"coin_balance", "当前金币", {}, "当前签到金币余额", "签到成功回复"},
      {"mantou_award", "签到获得馒头", {}, "本次签到获得馒头", "签到成功回复"},
      {"mantou_balance", "签到馒头余额", {}, "当前馒头余额", "签到成功回复"},
      {"mantou_status", "馒头发放说明", {}, "本次签到馒头发放说明", "签到成功回复"},
      {"checkin_name", "签到用户名称", {}, "签到用户群名片或昵称", "签到成功回复"},
      {"checkin_rank", "今日签到名次", {}, "本次签到的今日名次", "签到成功回复"},
      {"checkin_total", "累计签到天数", {}, "签到用户累计签到天数", "签到成功回复"},
      {"checkin_month", "本月签到天数", {}, "签到用户本月签到天数", "签到成功回复"},
      {"checkin_time", "签到时间", {}, "本次签到时间", "签到成功回复"},
  };
  return v;
}

std::string braced(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '{';
  s += name;
  s += '}';
  return s;
}

std::string bracketed(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '[';
  s += name;
  s += ']';
  return s;
}

// A byte-wise prefix tree over the keys of one replacement table. Replace()
// scans left to right; where keys start it writes the value of the longest
// one and continues after it, otherwise it copies one byte.
class ReplaceTrie {
 public:
  void Add(std::string_view key, std::string value) {
    // An empty key would give the root a value and has no first byte to mark in starts_.
    if (key.empty()) return;
    int node = 0;
    for (unsigned char c : key) {
      int next = child(node, c);
      if (next < 0) {
        // The new node's index is its position at the end. The edge list is fetched only after
        // emplace_back, which may move all nodes and leave an earlier reference dangling.
        next = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        auto& edges = nodes_[node].edges;
        // Child indexes start at 1 because 0 is the root, so (c, 0) sorts before any real edge
        // with the same byte and the list stays ordered by byte.
        edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, 0)), {c, next});
      }
      node = next;
    }
    // The first value given for a key wins; adding the key again changes nothing.
    if (nodes_[node].value < 0) {
      nodes_[node].value = static_cast<int>(values_.size());
      values_.push_back(std::move(value));
    }
    starts_[static_cast<unsigned char>(key[0])] = true;
  }

  // Inserted values go straight to the output and are not scanned again, so a replacement cannot
  // set off another one within the same pass.
  std::string Replace(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
      if (!starts_[static_cast<unsigned char>(text[i])]) {
        // Copy the run of bytes that cannot start a key in one go.
        size_t j = i + 1;
        while (j < n && !starts_[static_cast<unsigned char>(text[j])]) ++j;
        out.append(text.substr(i, j - i));
        i = j;
        continue;
      }
      int node = 0;
      int best_value = -1;
      size_t best_len = 0;
      // Follows the tree as far as the text allows and remembers the last complete key. With keys
      // "ab" and "abc", the text "abx" fails at x but still yields the value of "ab" with length
      // 2.
      for (size_t j = i; j < n; ++j) {
        node = child(node, static_cast<unsigned char>(text[j]));
        if (node < 0) break;
        if (nodes_[node].value >= 0) {
          best_value = nodes_[node].value;
          best_len = j - i + 1;
        }
      }
      if (best_value >= 0) {
        out += values_[best_value];
        i += best_len;
      } else {
        // Just one byte is passed over, so a key that starts inside the failed attempt is still
        // found. "[[时间]" copies the first bracket, then replaces the rest, giving "[{datetime}".
        out += text[i];
        ++i;
      }
    }
    return out;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> edges;  // sorted by byte
    // Index into values_, or -1 where no key ends at this node.
    int value = -1;
  };

  // Returns the next node, or -1 when no key continues with this byte. The binary search relies on
  // the edges staying sorted.
  int child(int node, unsigned char c) const {
    const auto& edges = nodes_[node].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, 0),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    if (it == edges.end() || it->first != c) return -1;
    return it->second;
  }

  // Starts with the root alone, so an empty tree can already be searched.
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::vector<std::string> values_;
  // Marks the first byte of each key, so Replace can copy ordinary text in long runs without
  // entering the tree.
  std::array<bool, 256> starts_{};
};

struct Tables {
  // Maps display names and aliases, without brackets, to canonical names. Canonical names are not
  // keys here, so a lookup that misses may still be a valid name.
  std::unordered_map<std::string, std::string> alias_to_canonical;  // 91 entries
  std::unordered_map<std::string, std::string> usage_by_braced;     // "{name}" -> usage
  std::unordered_map<std::string, std::string> description_by_name; // "{name}" or marker
  std::vector<std::string> all_braced_sorted;                       // 58, byte order
  ReplaceTrie normalize;
  ReplaceTrie mention;
  ReplaceTrie display;
};

// The lambda runs once, on the first call, and the language makes that safe when several threads
// arrive together. The references handed out stay valid until the program ends.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const auto& v : vocabulary()) {
      const std::string canon = braced(v.canonical);
      t.alias_to_canonical.emplace(std::string(v.display), std::string(v.canonical));
      for (auto a : v.aliases) t.alias_to_canonical.emplace(std::string(a), std::string(v.canonical));
      // The default usage is filled in here, so readers of the map do not have to handle an empty
      // one.
      t.usage_by_braced.emplace(canon, std::string(v.usage.empty() ? kDefaultUsage : v.usage));
      t.description_by_name.emplace(canon, std::string(v.description));
      t.all_braced_sorted.push_back(canon);
      // The keys are canonical names alone, so aliases have to be normalised before this tree can
      // show them.
      t.display.Add(canon, braced(v.display));
    }
    std::sort(t.all_braced_sorted.begin(), t.all_braced_sorted.end());
    t.description_by_name.emplace(std::string(kMuteAllMarker), "单独作为任务内容时，开启当前群全体禁言");
    t.description_by_name.emplace(std::string(kUnmuteAllMarker), "单独作为任务内容时，解除当前群全体禁言");

    // The map's order is unspecified, but that does no harm: its names are unique, so no two
    // rounds add the same key.
    for (const auto& [alias, canonical] : t.alias_to_canonical) {
      t.normalize.Add(bracketed(alias), braced(canonical));
      t.normalize.Add(braced(alias), braced(canonical));
    }
    // Whole keys are needed for these nested forms. Through the alias alone, "[@[对方QQ]]" would
    // become "[@{target_id}]" and then "[{target_at}]", with the outer brackets left over.
    for (std::string_view k : {"[@[对方QQ]]", "[@[对方昵称]]", "[@入群QQ]"}) t.normalize.Add(k, "{target_at}");
    // These are plain words and not variables, so just their square brackets go: "[群主]" becomes
    // "群主", while "{群主}" stays as it is.
    for (std::string_view w : {"群主", "邀请进群提醒", "加好友提醒", "整点报时", "定时任务"}) {
      t.normalize.Add(bracketed(w), std::string(w));
    }

    for (auto [id, at] : {std::pair<std::string_view, std::string_view>{"target_id", "{target_at}"},
                          {"user_id", "{user_at}"},
                          {"operator_id", "{operator_at}"}}) {
      t.mention.Add("@" + braced(id), std::string(at));
      // The first of these three bytes also begins other full-width characters, such as the comma.
      // Those fail to match further on and are copied unchanged.
      t.mention.Add("\xEF\xBC\xA0" + braced(id), std::string(at));  // full-width ＠
    }
    return t;
  }();
  return t;
}

bool isBracketOrBrace(char c) { return c == '[' || c == ']' || c == '{' || c == '}'; }

// Names are canonical and keep the order in which the page lists them. An unknown id gets the
// empty list, which templateVariablesForPage reports as having no variables.
const std::vector<std::string>& pageVariableNames(std::string_view id) {
  static const std::vector<std::string> general = {"{user_id}", "{user_at}", "{target_id}", "{target_at}",
                                                   "{target_name}", "{group_id}", "{group_name}", "{nickname}",
                                                   "{card}", "{bot_id}", "{datetime}"};
  static const std::vector<std::string> join = {"{user_at}",     "{target_id}",   "{target_at}",   "{target_name}",
                                                "{group_id}",    "{group_name}",  "{member_count}", "{operator_id}",
                                                "{operator_at}", "{operator_name}", "{bot_id}",    "{datetime}"};
  static const std::vector<std::string> review = {"{minutes}", "{question}", "{target_id}"};
  static const std::vector<std::string> card = {"{nickname}", "{user_id}", "{target_id}"};
  // Whole-task markers in square brackets instead of braced variables, so the vocabulary has no
  // row for them.
  static const std::vector<std::string> scheduled = {std::string(kMuteAllMarker), std::string(kUnmuteAllMarker)};
  static const std::vector<std::string> hourly = {"{date}", "{time}", "{hour}", "{weekday}"};
  static const std::vector<std::string> mantou = {"{amount}", "{balance}", "{invite_count}", "{user_id}",
                                                  "{group_id}"};
  static const std::vector<std::string> none;
  if (id == datastore::kMenuCollection || id == "qa" || id == "feedback-settings" || id == "inactive-members")
    return general;
  if (id == "join-switches") return join;
  if (id == datastore::kPromptCollection) return tables().all_braced_sorted;
  if (id == "review") return review;
  if (id == "card-management") return card;
  if (id == "scheduled") return scheduled;
  if (id == "hourly") return hourly;
  if (id == "mantou") return mantou;
  return none;
}

}  // namespace

// Mentions must come second, because their keys contain canonical names. "@[对方QQ]" first becomes
// "@{target_id}" and only then "{target_at}"; in the other order it would stop at "@{target_id}".
std::string NormalizeTemplateVariables(std::string_view text) {
  const Tables& t = tables();
  return t.mention.Replace(t.normalize.Replace(text));
}

// Normalising first lets any accepted spelling end up as the display name: "[发送QQ]" becomes
// "{user_id}" and then "{触发用户QQ}". Text already in that form comes back the same.
std::string DisplayTemplateVariables(std::string_view text) {
  return tables().display.Replace(NormalizeTemplateVariables(text));
}

// Accepts a name with or without brackets: "[ 时间 ]" is stripped to "时间" and gives "datetime". A
// name without an alias entry, canonical ones included, is returned as stripped.
std::string CanonicalTemplateVariableName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  while (!s.empty() && isBracketOrBrace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBracketOrBrace(s.back())) s.remove_suffix(1);
  // Trimmed again, because blanks inside the brackets only come to the ends once the brackets are
  // gone.
  s = base::TrimSpace(s);
  const auto& aliases = tables().alias_to_canonical;
  if (auto it = aliases.find(std::string(s)); it != aliases.end()) return it->second;
  return std::string(s);
}

std::string TemplateVariableUsage(std::string_view name) {
  // Checked before the lookup, which would strip the markers' brackets, find no variable and
  // answer with the default usage.
  if (name == kMuteAllMarker || name == kUnmuteAllMarker) return std::string(kMarkerUsage);
  const auto& usage = tables().usage_by_braced;
  if (auto it = usage.find(braced(CanonicalTemplateVariableName(name))); it != usage.end()) return it->second;
  return std::string(kDefaultUsage);
}

// Rewrites the named string fields in place to their display form and returns whether any text
// really changed. Missing keys are not created, and values that are not strings are left alone.
bool normalizeTemplateFields(nlohmann::json& settings, const std::vector<std::string>& keys) {
  if (!settings.is_object()) return false;
  bool changed = false;
  for (const auto& key : keys) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) continue;
    // Refers to the string inside the JSON value, so it has to be compared before the new text is
    // moved over it.
    const auto& current = it->get_ref<const std::string&>();
    std::string display = DisplayTemplateVariables(current);
    if (display != current) {
      *it = std::move(display);
      changed = true;
    }
  }
  return changed;
}

// Expects canonical names or markers, since descriptions are looked up under those and not under
// the display token. "{date}" gives the token "{当前日期}"; a name without a description still gets an
// entry.
std::vector<TemplateVariable> variables(const std::vector<std::string>& names) {
  const auto& descriptions = tables().description_by_name;
  std::vector<TemplateVariable> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    TemplateVariable v;
    v.Token = DisplayTemplateVariables(name);
    if (auto it = descriptions.find(name); it != descriptions.end()) v.Description = it->second;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::vector<TemplateVariable>> templateVariablesForPage(std::string_view page_id) {
  const auto& names = pageVariableNames(page_id);
  // An empty list becomes nullopt, so the caller sees a page without variables as no result and
  // not as a list of none.
  if (names.empty()) return std::nullopt;
  return variables(names);
}

}  // namespace suite
