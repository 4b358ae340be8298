/*
 * Fills the variables of a configured text with values gathered in layers, where a later layer
 * overwrites an earlier one. renderEventTemplate is the full path: it normalizes the variable
 * names, drops operator lines that cannot be filled, then collects values from the event, the
 * group record, the reward rows, the framework's lists and finally the caller's extras. The
 * mention values are built last, from the ids that won, and renderTemplateText then replaces
 * everything in a single pass. expand takes the short path with event values alone, and expandTime
 * knows only four clock variables. Costly sources are consulted only when the text names a
 * variable that needs them.
 */
#include "plugin/services/templates.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/row_keys.h"
#include "plugin/services/rules_state.h"
#include "sdk/event.h"
#include "sdk/markers.h"
#include "suite/template_variables.h"

namespace plugin::services {

namespace {

constexpr std::string_view kLineBreak = "【换行】";
// Applies to each framework lookup on its own, so a text that needs both the group list and the
// member list can wait for two of these.
constexpr std::chrono::seconds kLookupTimeout{5};
// Indexed by tm_wday, which counts from Sunday as 0; the order must stay.
constexpr const char* kWeekdays[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};

std::tm localTime(base::SystemTime t) { return base::LocalTime(t); }

// Both fields are joined and lowered so that one substring search covers either of them, whatever
// the case.
std::string noticeKind(const sdk::Event& ev) { return base::ToLower(ev.NoticeType + " " + ev.SubType); }

bool isJoinKind(const std::string& kind) {
  return kind.find("increase") != std::string::npos || kind.find("join") != std::string::npos;
}

// The gate of contextualRewardTemplateValues: a text with none of these gets no reward values. It
// must list the same names as the keys filled there, or a variable used alone would stay unfilled.
// The braces are part of the match, so the text has to carry the canonical names already.
constexpr std::string_view kRewardTokens[] = {
    "{amount}",         "{balance}",        "{invite_count}",  "{coin_award}",   "{coin_balance}",
    "{mantou_award}",   "{mantou_balance}", "{mantou_status}", "{checkin_name}", "{checkin_rank}",
    "{checkin_total}",  "{checkin_month}",  "{checkin_time}",
};

// The values addNativeMentionTemplateValues builds from the ids.
constexpr std::string_view kMentionVariables[] = {"user_at", "target_at", "operator_at"};

// "2026/3/7 08:05:09" in the local zone; the raw text when it is no RFC 3339
// time.
std::string checkinTimeText(const std::string& signed_at) {
  auto t = base::ParseRFC3339(signed_at);
  if (!t) return signed_at;
  // tm_year counts from 1900 and tm_mon from 0: 126 and 2 become 2026/3. Month and day are not
  // padded here, unlike the dates used for comparing.
  const std::tm tm = localTime(*t);
  return fmt::format("{}/{}/{} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::optional<TemplateValues> contextualRewardTemplateValues(Manager& m, std::string_view text,
                                                             const sdk::Event& ev) {
  const auto& store = m.suiteStore();
  if (ev.GroupID.empty() || !store) return std::nullopt;
  bool wanted = false;
  // Runs before any row is read, so an ordinary text costs only this search.
  for (std::string_view token : kRewardTokens) wanted = wanted || text.find(token) != std::string_view::npos;
  if (!wanted) return std::nullopt;
  // The sender is preferred; the event's own user stands in when the event has no sender.
  std::string member(base::TrimSpace(ev.Sender.UserID));
  if (member.empty()) member = base::TrimSpace(ev.UserID);
  if (member.empty()) return std::nullopt;

  const std::string bot(base::TrimSpace(ev.SelfID));
  const std::string& group = ev.GroupID;
  const std::tm tm = localTime(m.now());
  // The padded form matters: it is compared with the "date" of a sign-in row and used as a prefix
  // of "created_at" in a reward row. Writing 2026-3-7 instead of 2026-03-07 would match neither.
  const std::string today = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // The lookup key holds only group and member, so rows of several bots can come back under it;
  // the self_id test keeps this bot's rows apart.
  auto ownRow = [&](const nlohmann::json& v) {
    return base::TrimSpace(str(v, "self_id")) == bot && str(v, "group_id") == group && str(v, "qq") == member;
  };

  std::optional<nlohmann::json> signed_row;
  const std::string own = pairKey(group, member);
  for (const datastore::Item& row : store->ItemsByKey(kCheckinsByMember, own)) {
    // The first row of today is enough. Its values are copied because they are used for the award,
    // rank and time after the loop has ended.
    if (ownRow(row.Values()) && str(row.Values(), "date") == today) {
      signed_row = row.Values();
      break;
    }
  }
  // Stays 0 when today has no reward of type "sign". The first match is taken, not a sum, and
  // rewards of other types are passed over.
  int64_t amount = 0;
  for (const datastore::Item& row : store->ItemsByKey(kMantouRewardsByMember, own)) {
    const nlohmann::json& v = row.Values();
    if (ownRow(v) && str(v, "reward_type") == "sign" && str(v, "created_at").starts_with(today)) {
      amount = wholeNum(v, "amount", base::kExactWholeClamped);
      break;
    }
  }
  // Invitation rows are per group; the bots that saw the join are listed in
  // self_ids (a row without the list predates it and counts for every bot).
  std::set<std::string> invitees;
  // Counts people, not rows: the set keeps an invitee who appears in two rows once, and blank
  // names are left out. ownRow does not fit here because these rows name the member as "inviter"
  // and the bots in a list.
  for (const datastore::Item& row : store->ItemsByKey(kInvitesByInviter, own)) {
    const nlohmann::json& v = row.Values();
    if (str(v, "group_id") != group || str(v, "inviter") != member) continue;
    auto bots_it = v.find("self_ids");
    const std::vector<std::string> bots = bots_it != v.end() ? stringsAny(*bots_it) : std::vector<std::string>{};
    if (!bots.empty() &&
        std::none_of(bots.begin(), bots.end(), [&](const std::string& b) { return base::TrimSpace(b) == bot; })) {
      continue;
    }
    if (std::string who(base::TrimSpace(str(v, "invitee"))); !who.empty()) invitees.insert(std::move(who));
  }

  // The ledgers are callbacks that may be unset; each is tested before the call, since calling an
  // empty std::function throws.
  const RewardLedgers& ledgers = m.rulesState().rewardLedgers;
  const int64_t balance = ledgers.mantouBalance ? ledgers.mantouBalance(m, ev.SelfID, group, member) : 0;
  const CheckinFigures stats =
      ledgers.checkinStats ? ledgers.checkinStats(m, ev.SelfID, group, member, today) : CheckinFigures{};
  std::string name(base::TrimSpace(ev.Sender.Card));
  if (name.empty()) name = base::TrimSpace(ev.Sender.Nickname);
  if (name.empty()) name = member;
  const std::string signed_at = signed_row ? str(*signed_row, "signed_at") : std::string();

  TemplateValues v;
  v["amount"] = std::to_string(amount);
  v["balance"] = std::to_string(balance);
  v["invite_count"] = std::to_string(invitees.size());
  // The award belongs to today's sign-in, so it is 0 without today's row even if the member signed
  // in yesterday. The balance below does not depend on that row.
  v["coin_award"] = std::to_string(signed_row ? wholeNum(*signed_row, "award", base::kExactWholeClamped) : 0);
  v["coin_balance"] = std::to_string(ledgers.coinBalance ? ledgers.coinBalance(m, ev.SelfID, group, member) : 0);
  // The mantou names are second names of the same figures and must be set after them.
  v["mantou_award"] = v["amount"];
  v["mantou_balance"] = v["balance"];
  v["mantou_status"] = amount > 0 ? fmt::format("本次获得 {} 馒头", amount) : std::string("本次未获得馒头");
  v["checkin_name"] = name;
  // The rank in CheckinFigures starts at 1, so a member who has not signed in today is set to 0
  // here rather than shown as first.
  v["checkin_rank"] = std::to_string(signed_row ? stats.rank : 0);
  v["checkin_total"] = std::to_string(stats.total_days);
  v["checkin_month"] = std::to_string(stats.month_days);
  v["checkin_time"] = signed_at.empty() ? std::string("尚未签到") : checkinTimeText(signed_at);
  return v;
}

// Works from the event and the given time alone, without lookups. The group name and member count
// are placeholders that renderEventTemplate replaces when it can find better ones.
TemplateValues baseEventTemplateValues(const sdk::Event& ev, base::SystemTime now) {
  TemplateValues v;
  const std::string sender(base::TrimSpace(ev.Sender.UserID));
  std::string target(base::TrimSpace(ev.UserID));
  if (target.empty()) target = sender;
  std::string nickname(base::TrimSpace(ev.Sender.Nickname));
  // Nickname before card, the reverse of checkin_name and of the member list lookup, which prefer
  // the card.
  if (nickname.empty()) nickname = base::TrimSpace(ev.Sender.Card);
  if (nickname.empty()) nickname = sender;
  v["group_name"] = kUnknownGroupName;
  v["member_count"] = kUnknownValue;
  v["user_id"] = sender.empty() ? target : sender;
  v["target_id"] = target;
  // The event carries only the sender's name, so it is used for the target only when both are the
  // same person or the sender is unknown. With sender 1001 and target 1002 the name becomes
  // "1002", and a name equal to the number is what tells renderEventTemplate to look up the real
  // one.
  v["target_name"] = sender.empty() || sender == target ? (nickname.empty() ? target : nickname) : target;
  v["group_id"] = ev.GroupID;
  v["nickname"] = nickname;
  v["card"] = ev.Sender.Card;
  const std::string op(base::TrimSpace(ev.OperatorID));
  v["operator_id"] = op;
  v["operator_name"] = op.empty() ? "系统" : op;
  v["bot_id"] = ev.SelfID;
  const std::tm tm = localTime(now);
  v["date"] = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  v["time"] = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  v["datetime"] = v["date"] + " " + v["time"];
  v["hour"] = fmt::format("{:02d}", tm.tm_hour);
  v["weekday"] = kWeekdays[tm.tm_wday % 7];
  // Comes last because the mention values are derived from the ids set above. A caller that
  // changes an id afterwards must call it again, as renderEventTemplate does.
  services::addNativeMentionTemplateValues(v);
  return v;
}

// Tokens are matched literally, braces included if given; an empty list gives false.
bool hasAnyTemplateToken(std::string_view text, const std::vector<std::string_view>& tokens) {
  for (std::string_view t : tokens) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

std::string omitUnavailableJoinOperatorLines(std::string_view text, const sdk::Event& ev) {
  // Only a join without an operator is edited; every other event gets its text back unchanged.
  // Someone may join without anyone having approved or invited, and the line naming the operator
  // would then have nobody to show.
  if (!base::TrimSpace(ev.OperatorID).empty() || !isJoinKind(noticeKind(ev))) return std::string(text);
  // Turned into real line breaks first, so that only the affected line is dropped. In
  // "欢迎【换行】操作人：{operator_name}" the result is "欢迎"; without this step the whole text would be one
  // line and vanish.
  const std::string flat = base::ReplaceAll(text, kLineBreak, "\n");
  std::string out;
  bool first = true;
  for (const std::string& line : base::Split(flat, "\n")) {
    if (line.find("{operator_name}") != std::string::npos || line.find("{operator_id}") != std::string::npos) {
      continue;
    }
    // A flag rather than a test for empty output, since a kept first line may itself be blank and
    // its line break must survive.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// A missing record and an empty stored name both give the placeholder, which renderEventTemplate
// compares against to decide whether to ask the framework.
std::string groupName(Manager& m, std::string_view group_id) {
  if (auto record = groupAuthorization(m, group_id)) {
    std::string name = str(record->Values(), "group_name");
    if (!name.empty()) return name;
  }
  return std::string(kUnknownGroupName);
}

std::string renderTemplateText(std::string_view text, const TemplateValues& values) {
  const std::string normalized = suite::NormalizeTemplateVariables(base::ReplaceAll(text, kLineBreak, "\n"));
  TemplateValues tokens;
  for (const auto& [key, value] : values) {
    // Callers may use any name form of a variable, so keys are brought to the form the normalized
    // text uses; a key without a canonical name is ignored.
    const std::string name = suite::CanonicalTemplateVariableName(key);
    if (name.empty()) continue;
    // The reference points into the local map, so the stripping below changes this copy and leaves
    // the caller's values as they were.
    std::string& token = tokens["{" + name + "}"] = value;
    // Names, group names and extra values come from members and the
    // framework: only the bot's own mention values may carry a marker.
    if (std::find(std::begin(kMentionVariables), std::end(kMentionVariables), name) == std::end(kMentionVariables)) {
      sdk::StripMentionMarkers(token);
    }
  }
  // One pass: replacements are never searched again.
  std::string out;
  out.reserve(normalized.size());
  size_t i = 0;
  while (i < normalized.size()) {
    if (normalized[i] == '{') {
      // An unknown name is not skipped as a whole: only its opening brace is copied and the search
      // goes on behind it. In "{x{date}" the first try is the whole text and fails, then "{date}"
      // is found and replaced, leaving "{x" in front of the date.
      const size_t close = normalized.find('}', i + 1);
      if (close != std::string::npos) {
        auto it = tokens.find(normalized.substr(i, close - i + 1));
        if (it != tokens.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += normalized[i++];
  }
  // Also removes line breaks at either end, including those left where a variable there had an
  // empty value.
  return std::string(base::TrimSpace(out));
}

std::string renderEventTemplate(Manager& m, const base::ContextPtr& ctx, std::string_view raw,
                                const TemplateValues* extra, const sdk::Event& ev) {
  // Has to come first: the operator lines, the reward gate and the lookup conditions below all
  // search for canonical names in braces.
  std::string text = suite::NormalizeTemplateVariables(raw);
  text = omitUnavailableJoinOperatorLines(text, ev);
  TemplateValues values = baseEventTemplateValues(ev, m.now());
  values["group_name"] = groupName(m, ev.GroupID);
  if (auto reward = contextualRewardTemplateValues(m, text, ev)) {
    for (auto& [key, value] : *reward) values[key] = std::move(value);
  }
  if (!ev.GroupID.empty()) {
    const bool wants_count = text.find("{member_count}") != std::string::npos;
    // The member count is only known to the framework, while a group name is asked for only if the
    // group record had none. The answer fills both at once.
    if (wants_count || (text.find("{group_name}") != std::string::npos && values["group_name"] == kUnknownGroupName)) {
      // A null context is replaced by the background one, so the time limit holds in either case;
      // the guard below ends the derived context on leaving the block.
      auto [call_ctx, cancel] = base::WithTimeout(ctx ? ctx : base::Background(), kLookupTimeout);
      base::ScopeExit end_ctx(cancel);
      auto groups = m.sdk().Groups(call_ctx, ev.SelfID);
      if (groups) {
        for (const sdk::Group& g : *groups) {
          if (g.GroupID != ev.GroupID) continue;
          // A blank name from the framework does not replace the value found so far, but the count
          // is taken all the same.
          if (!base::TrimSpace(g.GroupName).empty()) values["group_name"] = g.GroupName;
          values["member_count"] = std::to_string(g.MemberCount);
          break;
        }
      }
    }
    const std::string target = values["target_id"];
    const std::string op = values["operator_id"];
    // The member list is fetched only where a bare number would otherwise be shown: for a named
    // operator, or for a target whose name is still its number.
    if ((text.find("{operator_name}") != std::string::npos && !op.empty()) ||
        (text.find("{target_name}") != std::string::npos && values["target_name"] == target)) {
      auto [call_ctx, cancel] = base::WithTimeout(ctx ? ctx : base::Background(), kLookupTimeout);
      base::ScopeExit end_ctx(cancel);
      auto members = m.sdk().Members(call_ctx, ev.SelfID, ev.GroupID);
      if (members) {
        for (const sdk::Member& member : *members) {
          // The group card wins over the nickname, and a member with neither is skipped so that
          // the number stays. The loop has no early end because target and operator may stand
          // anywhere in the list.
          std::string name(base::TrimSpace(member.Card));
          if (name.empty()) name = base::TrimSpace(member.Nickname);
          if (name.empty()) continue;
          if (member.UIN == target) values["target_name"] = name;
          if (member.UIN == op) values["operator_name"] = name;
        }
      }
    }
  }
  // Applied after all lookups so that the caller's values win. The names are made canonical here
  // too, otherwise an extra under another name form would sit beside the looked-up value instead
  // of replacing it.
  if (extra != nullptr) {
    for (const auto& [key, value] : *extra) {
      const std::string name = suite::CanonicalTemplateVariableName(key);
      if (!name.empty()) values[name] = value;
    }
  }
  // The mentions follow the final ids: a prompt about a warned member
  // mentions that member, not the sender.
  services::addNativeMentionTemplateValues(values);
  return renderTemplateText(text, values);
}

// Does no lookups, so the group name and member count come out as their "unknown" placeholders.
std::string expand(std::string_view text, const sdk::Event& ev, base::SystemTime now) {
  return renderTemplateText(text, baseEventTemplateValues(ev, now));
}

// Plain replacement of four exact names: other name forms and "【换行】" stay as they are, and nothing
// is trimmed. Here "{time}" has no seconds, for example 08:05, while an event template gives
// 08:05:09.
std::string expandTime(std::string_view text, base::SystemTime t) {
  const std::tm tm = localTime(t);
  std::string out(text);
  out = base::ReplaceAll(out, "{date}",
                         fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  out = base::ReplaceAll(out, "{time}", fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min));
  out = base::ReplaceAll(out, "{hour}", fmt::format("{:02d}", tm.tm_hour));
  return base::ReplaceAll(out, "{weekday}", kWeekdays[tm.tm_wday % 7]);
}

}  // namespace plugin::services
