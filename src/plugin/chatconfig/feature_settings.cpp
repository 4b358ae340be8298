// Per-group feature switches and parameters: every command writes one
// override of one feature module for the receiving bot in the group record
// (updateGroupModuleSettingsFor, an atomic update of the record). The
// commands are rows of the tables below; the handler only interprets them.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/moderation_words.h"
#include "plugin/services/prompts.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;
using internal::kMaxExactInteger;
using internal::kMaxMuteMinutes;

// Both words of a row are whole command names and write the same key: the on word stores true, the
// off word false.
struct Toggle {
  std::string_view on;
  std::string_view off;
  std::string_view module;
  std::string_view key;
};

// The same key may recur under different modules (enabled does), since a write goes to one
// module's settings. Within a module the keys must differ, as 开启防撤通知 and 开启撤回通知 do in
// recall-notice.
constexpr Toggle kToggles[] = {
    {"开启刷屏监控", "关闭刷屏监控", "anti-spam", "enabled"},
    {"开启入群验证码", "关闭入群验证码", "review", "captcha_enabled"},
    {"开启改名提醒", "关闭改名提醒", "card-management", "rename_notice"},
    {"开启签到", "关闭签到", "points", "sign_in"},
    {"开启整点报时", "关闭整点报时", "hourly", "enabled"},
    {"开启本群商店", "关闭本群商店", "points-store", "enabled"},
    {"开启冷却", "关闭冷却", "command-cooldown", "enabled"},
    {"开启静默", "关闭静默", "behavior", "silent"},
    {"开启引用模式", "关闭引用模式", "behavior", "quote_reply"},
    {"开启入群欢迎", "关闭入群欢迎", "join-switches", "join_welcome"},
    {"开启入群私聊", "关闭入群私聊", "join-switches", "join_private"},
    {"开启退群提示", "关闭退群提示", "join-switches", "leave_tip"},
    {"开启被踢提示", "关闭被踢提示", "join-switches", "kick_tip"},
    {"开启上管提示", "关闭上管提示", "join-switches", "admin_set_tip"},
    {"开启下管提示", "关闭下管提示", "join-switches", "admin_unset_tip"},
    {"开启退群拉黑", "关闭退群拉黑", "lists", "leave_blacklist"},
    {"开启被踢拉黑", "关闭被踢拉黑", "lists", "kick_blacklist"},
    {"开启防撤通知", "关闭防撤通知", "recall-notice", "anti_recall_enabled"},
    {"开启撤回通知", "关闭撤回通知", "recall-notice", "enabled"},
};

// Written keys that switch a second key on too (开启签到 also enables points).
struct ToggleCompanion {
  std::string_view command;
  std::string_view key;
};
// Keyed by the full command, so the pair is one-sided: 关闭签到 sets sign_in to false and leaves
// enabled as it was.
constexpr ToggleCompanion kToggleCompanions[] = {{"开启签到", "enabled"}};

struct ToggleAnswer {
  std::string_view command;
  std::string_view text;
};
// Toggles without a row here are answered with kToggleDefaultAnswer.
constexpr ToggleAnswer kToggleAnswers[] = {{"开启引用模式", "本群引用模式已开启"},
                                           {"关闭引用模式", "本群引用模式已关闭"}};
constexpr std::string_view kToggleDefaultAnswer = "功能开关已更新";

// unit: seconds per unit of the typed number (for the 2^53 bound); mute:
// minutes of a mute, which the framework caps at 30 days.
struct NumberSetting {
  std::string_view command;
  std::string_view module;
  std::string_view key;
  // Must not be 0, because the upper bound is found by dividing by it.
  int64_t unit;
  bool mute;
};
constexpr NumberSetting kNumberSettings[] = {
    {"设置刷屏时间", "anti-spam", "window_seconds", 1, false},
    {"设置刷屏数量", "anti-spam", "max_messages", 1, false},
    {"设置刷屏禁言", "anti-spam", "mute_minutes", 60, true},
    {"设置验证码限时", "review", "timeout_minutes", 60, false},
    {"设置冷却", "command-cooldown", "seconds", 1, false},
};

struct WordValue {
  std::string_view command;
  std::string_view value;
};
// The value is what reviewAction stores under action of module review, so these words are part of
// the stored format.
constexpr WordValue kReviewActions[] = {
    {"设置入群同意", "approve"}, {"设置入群询问", "ask"}, {"设置入群拒绝", "reject"}, {"设置入群忽略", "ignore"}};

// "开启"/"关闭" + word + "撤回" of module media-policy.
struct RecallWord {
  std::string_view word;
  std::string_view key;
  bool media;  // a media kind: also sets the action and drops legacy keys
};
constexpr RecallWord kRecallWords[] = {
    {"被踢", "kick_recall", false},  {"退群", "leave_recall", false}, {"图片", "recall_image", true},
    {"红包", "recall_redpacket", true}, {"卡片", "recall_ark", true},     {"签到", "recall_sign", true},
    {"链接", "recall_link", true},      {"号码", "recall_number", true},
};

