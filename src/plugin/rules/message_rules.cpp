// The message rules after the commands: media policy, anti-spam, monitor
// words and questions and answers. Rows come from an index kept while the
// collection's stamp stays, settings from a copy kept while their documents
// stay (rule_index.h); the checks that may call the framework run only once
// a rule has matched.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "plugin/event_context.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/rules/rule_index.h"
#include "plugin/rules/steps.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/moderation_words.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/rules_state.h"
#include "plugin/services/suite_actions.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"

namespace plugin::rules {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shortest time between two sweeps, shared by antiSpam and answerRules.
constexpr auto kSweepEvery = 60s;
constexpr int64_t kDefaultWindowSeconds = 10;
constexpr int64_t kDefaultMaxMessages = 6;

int64_t nanosSinceEpoch(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// White-listed or protected: the automatic rules leave the sender alone. A
// failed check leaves him alone too.
bool exempt(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, ev.Sender.UserID)) return true;
  auto prot = services::blacklistTargetProtected(m, ctx.get(), ev.Sender.UserID, ev);
  return !prot || *prot;
}

// The rows in the caller's hands were read before the stamping, so the caller has to fetch them
// again afterwards.
void claimWhenUnscoped(Manager& m, const ScopedRules& rules, const sdk::Event& ev) {
  // Rows without a bot are stamped before they are read; when the index saw
  // none there is nothing to stamp.
  if (rules.unscoped) services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
}

// Drops members whose window has passed and question-and-answer stamps
// older than their group's cool-down, at most once a minute.
void sweepActivity(Manager& m, int64_t now) {
  services::RulesState& st = m.rulesState();
  {
    std::lock_guard lk(st.activityMu);
    if (st.activitySweptAt != 0 && now - st.activitySweptAt < std::chrono::nanoseconds(kSweepEvery).count()) return;
    // The first call only starts the timer. With calls at 0, 59 and 60 s, only the one at 60 s
    // goes on to sweep.
    const bool first = st.activitySweptAt == 0;
    st.activitySweptAt = now;
    if (first) return;
    // A member whose window ends exactly now stays, in step with antiSpam, which still counts a
    // stamp that is exactly the window old.
    std::erase_if(st.activity, [now](const auto& kv) { return kv.second.expiresAt < now; });
  }
  // The stamps are copied out so that the settings lookups below run without commandMu held. The
  // map can change meanwhile, which is why the erase at the end compares each stamp again.
  std::vector<std::pair<std::string, base::SystemTime>> stamps;
  auto& cs = m.commandsState();
  {
    std::lock_guard lk(cs.commandMu);
    for (const auto& [key, at] : cs.commandLast) {
      if (key.starts_with("qa|")) stamps.emplace_back(key, at);
    }
  }
  if (stamps.empty()) return;
  const base::SystemTime now_t{std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::nanoseconds(now))};
  std::vector<std::string> stale;
  for (const auto& [key, at] : stamps) {
    // qa|bot|group|member
    const size_t a = key.find('|', 3), b = a == std::string::npos ? a : key.find('|', a + 1);
    // A key without both separators names no group whose cool-down could be looked up, so it is
    // dropped.
    if (b == std::string::npos) {
      stale.push_back(key);
      continue;
    }
    // For qa|10001|20002|33000, a is 8 and b is 14: five characters from 3 give the bot, five from
    // 9 the group.
    const std::string bot = key.substr(3, a - 3), group = key.substr(a + 1, b - a - 1);
    const int64_t cooldown =
        wholeNum(*cachedModuleSettings(m, bot, group, "qa"), "cooldown_seconds", base::kInt64Whole);
    // With the cool-down switched off a stamp blocks nobody. A stamp exactly as old as the
    // cool-down goes as well, because answerRules would already answer at that age.
    if (cooldown <= 0 || now_t - at >= std::chrono::seconds(cooldown)) stale.push_back(key);
  }
  std::lock_guard lk(cs.commandMu);
  for (const auto& key : stale) {
    auto it = cs.commandLast.find(key);
    auto old = std::find_if(stamps.begin(), stamps.end(), [&](const auto& p) { return p.first == key; });
    // A stamp renewed since it was read stays.
    if (it != cs.commandLast.end() && old != stamps.end() && it->second == old->second) cs.commandLast.erase(it);
  }
}

}  // namespace

