#include "plugin/dispatch/commands.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/chatconfig/links.h"
#include "plugin/chime/links.h"
#include "plugin/commands/list_commands.h"
#include "plugin/economy/links.h"
#include "plugin/event_context.h"
#include "plugin/joins/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/messaging/links.h"
#include "plugin/moderation/policies.h"
#include "plugin/monitoring/inactive.h"
#include "plugin/monitoring/level_review.h"
#include "plugin/operation_log.h"
#include "plugin/scheduled/links.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/moderation_words.h"
#include "plugin/services/permissions.h"
#include "plugin/services/reply.h"
#include "plugin/services/resolve.h"
#include "plugin/services/send_path.h"
#include "plugin/tools/qq_card.h"
#include "sdk/event.h"
#include "suite/menu_contracts.h"
#include "suite/store.h"

namespace plugin::dispatch {
namespace {

using Link = bool (*)(Manager&, const base::ContextPtr&, const sdk::Event&, const ConfiguredCommand&);

bool muteListLink(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return commands::handleBatch14MuteCommand(m, ctx, ev, cmd);
}
bool warningLink(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return commands::handleWarningCommand(m, ctx, ev, cmd);
}
bool groupAdminLink(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return commands::handleFrameworkGroupCommand(m, ctx, ev, cmd);
}

struct NamedLink {
  const char* name;
  Link fn;
};

// The chain in its fixed order; the first link that answers true ends it.
constexpr NamedLink kChain[] = {
    {"handleCommandCustomization", chatconfig::handleCommandCustomization},
    {"handlePromptCustomization", chatconfig::handlePromptCustomization},
    {"handleAuthorizationCommand", chatconfig::handleAuthorizationCommand},
    {"handleRoleCommand", commands::handleRoleCommand},
    {"handleListCommand", commands::handleListCommand},
    {"handleModerationWordCommand", commands::handleModerationWordCommand},
    {"handleQACommand", chatconfig::handleQACommand},
    {"handleTaskCommand", commands::handleTaskCommand},
    {"handleBatch7VoiceCommand", chime::handleBatch7VoiceCommand},
    {"handleFeatureSettingCommand", chatconfig::handleFeatureSettingCommand},
    {"handleBatch6ReviewStatusCommand",
     [](Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
       // The level-review commands and 我的状态/更新日志 share this link.
       return monitoring::handleBatch6ReviewStatusCommand(m, ctx, ev, cmd) ||
              economy::handlePersonalStatusCommand(m, ctx, ev, cmd);
     }},
    {"handleReviewRuntimeCommand", joins::handleReviewRuntimeCommand},
    {"handleInactiveMemberCommand", monitoring::handleInactiveMemberCommand},
    {"handleInactiveCleanupCommand", monitoring::handleInactiveCleanupCommand},
    {"handleCardWordCommand", moderation::handleCardWordCommand},
    {"handleCheckinRuntimeCommand", economy::handleCheckinRuntimeCommand},
    {"handleTitleExchangeCommand", economy::handleTitleExchangeCommand},
    {"handleHourlyRuntimeCommand", chime::handleHourlyRuntimeCommand},
    {"handleSelfRecallCommand",
     [](Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
       return messaging::handleSelfRecallCommand(m, ctx, ev, cmd.Canonical, cmd.Arguments);
     }},
    {"handleAutomaticProcessingCommand", chatconfig::handleAutomaticProcessingCommand},
    {"handleInviteStatsCommand", economy::handleInviteStatsCommand},
    {"handleWarningCommand", warningLink},
    {"handleSpeechPolicyCommand", moderation::handleSpeechPolicyCommand},
    {"handleSpeechCommand", messaging::handleSpeechCommand},
    {"handleJoinEmailCommand", messaging::handleJoinEmailCommand},
    {"handleBatch11MantouCommand", economy::handleBatch11MantouCommand},
    {"handleBatch12BroadcastCommand", scheduled::handleBatch12BroadcastCommand},
    {"handleBatch13PointsStoreCommand", economy::handleBatch13PointsStoreCommand},
    {"handleBatch14MuteCommand", muteListLink},
    {"handleBatch15QRCodeCommand", moderation::handleBatch15QRCodeCommand},
    {"handleQQCardCommand", tools::handleQQCardCommand},
    {"handleEntertainmentCommand", economy::handleEntertainmentCommand},
    {"handleLegacyPointsCommand", economy::handleLegacyPointsCommand},
    {"handleFeedbackCommand", messaging::handleFeedbackCommand},
    {"handleRemoteCommand", commands::handleRemoteCommand},
    {"handleBatch9WebmasterCommand", messaging::handleBatch9WebmasterCommand},
    {"handleUtilityCommand", chatconfig::handleUtilityCommand},
    {"handleFrameworkGroupCommand", groupAdminLink},
};

}  // namespace

std::pair<std::string, bool> validateMenuCommandArguments(Manager& m, const std::vector<std::string>& mentions,
                                                          const ConfiguredCommand& cmd) {
  bool present = !base::TrimSpace(cmd.Arguments).empty() || !mentions.empty();
  if (auto contract = suite::DefaultMenuCommandContractFor(cmd.Canonical)) {
    if (contract->AllowsWithArguments && !contract->AllowsNoArguments && !present) {
      return {commandUsage(m, cmd.Trigger, contract->PrimaryUsage), false};
    }
    if (contract->AllowsNoArguments && !contract->AllowsWithArguments && present) {
      return {commandUsage(m, cmd.Trigger, ""), false};
    }
    return {"", true};
  }
  const std::string& c = cmd.Canonical;
  if ((c.starts_with("开启") || c.starts_with("关闭")) && present && c != "开启指令" && c != "关闭指令" &&
      c != "开启提示" && c != "关闭提示") {
    return {commandUsage(m, cmd.Trigger, ""), false};
  }
  return {"", true};
}

bool commandCoolingDown(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (ev.GroupID.empty()) return false;
  if (cmd.Canonical == "开启冷却" || cmd.Canonical == "关闭冷却" || cmd.Canonical == "设置冷却") return false;
  nlohmann::json settings = rules::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "command-cooldown");
  if (!boolv(settings, "enabled")) return false;
  double secs = std::trunc(num(settings, "seconds"));
  if (!(secs > 0)) secs = 5;
  if (secs > 1e9) secs = 1e9;
  auto window = std::chrono::duration_cast<base::Nanos>(std::chrono::duration<double>(secs));
  std::string key = ev.SelfID + "/" + ev.GroupID + "/" + ev.Sender.UserID + "/" + cmd.Canonical;
  auto now = m.now();
  auto& st = m.commandsState();
  double remaining = 0;
  {
    std::lock_guard lock(st.commandMu);
    auto it = st.commandLast.find(key);
    if (it == st.commandLast.end() || now - it->second >= window) {
      st.commandLast[key] = now;
      return false;
    }
    remaining = std::chrono::duration<double>(window - (now - it->second)).count();
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "指令冷却中，请 %.1f 秒后再试", remaining);
  reply(m, ctx, buf, ev);
  return true;
}