struct EventText {
  std::string_view command;
  std::string_view key;
};
constexpr EventText kEventTexts[] = {
    {"设置新人欢迎", "welcome_content"},  {"设置入群私聊", "private_content"},
    {"设置退群提示", "leave_content"},    {"设置被踢提示", "kick_content"},
    {"设置上管提示", "admin_set_content"}, {"设置下管提示", "admin_unset_content"},
};

// Members added to a list of QQ texts by one command.
struct MemberList {
  std::string_view command;
  std::string_view module;
  std::string_view key;
  std::string_view usage;
  std::string_view answer;
};
constexpr MemberList kMemberLists[] = {
    {"免验证", "review", "exempt_qqs", "格式：免验证QQ号，或免验证 @成员", "该 QQ 已加入免验证名单"},
    {"设置撤回通知", "recall-notice", "notify_qqs", "格式：设置撤回通知QQ号，或设置撤回通知 @成员", "撤回通知人已添加"},
};

// Returns a pointer into the static table, or nullptr when no row matches. The row type needs a
// member named command; Toggle has two command words and RecallWord holds a fragment, so those
// tables are searched by loops of their own.
template <class Row, size_t N>
const Row* findRow(const Row (&table)[N], std::string_view command) {
  for (const Row& row : table) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// Holds references to the arguments of handleFeatureSettingCommand, so it must not outlive that
// call. A step returns false when the command is not its own; once it recognises the command it
// returns true, even if the input was refused, so that no later step sees it.
struct Scope {
  Manager& m;
  const base::ContextPtr& ctx;
  const sdk::Event& ev;
  const ConfiguredCommand& cmd;

  base::Status write(std::string_view module, const services::ModuleEdit& edit) const {
    return services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, module, edit);
  }
  void say(std::string_view text) const { services::reply(m, ctx, text, ev); }
  void done(const base::Status& st, std::string_view success) const { services::actionReply(m, ctx, st, success, ev); }
};

// A stored list (or a text read as one) with qq appended unless present.
json withMember(const json* stored, const std::string& qq) {
  // A null pointer stands for a key that is not stored yet and gives an empty list.
  std::vector<std::string> list = stored ? stringsAny(*stored) : std::vector<std::string>{};
  json out = json::array();
  bool present = false;
  for (const auto& entry : list) {
    // The comparison ignores blanks around a stored entry, but the entry is copied unchanged. With
    // "123 " stored, adding 123 appends nothing. The loop runs on after a match because the
    // remaining entries still have to be copied.
    if (base::TrimSpace(entry) == qq) present = true;
    out.push_back(entry);
  }
  if (!present) out.push_back(qq);
  return out;
}

bool toggle(const Scope& s) {
  const std::string& c = s.cmd.Canonical;
  for (const Toggle& t : kToggles) {
    if (c != t.on && c != t.off) continue;
    // One of the two words matched, so equality with the on word decides the value.
    const bool value = c == t.on;
    const auto* companion = findRow(kToggleCompanions, c);
    auto st = s.write(t.module, [&](json& o) {
      o[std::string(t.key)] = value;
      // Set in the same edit as the toggle, so both keys change in one atomic update.
      if (companion) o[std::string(companion->key)] = true;
    });
    const auto* answer = findRow(kToggleAnswers, c);
    s.done(st, answer ? answer->text : kToggleDefaultAnswer);
    return true;
  }
  return false;
}

bool numberSetting(const Scope& s) {
  const auto* row = findRow(kNumberSettings, s.cmd.Canonical);
  if (!row) return false;
  auto n = internal::parseInteger(base::TrimSpace(s.cmd.Arguments));
  // The first test guards the dereferences after it. Dividing the limit rather than multiplying
  // the input keeps the check itself from overflowing: with unit 60, an accepted n has n * 60
  // within kMaxExactInteger.
  if (!n || *n < 1 || *n > kMaxExactInteger / row->unit) {
    s.say("请填写大于 0 的有效数字");
    return true;
  }
  // Tested after the general range, so zero or text that is no number gets the generic answer and
  // just a too long mute gets this one.
  if (row->mute && *n > kMaxMuteMinutes) {
    s.say("单次禁言最长为 30 天");
    return true;
  }
  const int64_t value = *n;
  s.done(s.write(row->module, [&](json& o) { o[std::string(row->key)] = value; }), "功能参数已更新");
  return true;
}

