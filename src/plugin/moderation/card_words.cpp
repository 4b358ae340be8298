/*
 * Keeps a list of forbidden card words for each group, edited by chat commands, and acts against
 * members whose card contains one of them. The command handler stores the words and the violation
 * action in the group's settings for the card module, and the moderation step reads the same
 * settings when an event comes in. Separately, a tracker holds the last non-blank card seen for a
 * member in the shared cardCache, guarded by cardMu, and announces a change if the group asked for
 * it. One of the commands empties the group's part of that cache.
 */
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/policies.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "plugin/services/suite_actions.h"
#include "sdk/event.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;

// Selects the settings object that holds forbidden_words, violation_action, mute_seconds and
// rename_notice. kCardRule has the same text but another role: it is handed to applySuiteAction as
// the rule.
constexpr std::string_view kCardModule = "card-management";
constexpr std::string_view kCardRule = "card-management";

// The order bot, group, member matters: clearing a group's cache erases by the prefix
// "bot/group/".
std::string cardKey(std::string_view bot, std::string_view group, std::string_view qq) {
  return std::string(bot) + "/" + std::string(group) + "/" + std::string(qq);
}

// A missing key reads as an empty list, so a group that never set words behaves like one that
// cleared them.
std::vector<std::string> forbiddenWords(const json& settings) {
  if (auto it = settings.find("forbidden_words"); it != settings.end()) return stringsAny(*it);
  return {};
}

// The word of 加名片词 / 删名片词: leading plus signs (ASCII or full-width)
// removed, then trimmed.
std::string cardWordArgument(std::string_view arguments) {
  std::string_view s = base::TrimSpace(arguments);
  for (;;) {
    if (s.starts_with("+")) {
      s.remove_prefix(1);
    } else if (s.starts_with("＋")) {
      // The full-width plus takes more than one byte, so the length comes from the literal itself.
      s.remove_prefix(std::string_view("＋").size());
    } else {
      break;
    }
  }
  // The second trim handles a space after the signs: "++ abc" first becomes " abc", then "abc".
  return std::string(base::TrimSpace(s));
}

// Replaces the whole stored list, so callers must pass the complete new list. The other keys of
// the settings object stay as they are, and an empty vector is stored as an empty array.
base::Status writeWords(Manager& m, const sdk::Event& ev, std::vector<std::string> words) {
  return services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule,
                                                [&](json& o) { o["forbidden_words"] = words; });
}


}  // namespace

// Compares whole entries after trimming, ignoring case: " Spam " equals "spam", but "spam1" does
// not. This is stricter than the substring match that cardWordModeration applies to cards.
bool containsFold(const std::vector<std::string>& list, std::string_view word) {
  const std::string_view w = base::TrimSpace(word);
  for (const std::string& item : list) {
    if (base::EqualFold(base::TrimSpace(item), w)) return true;
  }
  return false;
}

// Drops every entry that equals the word, not just the first, and keeps the rest in order and
// untrimmed.
std::vector<std::string> deleteFold(const std::vector<std::string>& list, std::string_view word) {
  const std::string_view w = base::TrimSpace(word);
  std::vector<std::string> out;
  for (const std::string& item : list) {
    if (!base::EqualFold(base::TrimSpace(item), w)) out.push_back(item);
  }
  return out;
}