std::string normalizeForwardMessageType(std::string_view type) {
  const std::string w = base::ToLower(base::TrimSpace(type));
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"@", "mention"},        {"at", "mention"},        {"mention", "mention"},      {"mention_all", "mention"},
      {"艾特", "mention"},     {"ark", "ark"},           {"卡片", "ark"},             {"face", "face"},
      {"表情", "face"},        {"text", "text"},         {"文字", "text"},            {"文本", "text"},
      {"image", "image"},      {"图片", "image"},        {"video", "video"},          {"视频", "video"},
      {"voice", "voice"},      {"语音", "voice"},        {"forward", "forward"},      {"forward_msg", "forward"},
      {"merged_forward", "forward"}, {"合并转发", "forward"}, {"聊天记录", "forward"}, {"redpacket", "red_packet"},
      {"red_packet", "red_packet"},  {"红包", "red_packet"},
  };
  for (const auto& [word, kind] : kWords) {
    if (w == word) return std::string(kind);
  }
  // Unknown words come back trimmed and in lower case rather than empty. This is how a segment of
  // type sign, which is not in the table, still meets the recall_sign switch.
  return w;
}

// 0 for exact, 1 for regex and 2 for any other word, the empty one included.
int questionAnswerMatchRank(std::string_view match_type) {
  const std::string w = base::ToLower(base::TrimSpace(match_type));
  if (w == "exact" || w == "精准" || w == "精确") return 0;
  if (w == "regex" || w == "正则") return 1;
  return 2;
}

// Segment types are looked at first and the text only when no segment matched. True means that a
// recall was asked for; whether it succeeded is not reported.
bool mediaPolicy(Manager& m, EventContext& ctx, const json& settings, const sdk::Event& ev) {
  static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
      {"recall_image", "image"}, {"recall_redpacket", "red_packet"}, {"recall_ark", "ark"},
      {"recall_sign", "sign"},   {"recall_link", "link"},            {"recall_number", "number"}};
  std::vector<std::string_view> kinds;
  for (const auto& [key, kind] : kSwitches) {
    if (boolv(settings, key)) kinds.push_back(kind);
  }
  if (kinds.empty()) return false;
  auto on = [&](std::string_view kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  std::string reason;
  for (const auto& seg : ev.Message) {
    if (on(normalizeForwardMessageType(seg.Type))) {
      // The reason keeps the segment's own type word, not the normalized kind: a 卡片 segment is
      // matched as ark but reported as 卡片.
      reason = seg.Type;
      break;
    }
  }
  if (reason.empty()) {
    const std::string text = ev.Text();
    // A link wins when a message has both. The number test still runs with the link switch on, as
    // long as the text holds no link.
    if (on("link") && (text.find("http://") != std::string::npos || text.find("https://") != std::string::npos)) {
      reason = "link";
    } else if (on("number")) {
      // RE2's \b knows only ASCII word characters. In 加我好友123456 the digits follow a non-word
      // character and match; in qq123456 there is no boundary before the 1, so it does not.
      static const RE2 kNumber("\\b\\d{5,}\\b");
      if (RE2::PartialMatch(text, kNumber)) reason = "number";
    }
  }
  if (reason.empty()) return false;
  // The protection check may list the members: only for a message that
  // would be recalled.
  if (exempt(m, ctx, ev)) return false;
  services::applySuiteAction(m, ctx.get(), "recall", 0, "media-policy", ev, reason);
  return true;
}