bool signCoins(const Scope& s) {
  if (s.cmd.Canonical != "设置签到金币") return false;
  const std::string text(base::TrimSpace(s.cmd.Arguments));
  // The parsed range serves for validation and the answer; what is stored is the trimmed text
  // itself. "5 | 10" is therefore saved with its inner blanks, and a reader of sign_points has to
  // parse it again.
  auto range = parsePositiveIntegerRange(text);
  if (!range) {
    s.say("格式：设置签到金币+正整数，或设置签到金币+最小值|最大值");
    return true;
  }
  auto st = s.write("points", [&](json& o) { o["sign_points"] = text; });
  // "5" and "5|5" are both answered as 5, while "5|10" is answered as 5-10 with the word for
  // random.
  s.done(st, range->low == range->high ? "签到金币已设置为 " + std::to_string(range->low)
                                       : "签到金币已设置为 " + std::to_string(range->low) + "-" +
                                             std::to_string(range->high) + " 随机");
  return true;
}

bool spamAction(const Scope& s) {
  if (s.cmd.Canonical != "设置刷屏处理") return false;
  const std::string action = services::normalizeModerationAction(s.cmd.Arguments);
  // An empty result means the word was not recognised. Otherwise the normalized action is stored,
  // not the word as typed.
  if (action.empty()) {
    s.say("处理方式支持：警告、禁言、踢出");
    return true;
  }
  s.done(s.write("anti-spam", [&](json& o) { o["action"] = action; }), "刷屏处理方式已更新");
  return true;
}

bool reviewAction(const Scope& s) {
  const auto* row = findRow(kReviewActions, s.cmd.Canonical);
  if (!row) return false;
  auto st = s.write("review", [&](json& o) {
    // Removed in the same update that sets action, so no reader finds the new action beside an old
    // enabled override.
    o.erase("enabled");
    o["action"] = row->value;
  });
  services::commandActionReply(s.m, s.ctx, s.cmd.Canonical, st, "入群审核方式已更新", s.ev);
  return true;
}

bool rejectReason(const Scope& s) {
  if (s.cmd.Canonical != "设置拒绝理由") return false;
  const std::string reason(base::TrimSpace(s.cmd.Arguments));
  // An argument of blanks alone counts as empty here, and the stored reason stays as it is.
  if (reason.empty()) {
    s.say("请填写拒绝理由");
    return true;
  }
  s.done(s.write("review", [&](json& o) { o["reject_reason"] = reason; }), "入群拒绝理由已更新");
  return true;
}

bool memberList(const Scope& s) {
  const auto* row = findRow(kMemberLists, s.cmd.Canonical);
  if (!row) return false;
  // Takes the target from the typed text or from a mention; without a result nothing is written
  // and the row's usage is shown.
  auto target = services::exactTargetArgument(s.cmd.Arguments, s.ev.Mentions());
  if (!target) {
    s.say(row->usage);
    return true;
  }
  const std::string qq = *target;
  auto st = s.write(row->module, [&](json& o) {
    const std::string key(row->key);
    // Points into o, at the value about to be replaced. withMember copies the entries into a new
    // array before the assignment, so the list is read completely first.
    const json* stored = o.contains(key) ? &o.at(key) : nullptr;
    o[key] = withMember(stored, qq);
  });
  s.done(st, row->answer);
  return true;
}

bool clearRecallNotice(const Scope& s) {
  if (s.cmd.Canonical != "清空撤回通知") return false;
  // Any extra text or mention is refused before the write, so the command cannot be mistaken for
  // one that removes a single member.
  if (!services::noCommandArguments(s.cmd.Arguments, s.ev.Mentions())) {
    s.say("格式：清空撤回通知");
    return true;
  }
  // Stores an empty array instead of erasing the key, so the group keeps an explicit override with
  // nobody in it.
  s.done(s.write("recall-notice", [](json& o) { o["notify_qqs"] = json::array(); }), "撤回通知人已清空，将默认通知群主");
  return true;
}

// Updates two places: mute_seconds of the existing mute rules of this bot and group, then the
// group's mute_minutes. The settings are written after the rules, and not at all when the rule
// update failed or there is no store.
bool wordMuteMinutes(const Scope& s) {
  if (s.cmd.Canonical != "设定禁言词时间") return false;
  auto n = internal::parseInteger(base::TrimSpace(s.cmd.Arguments));
  // The bound is divided by 60 because the rules store seconds: 10 minutes become mute_seconds
  // 600.
  if (!n || *n < 1 || *n > kMaxExactInteger / 60) {
    s.say("格式：设定禁言词时间+分钟数");
    return true;
  }
  if (*n > kMaxMuteMinutes) {
    s.say("单次禁言最长为 30 天");
    return true;
  }
  const int64_t minutes = *n;
  const std::string self_id = s.ev.SelfID;
  const std::string group_id = s.ev.GroupID;
  int changed = 0;
  base::Status st = base::Ok();
  if (const auto& store = s.m.suiteStore()) {
    auto count = store->UpdateItems("advertising", [&](json& v) {
      // Three filters come before the change: this bot, this group, and an action that normalizes
      // to mute. A rule failing one of them returns before v is touched, so warn or kick rules
      // keep their fields.
      if (str(v, "self_id") != base::TrimSpace(self_id)) return false;
      if (!services::localListGroupMatches(v, group_id)) return false;
      if (services::normalizeModerationAction(str(v, "action")) != "mute") return false;
      v["mute_seconds"] = minutes * 60;
      return true;
    });
    if (count) {
      changed = *count;
    } else {
      st = base::Fail(count.error());
    }
  } else {
    st = base::Fail("当前群尚未初始化");
  }
  // The item count alone is no sign of success: zero matching rules is still a success, and the
  // group setting is then written all the same.
  if (st) st = s.write("advertising", [&](json& o) { o["mute_minutes"] = minutes; });
  s.done(st, "已更新 " + std::to_string(changed) + " 条本群禁言词，禁言时间为 " + std::to_string(minutes) + " 分钟");
  return true;
}

