// 设置被邀: how a bot account answers invitations into groups, one key of
// its plugin profile ("plugin-home" → profiles → bot), written as one atomic
// update of the settings document that the console edits too.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/common.h"
#include "plugin/chatconfig/links.h"
#include "plugin/manager.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;

// Separates what the user types, what the profile stores and what the reply shows, so that several
// words can share one stored value.
struct InviteAction {
  std::string_view word;
  std::string_view value;
  std::string_view label;
};
// 忽略 is a second word for 不处理: both store ignore and are answered with the same label. Words must
// stay unique, because the lookup keeps the last match.
constexpr InviteAction kInviteActions[] = {
    {"同意", "approve", "同意"},
    {"不处理", "ignore", "不处理"},
    {"忽略", "ignore", "不处理"},
    {"有授权同意", "authorized_approve", "有授权同意"},
};

}  // namespace

base::Status saveAutomaticProcessingSetting(Manager& m, std::string_view self_id, std::string_view key,
                                            std::string_view value) {
  const std::string bot(base::TrimSpace(self_id));
  const auto& store = m.suiteStore();
  // Without this check an empty account would be written as a profile under an empty key.
  if (!store || bot.empty()) return base::Fail("当前 QQ 配置不可用");
  auto saved = store->UpdateSettingsWith("plugin-home", [&](const json& current) -> base::Result<std::optional<json>> {
    // Works on a copy and repairs each level that is missing or not an object. From an empty
    // document, bot 1 and value ignore give profiles → 1 → key = ignore; other profiles and keys
    // are kept.
    json next = current.is_object() ? current : json::object();
    json& profiles = next["profiles"];
    if (!profiles.is_object()) profiles = json::object();
    json& profile = profiles[bot];
    if (!profile.is_object()) profile = json::object();
    profile[std::string(key)] = value;
    return std::optional<json>(std::move(next));
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

bool handleAutomaticProcessingCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                      const ConfiguredCommand& cmd) {
  if (cmd.Canonical != "设置被邀") return false;
  std::string_view word = base::TrimSpace(cmd.Arguments);
  // Drops a single leading plus and the blanks after it, so 同意, +同意 and + 同意 are the same.
  if (word.starts_with("+")) word = base::TrimSpace(word.substr(1));
  const InviteAction* action = nullptr;
  for (const auto& a : kInviteActions) {
    // The whole word must match. An empty or unknown one leaves action null and gets the format
    // reply, with nothing written.
    if (a.word == word) action = &a;
  }
  if (!action) {
    services::reply(m, ctx, "格式：设置被邀同意/不处理/有授权同意", ev);
    return true;
  }
  // Stores the value, while the reply below uses the label, so 忽略 is confirmed as 不处理.
  auto st = saveAutomaticProcessingSetting(m, ev.SelfID, "group_invite_action", action->value);
  services::commandActionReply(m, ctx, cmd.Canonical, st, "被邀进群处理配置：" + std::string(action->label), ev,
                               {{"处理", std::string(action->label)}});
  return true;
}

}  // namespace plugin::chatconfig