// Keeps the times of a member's latest messages and acts once max_messages of them lie within the
// window. The stamps stay after an action, so each further message inside the window acts again.
bool antiSpam(Manager& m, EventContext& ctx, const json& settings, const sdk::Event& ev) {
  if (!boolv(settings, "enabled")) return false;
  int64_t window = wholeNum(settings, "window_seconds", base::kInt64Whole);
  // The cap of one year keeps the nanosecond product below in range: 31,536,000 s is about 3.2e16
  // ns, far under the int64 limit of about 9.2e18.
  if (window <= 0 || window > 86400 * 365) window = window <= 0 ? kDefaultWindowSeconds : 86400 * 365;
  int64_t threshold = wholeNum(settings, "max_messages", base::kInt64Whole);
  if (threshold <= 0) threshold = kDefaultMaxMessages;
  // Also bounds the memory per member, since at most threshold stamps are kept.
  threshold = std::min<int64_t>(threshold, 10000);
  auto bot = sdk::NumericID(ev.SelfID), group = sdk::NumericID(ev.GroupID),
       member = sdk::NumericID(ev.Sender.UserID);
  // The activity key is made of three numbers, so a message lacking any of them cannot be counted.
  if (!bot || !group || !member) return false;
  const int64_t now = nanosSinceEpoch(m.now());
  // Must run before activityMu is taken below, because the sweep locks it itself.
  sweepActivity(m, now);
  const int64_t window_ns = window * int64_t{1'000'000'000};
  const services::ActivityKey key{*bot, *group, *member};
  size_t count = 0;
  {
    services::RulesState& st = m.rulesState();
    std::lock_guard lk(st.activityMu);
    services::MessageActivity& a = st.activity[key];
    // An entry exactly the window old still counts.
    std::erase_if(a.stamps, [&](int64_t t) { return now - t > window_ns; });
    // Only whether the threshold is reached matters: keep that many.
    if (static_cast<int64_t>(a.stamps.size()) >= threshold) {
      // Makes room for exactly one more stamp. With threshold 6 and six stamps held, one goes; if
      // the threshold was just lowered from 10 to 6 with ten held, five go. Either way five remain
      // before the push.
      a.stamps.erase(a.stamps.begin(), a.stamps.begin() + (static_cast<int64_t>(a.stamps.size()) - threshold + 1));
    }
    a.stamps.push_back(now);
    a.expiresAt = now + window_ns;
    count = a.stamps.size();
  }
  if (static_cast<int64_t>(count) < threshold) return false;
  // Asked only at the threshold and with activityMu released, since the protection check may list
  // the members. Erasing the entry restarts the count, so with a threshold of 6 a busy exempt
  // member is checked at every sixth message, not at each one.
  if (exempt(m, ctx, ev)) {
    // Exempt members are not counted.
    services::RulesState& st = m.rulesState();
    std::lock_guard lk(st.activityMu);
    st.activity.erase(key);
    return false;
  }
  int64_t mute = 0;
  const int64_t minutes = wholeNum(settings, "mute_minutes", base::kInt64Whole);
  // A positive mute_minutes wins over mute_seconds: 10 gives 600 s. The upper bound keeps the
  // multiplication by 60 from overflowing; a larger value falls through to mute_seconds.
  if (minutes > 0 && minutes <= int64_t{1} << 40) {
    mute = minutes * 60;
  } else {
    mute = wholeNum(settings, "mute_seconds", base::kInt64Whole);
  }
  services::applySuiteAction(m, ctx.get(), str(settings, "action"), mute, "anti-spam", ev, "刷屏");
  return true;
}

// The first matching row with a valid action decides. True means the action was asked for,
// whatever came of it.
bool ruleModeration(Manager& m, EventContext& ctx, bool local, const sdk::Event& ev) {
  const CollectionSpec& spec = local ? kAdvertising : kGlobalAdvertising;
  ScopedRules rules = scopedRules(m, spec, ev.SelfID, ev.GroupID);
  if (rules.unscoped) {
    claimWhenUnscoped(m, rules, ev);
    rules = scopedRules(m, spec, ev.SelfID, ev.GroupID);
  }
  // Without a sender there is nobody to check or act on.
  if (rules.rows == nullptr || rules.rows->empty() || base::TrimSpace(ev.Sender.UserID).empty()) return false;
  // MatchText views its text: keep the message text alive beside it.
  const std::string body = ev.Text();
  const MatchText text(body);
  const ScopeMatcher matcher(rules, text);
  for (size_t i : matcher.candidates()) {
    const auto& rule = (*rules.rows)[i];
    // Tested before the match, so a global row that does not apply to this group costs no pattern
    // work.
    if (!local && !ruleInGroup(*rule, ev.GroupID)) continue;
    if (!matcher.matches(i)) continue;
    const json& v = *rule->values;
    // The prefix tells applySuiteAction whether to send the prompt for a group's own words or the
    // one for global words.
    const std::string rule_id = (local ? "local:" : "global:") + rule->id;
    const std::string action_word = str(v, "action");
    // A row with an unusable action must not shadow a later valid one, so the scan goes on.
    if (services::normalizeModerationAction(action_word).empty()) {
      m.logger().Warn("监控词动作无效，已跳过该规则", {{"rule_id", rule_id},
                                                       {"self_id", ev.SelfID},
                                                       {"group_id", ev.GroupID},
                                                       {"pattern", rule->pattern},
                                                       {"action", action_word}});
      continue;
    }
    // The exemptions run only after a match, and those that read the event or local data come
    // before the role lookup. An exempt sender ends the whole scan, as no other row could act on
    // him either.
    if (services::pluginOwnerOrAdmin(m, ev.SelfID, ev.Sender.UserID) || sdk::IsManagerRole(ev.Sender.Role)) {
      return false;
    }
    if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, ev.Sender.UserID)) return false;
    // The event's role may be missing or outdated, so the role is confirmed before anyone is
    // punished. When that fails the sender is left alone.
    auto manager = services::isManager(m, ctx.get(), ev);
    if (!manager) {
      m.logger().Warn("无法复核监控词处置对象的群角色，已跳过自动处置", {{"self_id", ev.SelfID},
                                                                           {"group_id", ev.GroupID},
                                                                           {"user_id", ev.Sender.UserID},
                                                                           {"error", manager.error()}});
      return false;
    }
    if (*manager) return false;
    services::applySuiteAction(m, ctx.get(), action_word, wholeNum(v, "mute_seconds", base::kInt64Whole), rule_id, ev,
                               rule->pattern);
    return true;
  }
  return false;
}