bool recallWord(const Scope& s) {
  const std::string& c = s.cmd.Canonical;
  const bool on = c.starts_with("开启");
  // Prefix and suffix share no characters, so a command passing this test is at least as long as
  // both together and the length computed below cannot wrap around.
  if ((!on && !c.starts_with("关闭")) || !c.ends_with("撤回")) return false;
  // 开启 and 关闭 have the same byte length, so one offset serves both. In UTF-8, 开启图片撤回 has 18 bytes;
  // skipping 6 and taking 18 - 6 - 6 = 6 leaves 图片.
  const std::string_view word =
      std::string_view(c).substr(std::string_view("开启").size(),
                                 c.size() - std::string_view("开启").size() - std::string_view("撤回").size());
  for (const RecallWord& r : kRecallWords) {
    if (r.word != word) continue;
    auto st = s.write("media-policy", [&](json& o) {
      o[std::string(r.key)] = on;
      // Applies to switching off as well: 关闭图片撤回 sets recall_image to false, yet still stores the
      // action and drops the two old keys. 被踢 and 退群 leave all three alone.
      if (r.media) {
        o["action"] = "recall";
        o.erase("blocked_types");
        o.erase("enabled");
      }
    });
    s.done(st, std::string(r.word) + "撤回状态已更新");
    return true;
  }
  // A command of the right shape with an unknown word, or with none as in 开启撤回, is left to the
  // later steps.
  return false;
}

bool eventText(const Scope& s) {
  const auto* row = findRow(kEventTexts, s.cmd.Canonical);
  if (!row) return false;
  // Trimming comes before the replacement, so a 【换行】 typed at either end survives as a line break
  // while typed blanks there are dropped. For the same reason a lone 【换行】 passes the empty check.
  const std::string text = base::ReplaceAll(base::TrimSpace(s.cmd.Arguments), "【换行】", "\n");
  if (text.empty()) {
    s.say("请填写提示内容");
    return true;
  }
  s.done(s.write("join-switches", [&](json& o) { o[std::string(row->key)] = text; }), "群事件提示内容已更新");
  return true;
}

using Step = bool (*)(const Scope&);
// Tried in this order until one returns true. The steps take separate commands at present; a new
// step that shares a command with an earlier one would not be reached for it.
constexpr Step kSteps[] = {toggle,     numberSetting,     signCoins,       spamAction, reviewAction, rejectReason,
                           memberList, clearRecallNotice, wordMuteMinutes, recallWord, eventText};

}  // namespace

std::optional<IntegerRange> parsePositiveIntegerRange(std::string_view text) {
  const std::vector<std::string> parts = base::Split(base::TrimSpace(text), "|");
  // At most one separator is allowed, so "1|2|3" is refused.
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  std::vector<int64_t> values;
  for (const auto& part : parts) {
    auto n = internal::parseInteger(base::TrimSpace(part));
    if (!n) return std::nullopt;
    values.push_back(*n);
  }
  // Checking the low end is enough: the next test makes the high end at least as large. At least
  // one part was parsed by now, so values[0] exists.
  if (values[0] < 1) return std::nullopt;
  if (values.size() == 2 && values[1] < values[0]) return std::nullopt;
  // With a single part front and back are the same element: "5" gives 5 to 5, "5|10" gives 5 to
  // 10.
  return IntegerRange{values.front(), values.back()};
}

bool handleFeatureSettingCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd) {
  // These settings belong to a group record, so without a group the command is left to the rest of
  // the chain.
  if (ev.GroupID.empty()) return false;
  // Runs before the steps because wordMuteMinutes selects stored rules by bot and group. It also
  // runs for group commands that no step takes in the end.
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  const Scope scope{m, ctx, ev, cmd};
  for (Step step : kSteps) {
    if (step(scope)) return true;
  }
  return false;
}

}  // namespace plugin::chatconfig
