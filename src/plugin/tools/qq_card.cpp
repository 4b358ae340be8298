/*
 * Answers the group commands that show a QQ account's card, like it, and set whether and up to
 * what count a group may like. The handler branches on the canonical command, has the parse
 * functions turn arguments, mentions and sender into a target, then calls the SDK and replies. A
 * fetched card goes as JSON through the row table, where a search by key finds a printable value
 * for each line. The like branch reads the settings that the configuration branch writes, so both
 * must use the same module and key names.
 */
#include "plugin/tools/qq_card.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/member_names.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"
#include "sdk/markers.h"

namespace plugin::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kCardModule = "card-management";
// Counts from 0 for the card itself, so objects two levels below it are still read; it also bounds
// the recursion.
constexpr int kMaxDepth = 2;

bool validQQ(std::string_view w) { return sdk::NumericID(w).has_value() && !base::TrimSpace(w).empty(); }

std::optional<int64_t> parseSmallInt(std::string_view w) {
  w = base::TrimSpace(w);
  // Measured after trimming and in bytes, not by value: "0000010" is refused although it would
  // read as 10. The range 1..20 is left to the callers.
  if (w.size() > 6) return std::nullopt;
  return base::ParseWholeText(w, {.plus = true});
}

// max_like_count cut to an integer; outside 1..20 it is 10.
int64_t likeLimit(const json& settings) {
  double v = std::trunc(num(settings, "max_like_count"));
  // 20.9 has become 20 and stays, 0.5 has become 0 and gives 10. NaN fails both comparisons, so it
  // also ends at 10 and never reaches the cast.
  return v >= 1 && v <= 20 ? int64_t(v) : 10;
}

struct CardRow {
  const char* label;
  // In order of preference: a printable value under the first key wins over the later keys at the
  // same level.
  std::vector<std::string> keys;
};
const std::vector<CardRow>& cardRows() {
  static const std::vector<CardRow> rows = {
      {"昵称", {"nickname", "nick", "name"}},     {"等级", {"qq_level", "level"}},
      {"会员", {"is_qq_vip", "is_vip", "vip"}},    {"性别", {"gender", "sex"}},
      {"年龄", {"age"}},                          {"地区", {"location", "city", "province"}},
      {"签名", {"signature", "long_nick", "sign"}}, {"获赞", {"like_count", "likes", "praise_num"}},
  };
  return rows;
}

}  // namespace

base::Result<std::string> parseQQCardTarget(std::string_view arguments, const std::vector<std::string>& mentions,
                                            std::string_view sender) {
  // Taken as it stands, and the typed words are then not looked at.
  if (!mentions.empty()) return mentions.front();
  auto words = base::Fields(base::TrimSpace(arguments));
  if (words.empty()) return std::string(base::TrimSpace(sender));
  if (words.size() > 1 || !validQQ(words[0])) return base::Fail("格式：查询名片、查询名片+QQ，或查询名片 @成员");
  return std::string(base::TrimSpace(words[0]));
}

base::Result<QQCardLike> parseQQCardLikeArguments(std::string_view arguments, const std::vector<std::string>& mentions,
                                                  std::string_view sender) {
  const auto usage = [] { return base::Fail("格式：名片点赞、名片点赞+QQ、名片点赞+QQ 10，或名片点赞 @成员 10"); };
  auto words = base::Fields(base::TrimSpace(arguments));
  QQCardLike out;
  if (!mentions.empty()) {
    out.target = mentions.front();
  } else if (!words.empty() && validQQ(words[0])) {
    out.target = std::string(words[0]);
    // Leaves only the count: "12345 10" becomes "10". A lone "12345" is thus a target liked once,
    // not a count.
    words.erase(words.begin());
  } else {
    // No word is removed here, so "x" stays in the list and fails below as a count.
    out.target = std::string(base::TrimSpace(sender));
  }
  // An empty target passes, for the handler to drop.
  if (!out.target.empty() && !validQQ(out.target)) return usage();
  if (words.empty()) return out;
  if (words.size() != 1) return usage();
  auto n = parseSmallInt(words[0]);
  if (!n || *n < 1 || *n > 20) return usage();
  out.count = *n;
  return out;
}

std::pair<std::string, bool> printableSummaryCardValue(const json& value) {
  if (value.is_boolean()) return {value.get<bool>() ? "是" : "否", true};
  if (value.is_string()) {
    // The card is its owner's writing: a marker in it must not mention anyone.
    std::string raw = value.get_ref<const std::string&>();
    // Works on a copy, since it edits in place; trimming comes after it because a removed marker
    // can bare blanks at the ends.
    sdk::StripMentionMarkers(raw);
    std::string s(base::TrimSpace(raw));
    return {s, !s.empty()};
  }
  if (value.is_number()) return {value.dump(), true};
  return {"", false};
}