sdk::Event commandEvent(const sdk::Event& ev, const ConfiguredCommand& cmd) {
  sdk::Event out = ev;
  std::string text = cmd.Canonical;
  if (!cmd.Arguments.empty()) text += " " + cmd.Arguments;
  out.AltMessage = text;
  out.Message.clear();
  out.Message.emplace_back("text", nlohmann::json{{"text", text}});
  for (const auto& seg : ev.Message) {
    if (seg.Type == "at" || seg.Type == "mention") out.Message.push_back(seg);
  }
  return out;
}

bool executeConfiguredCommand(Manager& m, EventContext& ectx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  if (cmd.Canonical == "开启群管" || cmd.Canonical == "关闭群管") {
    return rules::applyGroupManagementToggle(m, ectx, ev, {cmd.Canonical, cmd.Trigger, cmd.Arguments});
  }
  const base::ContextPtr& ctx = ectx.get();
  for (const auto& link : kChain) {
    if (link.fn(m, ctx, ev, cmd)) return true;
  }
  sdk::Event older = commandEvent(ev, cmd);
  return economy::handlePointsCommand(m, ctx, older) || economy::handleTitleCommand(m, ctx, older);
}

bool handleConfiguredCommand(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  std::vector<std::string> mentions = ev.Mentions();
  auto cmd = resolveConfiguredCommand(m, ev.Text(), &mentions);
  if (!cmd) return false;
  if (!cmd->Enabled) return true;
  const base::ContextPtr& ctx = ectx.get();
  auto decision = commandPermission(m, ctx, ev, *cmd);
  if (!decision.allowed) {
    replyCommand(m, ctx, decision.key, "没有执行该指令的权限",
                 {{"当前指令", cmd->Trigger}, {"菜单权限名", commandPermissionLabel(cmd->Permission)}}, ev);
    return true;
  }
  if (ev.HasReply()) {
    reply(m, ctx, "引用消息不作为指令参数，请单独发送完整指令", ev);
    return true;
  }
  if (auto [usage, ok] = validateMenuCommandArguments(m, mentions, *cmd); !ok) {
    reply(m, ctx, "格式：" + usage, ev);
    return true;
  }
  if (commandCoolingDown(m, ctx, ev, *cmd)) return true;
  if (!executeConfiguredCommand(m, ectx, ev, *cmd)) {
    reply(m, ctx, "该指令当前版本不可用，已记录到运行日志", ev);
    if (const auto& store = m.suiteStore()) {
      appendOperationLog(m, *store, "未实现指令", "command-runtime",
                         {{"command", cmd->Canonical},
                          {"trigger", cmd->Trigger},
                          {"group_id", ev.GroupID},
                          {"sender_id", ev.Sender.UserID}});
    }
  }
  return true;
}

}  // namespace plugin::dispatch