// Returns a pointer into the rows of local or global, or null when nothing answers. The caller
// must keep both alive while using it.
const IndexedRule* selectQuestionAnswer(std::string_view text, std::string_view group_id, const ScopedRules& local,
                                        const ScopedRules& global) {
  const MatchText t(text);
  const IndexedRule* best = nullptr;
  bool best_local = false;
  // Order of preference: lower rank, then the group's own row, then the longer pattern. A global
  // exact row thus beats a local containment row, and of two local containment rows 会员价格 (4
  // characters) beats 价格 (2).
  auto better = [&](const IndexedRule& r, bool is_local) {
    if (best == nullptr) return true;
    if (r.rank != best->rank) return r.rank < best->rank;
    if (is_local != best_local) return is_local;
    return r.patternChars > best->patternChars;  // ties keep the earlier row
  };
  auto consider = [&](const ScopedRules& scope, bool is_local) {
    if (scope.rows == nullptr) return;
    const ScopeMatcher matcher(scope, t);
    for (size_t i : matcher.candidates()) {
      const auto& rule = (*scope.rows)[i];
      if (!is_local && !ruleInGroup(*rule, group_id)) continue;
      if (!better(*rule, is_local)) continue;  // cannot win: skip the match
      if (!matcher.matches(i)) continue;
      // Passed over before it can become best, so that a weaker row with a response may still
      // answer.
      if (str(*rule->values, "response").empty()) continue;
      best = rule.get();
      best_local = is_local;
    }
  };
  // Local rows belong to a group; a message without one is answered from the global rows alone.
  if (!base::TrimSpace(group_id).empty()) consider(local, true);
  consider(global, false);
  return best;
}

// True means the message is taken, which includes the silent case of a member still cooling down.
bool answerRules(Manager& m, EventContext& ctx, const sdk::Event& ev) {
  if (boolv(*cachedModuleSettings(m, ev.SelfID, ev.GroupID, "behavior"), "silent")) return false;
  // Held for the whole call, so the skip list and the cool-down come from the same copy of the
  // settings.
  const auto qa = cachedModuleSettings(m, ev.SelfID, ev.GroupID, "qa");
  const std::string_view sender = base::TrimSpace(ev.Sender.UserID);
  if (auto it = qa->find("skip_qqs"); !sender.empty() && it != qa->end()) {
    for (const auto& skip : stringsAny(*it)) {
      if (base::TrimSpace(skip) == sender) return false;
    }
  }
  ScopedRules local = scopedRules(m, kQA, ev.SelfID, ev.GroupID);
  ScopedRules global = scopedRules(m, kGlobalQA, ev.SelfID, ev.GroupID);
  // One claim covers both collections, so both are read again even if only one had unscoped rows.
  if (local.unscoped || global.unscoped) {
    services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
    local = scopedRules(m, kQA, ev.SelfID, ev.GroupID);
    global = scopedRules(m, kGlobalQA, ev.SelfID, ev.GroupID);
  }
  if (local.rows == nullptr && global.rows == nullptr) return false;
  const IndexedRule* row = selectQuestionAnswer(ev.Text(), ev.GroupID, local, global);
  if (row == nullptr) return false;
  const int64_t cooldown = wholeNum(*qa, "cooldown_seconds", base::kInt64Whole);
  // The stamp is the member's: senders without a number would share one.
  if (cooldown > 0 && !ev.Sender.UserID.empty()) {
    const base::SystemTime now = m.now();
    // Has to come before the lock below, because the sweep takes commandMu too.
    sweepActivity(m, nanosSinceEpoch(now));
    // The key names no question: after one answer the member waits for every other question in
    // this group as well.
    const std::string key = "qa|" + ev.SelfID + "|" + ev.GroupID + "|" + ev.Sender.UserID;
    auto& cs = m.commandsState();
    // Check and stamp happen under one lock, so two messages arriving together cannot both be
    // answered. The lock ends with this block, before the reply is sent.
    std::lock_guard lk(cs.commandMu);
    auto it = cs.commandLast.find(key);
    // The cap of 2^32 s keeps the comparison in range: as nanoseconds it is about 4.3e18, still
    // within int64. A blocked message does not renew the stamp, so repeated asking does not
    // prolong the wait.
    if (it != cs.commandLast.end() && now - it->second < std::chrono::seconds(std::min<int64_t>(cooldown, 1LL << 32))) {
      return true;
    }
    cs.commandLast[key] = now;
  }
  const base::ContextPtr& c = ctx.get();
  services::reply(m, c, services::renderEventTemplate(m, c, str(*row->values, "response"), nullptr, ev), ev);
  return true;
}

}  // namespace plugin::rules