std::pair<std::string, bool> findSummaryCardValue(const json& object, const std::vector<std::string>& keys,
                                                  int depth) {
  if (depth > kMaxDepth || !object.is_object()) return {"", false};
  for (const auto& key : keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (base::AsciiLower(base::TrimSpace(it.key())) != base::AsciiLower(key)) continue;
      auto v = printableSummaryCardValue(it.value());
      // A key with a blank value does not end the search: gender "" next to sex "男" gives 男.
      if (v.second) return v;
    }
  }
  // Reached only when no key answered at this level, so a shallow later key beats a nested first
  // one.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().is_object()) continue;
    auto v = findSummaryCardValue(it.value(), keys, depth + 1);
    if (v.second) return v;
  }
  return {"", false};
}

std::string formatQQSummaryCard(std::string_view target, const json& card) {
  std::string out = "QQ 名片\nQQ：" + std::string(target);
  bool any = false;
  for (const auto& row : cardRows()) {
    auto v = findSummaryCardValue(card, row.keys, 0);
    if (!v.second) continue;
    out += "\n" + std::string(row.label) + "：" + v.first;
    any = true;
  }
  if (!any) out += "\n框架已返回名片，但当前版本没有可展示的公开字段";
  return out;
}

// Returns true once the command is one of its own, even if the reply was an error or there was no
// reply; false means not handled.
bool handleQQCardCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                         const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  const std::vector<std::string> mentions = ev.Mentions();
  if (c == "查询名片") {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "请在已授权群内查询 QQ 名片", ev);
      return true;
    }
    auto target = parseQQCardTarget(cmd.Arguments, mentions, ev.Sender.UserID);
    if (!target) {
      services::reply(m, ctx, target.error().message(), ev);
      return true;
    }
    // His own card is looked up by his number (an empty one would fetch the
    // bot's).
    if (target->empty()) return true;
    auto card = m.sdk().SummaryCard(ctx, ev.SelfID, *target);
    if (!card) {
      services::actionReply(m, ctx, base::Fail(card.error()), "", ev);
      return true;
    }
    services::reply(m, ctx, formatQQSummaryCard(*target, *card), ev);
    return true;
  }
  if (c == "名片点赞") {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "请在已授权群内使用名片点赞", ev);
      return true;
    }
    // Read before the arguments, so a group with likes off gets that answer even for a malformed
    // command.
    json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule);
    if (!boolv(settings, "like_enabled")) {
      services::reply(m, ctx, "本群尚未开启名片点赞", ev);
      return true;
    }
    auto like = parseQQCardLikeArguments(cmd.Arguments, mentions, ev.Sender.UserID);
    if (!like) {
      services::reply(m, ctx, like.error().message(), ev);
      return true;
    }
    // His own card is liked by his number.
    if (like->target.empty()) return true;
    const int64_t limit = likeLimit(settings);
    // The parser allowed up to 20; the group may allow less. With a limit of 5, a count of 8 is
    // refused, not cut down, and no like is sent.
    if (like->count > limit) {
      services::reply(m, ctx, "本群单次最多点赞 " + std::to_string(limit) + " 次", ev);
      return true;
    }
    auto st = m.sdk().LikeSummaryCard(ctx, ev.SelfID, like->target, like->count);
    if (!st) {
      services::actionReply(m, ctx, st, "", ev);
      return true;
    }
    // Only a like that went through is logged; without a store the reply is still sent.
    if (const auto& store = m.suiteStore()) {
      appendOperationLog(m, *store, "QQ名片点赞", "qq-card",
                         json{{"group_id", ev.GroupID},
                              {"operator_qq", ev.Sender.UserID},
                              {"target_qq", like->target},
                              {"count", like->count}});
    }
    services::reply(m, ctx, "已为 QQ " + like->target + " 点赞 " + std::to_string(like->count) + " 次", ev);
    return true;
  }
  if (c == "开启名片点赞" || c == "关闭名片点赞" || c == "设置名片点赞次数") {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "请在需要配置的群内使用该指令", ev);
      return true;
    }
    base::Status st = base::Ok();
    std::string text;
    if (c == "设置名片点赞次数") {
      auto n = parseSmallInt(cmd.Arguments);
      if (!n || *n < 1 || *n > 20) {
        services::reply(m, ctx, "格式：设置名片点赞次数+1到20", ev);
        return true;
      }
      const int64_t v = *n;
      // Sets this one key, so a new limit does not turn likes on.
      st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule,
                                                  [v](json& o) { o["max_like_count"] = v; });
      text = "单次名片点赞上限已设置为 " + std::to_string(v) + " 次";
    } else {
      const bool on = c == "开启名片点赞";
      st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule,
                                                  [on](json& o) { o["like_enabled"] = on; });
      text = "名片点赞状态已更新";
    }
    if (!st) {
      services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
    } else {
      services::replyCommand(m, ctx, c, text, {}, ev);
    }
    return true;
  }
  return false;
}

}  // namespace plugin::tools
