/*
 * Recognises that a member has left or been removed from a group and carries out what the group
 * has configured for it. An event's kind, request type and raw payload hints are searched for
 * departure words; the outcome then selects the setting key for a leave or a kick. With such a
 * key, the member's recent messages can be withdrawn or the member put on the blacklist, each
 * after its own check of the group's settings. A bot's own departure is handled apart, by
 * readdressing the event to another online bot.
 */
#include "plugin/services/departures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/admin_notice.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/recall_history.h"
#include "sdk/event.h"

namespace plugin::services {

namespace {

using nlohmann::json;

// Hints are appended in this order, whatever the order of the fields in the payload.
constexpr std::array<std::string_view, 9> kHintKeys = {
    "action", "event", "event_type", "notice_type", "sub_type", "subtype", "request_type", "reason", "type"};
// Searched as substrings of lower-cased text, so "kick" also finds "kicked". The words must be
// lower case, and no more than sixteen, since the payload scan gives each one a bit of a uint16_t.
constexpr std::array<std::string_view, 15> kDepartureWords = {
    "decrease", "leave", "quit", "exit", "kick", "remove", "removed", "expel", "member_out", "group_out",
    "退群",     "离群",  "退出群", "踢",  "移出"};
constexpr std::array<std::string_view, 7> kKickWords = {"kick", "kicked", "remove", "removed", "expel", "踢", "移出"};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Adds the hint fields found directly in obj and does nothing for a value that is not an object.
// The blank between pieces keeps two fields from forming a word together: "group" and "_out" give
// "group _out", which does not match.
void appendHints(const json& obj, std::string& out) {
  if (!obj.is_object()) return;
  for (std::string_view key : kHintKeys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    std::string text(base::TrimSpace(looseText(*it)));
    if (text.empty() || text == "<nil>") continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
}

}  // namespace

// Reads the top level first and then a nested "body" object. A type of "notice" outside and a
// sub_type of "leave" inside give "notice leave".
std::string departureRawHint(const json& raw) {
  std::string out;
  if (!raw.is_object()) return out;
  appendHints(raw, out);
  if (auto body = raw.find("body"); body != raw.end()) appendHints(*body, out);
  return out;
}

// The full text for the word searches. Lower-casing it is what lets the tables hold one spelling
// of each word.
std::string departureText(std::string_view kind, const sdk::Event& ev) {
  std::string text(kind);
  text += ' ';
  text += ev.RequestType;
  text += ' ';
  if (ev.Raw.present()) text += departureRawHint(ev.Raw.json());
  return base::ToLower(base::TrimSpace(text));
}

namespace {

// Whether the payload's text could hold one of the departure words once
// lower-cased: a word in any of its string values or keys is a word in the
// text too, ASCII capitals aside. Escapes and the two letters outside ASCII
// whose lower case is an ASCII one (KELVIN SIGN, CAPITAL I WITH DOT ABOVE)
// could spell a word the text does not show, so they count as a maybe.
bool payloadMayHoldDepartureWord(std::string_view text) {
  if (text.find('\\') != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos ||
      text.find("\xC4\xB0") != std::string_view::npos) {
    return true;
  }
  // One pass instead of a lower-cased copy searched once per word: every
  // message with a sub type comes here. A byte may start the words whose
  // bit it has in the table; the words are lower case.
  static_assert(kDepartureWords.size() <= 16);
  // Built once, on first use. Bit w stands for word w: "exit" is word 3 and "expel" word 7, so the
  // entries for e and E both hold 8 + 128 = 136. Most bytes have no bit and cost one lookup.
  static const std::array<uint16_t, 256> starts = [] {
    std::array<uint16_t, 256> t{};
    for (size_t w = 0; w < kDepartureWords.size(); ++w) {
      const auto c = static_cast<unsigned char>(kDepartureWords[w][0]);
      t[c] |= static_cast<uint16_t>(1u << w);
      if (c >= 'a' && c <= 'z') t[c - 'a' + 'A'] |= static_cast<uint16_t>(1u << w);
    }
    return t;
  }();
  // Changes ASCII capitals only, so the bytes of the Chinese words are compared as they are.
  auto lowerAscii = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < text.size(); ++i) {
    // Each round takes the lowest set bit and m &= m - 1 clears it: 136 tries word 3, then word 7,
    // then ends.
    for (unsigned m = starts[static_cast<unsigned char>(text[i])]; m != 0; m &= m - 1) {
      const std::string_view word = kDepartureWords[static_cast<size_t>(__builtin_ctz(m))];
      // Must precede the comparison, which reads up to word.size() bytes from i. The table has
      // already matched the first byte, so j starts at 1.
      if (word.size() > text.size() - i) continue;
      size_t j = 1;
      while (j < word.size() && lowerAscii(text[i + j]) == word[j]) ++j;
      if (j == word.size()) return true;
    }
  }
  return false;
}

}  // namespace

// A yes from the payload scan is only a maybe. A chat message saying "leave" passes it, yet is no
// departure unless the kind, the request type or a hint field holds a word, so the parsed text
// decides.
bool isDepartureNotice(std::string_view kind, const sdk::Event& ev) {
  // An admin losing the role ("admin_remove") has not left the group.
  if (services::adminNoticeState(kind).is_admin_notice) return false;
  // The raw hint takes a parse of the whole payload, and every message with
  // a sub type comes here through de-duplication. The hint is made of pieces
  // of the payload's text, joined by blanks and brackets that no word holds,
  // so a payload without a word cannot add one.
  if (!ev.Raw.present() || !payloadMayHoldDepartureWord(ev.Raw.text())) {
    // The same text departureText would build, less the hint that is known to add nothing.
    std::string text(kind);
    text += ' ';
    text += ev.RequestType;
    return containsAny(base::ToLower(text), kDepartureWords);
  }
  return containsAny(departureText(kind, ev), kDepartureWords);
}

// Names the setting that governs this departure, or none if it is not one or concerns the bot
// itself. An operator other than the member means a kick whatever the words say: user 1001 with
// operator 2002 gives kKickRecall. With no such operator the kick words decide, and a plain
// "leave" gives kLeaveRecall.
std::optional<std::string> departureRecallSetting(std::string_view kind, const sdk::Event& ev) {
  if (ev.UserID.empty() || ev.UserID == ev.SelfID) return std::nullopt;
  if (!isDepartureNotice(kind, ev)) return std::nullopt;
  if (!ev.OperatorID.empty() && ev.OperatorID != ev.UserID) return std::string(kKickRecall);
  return std::string(containsAny(departureText(kind, ev), kKickWords) ? kKickRecall : kLeaveRecall);
}

// The group must be on in the configuration and for this bot, and the setting on in its
// "media-policy" module.
bool departureRecallRuntimeEnabled(Manager& m, std::string_view setting, const sdk::Event& ev) {
  if (!m.config().GroupEnabled(ev.GroupID) || !suiteGroupEnabled(m, ev.SelfID, ev.GroupID)) return false;
  return boolv(groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "media-policy"), setting);
}