// True means the command was one of the seven below and has been answered, if only with a usage
// hint. False means some other command, with nothing sent or changed.
bool handleCardWordCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                           const ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != "加名片词" && c != "删名片词" && c != "查看名片词" && c != "清空名片词" && c != "切换名片词禁言" &&
      c != "切换名片词踢出" && c != "清空名片缓存") {
    return false;
  }
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "名片词只能在群聊中配置", ev);
    return true;
  }
  const bool has_argument = !base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty();
  if (c == "加名片词" || c == "删名片词") {
    const std::string word = cardWordArgument(cmd.Arguments);
    // An argument made only of plus signs ends up empty here and gets the usage hint, as does a
    // message that mentions somebody.
    if (word.empty() || !ev.Mentions().empty()) {
      services::reply(m, ctx, "格式：" + c + "+词语", ev);
      return true;
    }
    std::vector<std::string> words =
        forbiddenWords(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule));
    if (c == "加名片词") {
      // Adding a word that is already listed leaves the list as it is, yet it is still written and
      // reported as updated.
      if (!containsFold(words, word)) words.push_back(word);
    } else {
      words = deleteFold(words, word);
    }
    services::actionReply(m, ctx, writeWords(m, ev, std::move(words)), "名片违禁词已更新", ev);
    return true;
  }
  // The remaining commands take no argument; a mention counts as one, so it is turned down too.
  if (has_argument) {
    services::reply(m, ctx, "格式：" + c, ev);
    return true;
  }
  if (c == "查看名片词") {
    const auto words = forbiddenWords(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule));
    std::string text = "本群名片违禁词";
    if (words.empty()) {
      text += "：暂无数据";
    } else {
      text += "：\n";
      for (size_t i = 0; i < words.size(); ++i) text += (i ? "\n" : "") + words[i];
    }
    services::reply(m, ctx, text, ev);
    return true;
  }
  if (c == "清空名片词") {
    services::actionReply(m, ctx, writeWords(m, ev, {}), "名片违禁词已更新", ev);
    return true;
  }
  if (c == "切换名片词禁言" || c == "切换名片词踢出") {
    // The stored values are the two that cardWordModeration accepts as an action.
    const bool kick = c == "切换名片词踢出";
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule,
                                                     [&](json& o) { o["violation_action"] = kick ? "kick" : "mute"; });
    services::actionReply(m, ctx, st, std::string("名片违禁词处理方式已切换为") + (kick ? "踢出" : "禁言"), ev);
    return true;
  }
  // 清空名片缓存
  const std::string prefix = ev.SelfID + "/" + ev.GroupID + "/";
  int removed = 0;
  {
    auto& st = m.moderationState();
    std::lock_guard lk(st.cardMu);
    for (auto it = st.cardCache.begin(); it != st.cardCache.end();) {
      // The slash at the end of the prefix keeps group 123 from also matching the keys of group
      // 1234.
      if (it->first.starts_with(prefix)) {
        it = st.cardCache.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  services::reply(m, ctx, "已清空本群 " + std::to_string(removed) + " 条名片缓存", ev);
  return true;
}

void trackCardChange(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string card(base::TrimSpace(ev.Sender.Card));
  if (card.empty() || ev.GroupID.empty() || ev.Sender.UserID.empty()) return;
  std::string old;
  {
    auto& st = m.moderationState();
    std::lock_guard lk(st.cardMu);
    // A member seen for the first time gets an empty slot, so old stays empty and no change is
    // announced below.
    std::string& slot = st.cardCache[cardKey(ev.SelfID, ev.GroupID, ev.Sender.UserID)];
    old = std::move(slot);
    slot = card;
  }
  if (old.empty() || old == card) return;
  // Checked only after the cache was updated, so the cache stays current while notices are off,
  // and switching them on does not announce an old rename.
  if (!boolv(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule), "rename_notice")) return;
  services::reply(m, ctx, "检测到群名片变更\nQQ：" + ev.Sender.UserID + "\n原名片：" + old + "\n新名片：" + card, ev);
}

// Returns true once an action was attempted, whatever its outcome, and false when the member was
// left alone. The local checks come first; the group role is looked up only for a card that is
// about to be punished.
bool cardWordModeration(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const std::string card(base::TrimSpace(ev.Sender.Card));
  if (card.empty() || sdk::IsManagerRole(ev.Sender.Role) ||
      services::pluginOwnerOrAdmin(m, ev.SelfID, ev.Sender.UserID)) {
    return false;
  }
  if (services::isWhitelisted(m, ev.SelfID, ev.GroupID, ev.Sender.UserID)) return false;
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kCardModule);
  const std::string lower_card = base::ToLower(card);
  bool hit = false;
  for (const std::string& word : forbiddenWords(settings)) {
    // An empty word would be found in every card, because searching for an empty string succeeds
    // at position 0.
    if (word.empty()) continue;
    // Matches anywhere inside the card: the word "AD" hits the card "Bad Luck", since both sides
    // are lowered first.
    if (lower_card.find(base::ToLower(word)) != std::string::npos) {
      hit = true;
      break;
    }
  }
  if (!hit) return false;
  const std::string action = base::ToLower(str(settings, "violation_action"));
  // With any other value, or none, a hit has no consequence.
  if (action != "mute" && action != "kick") return false;
  auto manager = services::isManager(m, ctx, ev);
  // If the role can't be confirmed the member is spared, so a failed lookup never leads to a mute
  // or kick of a manager.
  if (!manager) {
    m.logger().Warn("无法复核名片词处置对象的群角色，已跳过自动处置",
                    {{"group_id", ev.GroupID}, {"user_id", ev.Sender.UserID}, {"error", manager.error()}});
    return false;
  }
  if (*manager) return false;
  // Card words carry no prompt of their own; failures are logged and audited.
  (void)services::applySuiteAction(m, ctx, action, wholeUnits(num(settings, "mute_seconds")), kCardRule, ev, card);
  return true;
}

}  // namespace plugin::moderation