// Ends with one matching blacklist row for the member: the first that already applies is kept or
// switched back on, and only if there is none is a new one written.
void addDepartureBlacklist(Manager& m, std::string_view setting_key, std::string_view note, const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  if (!store) return;
  // Comes before the settings and the rows are read, so both lookups see what it changed.
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  const std::vector<base::LogAttr> who = {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", ev.UserID},
                              {"setting", setting_key}};
  // The key is looked up in the "lists" module here, not in "media-policy" as for the recall.
  if (!boolv(groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "lists"), setting_key)) {
    m.logger().Log(base::LogLevel::Info, "离群自动拉黑未启用", who);
    return;
  }
  const json detail = {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", ev.UserID},
                       {"setting", setting_key}};
  const auto departed = canonicalListQQ(ev.UserID);
  // An ID with no canonical form yields no rows, so the loop is skipped and a new entry is
  // attempted.
  for (const datastore::Item& row :
       departed ? store->ItemsByKey(kListsByQQ, *departed) : std::vector<datastore::Item>{}) {
    const json& v = row.Values();
    // A row counts only if the member, the list type, the group and the bot account all match; a
    // blacklist row for another group does not prevent a new one.
    if (!listQQMatches(v, ev.UserID) || !listTypeMatches(v, "black") || !localListGroupMatches(v, ev.GroupID) ||
        !listItemAccountMatches(v, ev.SelfID)) {
      continue;
    }
    // A row without the field counts as on and is left untouched, its note included. A row
    // switched off is copied, so its other fields survive while the switch and the note are
    // replaced.
    if (v.contains("enabled") && !asBool(v.at("enabled"))) {
      json values = cloneRuntimeObject(v);
      values["enabled"] = true;
      values["note"] = std::string(note);
      if (auto saved = store->UpsertItem("lists", row.id, values); !saved) {
        std::vector<base::LogAttr> attrs = who;
        attrs.emplace_back("error", saved.error());
        m.logger().Log(base::LogLevel::Warn, "重新启用自动黑名单失败", attrs);
        // Leaves without trying a second row or an operation log entry; the warning is the record
        // of the failure.
        return;
      }
    }
    // Reached both for a row that was already on and for one just switched on again.
    appendOperationLog(m, *store, "离群成员已在黑名单", "lists", detail);
    return;
  }
  // Limited to the group that was left and the bot that saw it.
  const json entry = {{"qq", ev.UserID},    {"list_type", "black"}, {"note", std::string(note)},
                      {"groups", json::array({ev.GroupID})}, {"self_id", ev.SelfID}, {"enabled", true}};
  if (auto saved = store->UpsertItem("lists", "", entry); !saved) {
    std::vector<base::LogAttr> attrs = who;
    attrs.emplace_back("error", saved.error());
    m.logger().Log(base::LogLevel::Warn, "自动加入黑名单失败", attrs);
    json failed = detail;
    failed["error"] = saved.error().message();
    appendOperationLog(m, *store, "离群自动拉黑失败", "lists", failed);
    return;
  }
  m.logger().Log(base::LogLevel::Info, "离群成员已自动加入黑名单", who);
  json added = detail;
  added["note"] = std::string(note);
  appendOperationLog(m, *store, "离群成员自动加入黑名单", "lists", added);
}

// Withdraws up to kDepartureRecallLimit of the member's recent messages, one call at a time. A
// failure is logged and the next message tried, so of five messages with one failure the final log
// shows recalled 4, total 5.
void recallDepartedMemberMessages(Manager& m, const std::string& setting, const sdk::Event& ev) {
  if (!departureRecallRuntimeEnabled(m, setting, ev)) return;
  auto messages = services::recentRecallMessages(m, ev.SelfID, ev.GroupID, ev.UserID, kDepartureRecallLimit);
  if (messages.empty()) return;
  // One limit of 120 seconds covers the whole batch, not each call. The context derives from the
  // manager's runtime context and is cancelled on every way out.
  auto [ctx, cancel] = base::WithTimeout(m.runtimeContext(), std::chrono::seconds(120));
  base::ScopeExit end_ctx(cancel);
  std::vector<services::RecallMessageRef> recalled;
  for (const auto& msg : messages) {
    // Asked again before each message, so switching the setting off stops a batch under way. What
    // was withdrawn by then is still forgotten below.
    if (!departureRecallRuntimeEnabled(m, setting, ev)) break;
    if (auto st = m.sdk().RecallGroupMessage(ctx, ev.SelfID, ev.GroupID, msg.seq, msg.random); !st) {
      m.logger().Warn("成员离群自动撤回消息失败", {{"group_id", ev.GroupID},
                                                  {"user_id", ev.UserID},
                                                  {"setting", setting},
                                                  {"error", st.error()}});
      continue;
    }
    recalled.push_back(msg);
  }
  // Passes on only the messages whose recall succeeded; the failed ones are not in the list.
  services::forgetRecalledMessages(m, ev.SelfID, ev.GroupID, ev.UserID, recalled);
  m.logger().Info("成员离群自动撤回完成", {{"group_id", ev.GroupID},
                                          {"user_id", ev.UserID},
                                          {"setting", setting},
                                          {"recalled", static_cast<int64_t>(recalled.size())},
                                          {"total", static_cast<int64_t>(messages.size())}});
}

// Applies when the departed member is the receiving bot itself. Returns a copy of the event
// addressed to another online bot for which the group is enabled, or nothing if the event is no
// such departure or no bot qualifies.
std::optional<sdk::Event> routeSelfDepartureNotice(Manager& m, const sdk::Event& ev) {
  const std::string bot(base::TrimSpace(ev.SelfID));
  const std::string member(base::TrimSpace(ev.UserID));
  if (bot.empty() || bot != member || ev.GroupID.empty()) return std::nullopt;
  const std::string kind = base::ToLower(ev.NoticeType + " " + ev.SubType);
  if (!isDepartureNotice(kind, ev)) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::string& b : m.onlineBots()) {
    std::string t(base::TrimSpace(b));
    if (!t.empty() && t != bot) candidates.push_back(std::move(t));
  }
  // Makes the choice independent of the order in which the online bots are listed. The comparison
  // is of text, so "10" comes before "9".
  std::sort(candidates.begin(), candidates.end());
  const std::string op(base::TrimSpace(ev.OperatorID));
  // Must follow the sort to keep the operator in front. If 200 removes 300 while 100 and 200 are
  // online, the order is 200, 100, 200, and the seen list skips the repeat.
  if (!op.empty() && op != bot && m.botOnline(op)) candidates.insert(candidates.begin(), op);
  std::vector<std::string> seen;
  for (const std::string& c : candidates) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    // The second check depends on the account, so the group may be off for one candidate and on
    // for the next.
    if (!m.config().GroupEnabled(ev.GroupID) || !suiteGroupEnabled(m, c, ev.GroupID)) continue;
    m.logger().Info("被移出机器人事件已转交同群管理账号", {{"source_self_id", bot},
                                                          {"self_id", c},
                                                          {"group_id", ev.GroupID},
                                                          {"user_id", ev.UserID},
                                                          {"operator_id", ev.OperatorID}});
    // Only SelfID changes. UserID still names the removed bot, so departureRecallSetting no longer
    // drops the event as the account's own.
    sdk::Event routed = ev;
    routed.SelfID = c;
    return routed;
  }
  // Logged only for a real departure of the bot; the earlier returns are silent because they
  // concern ordinary events.
  m.logger().Warn("被移出机器人事件没有可用的同群管理账号", {{"self_id", ev.SelfID},
                                                            {"group_id", ev.GroupID},
                                                            {"user_id", ev.UserID},
                                                            {"operator_id", ev.OperatorID}});
  return std::nullopt;
}

}  // namespace plugin::services
