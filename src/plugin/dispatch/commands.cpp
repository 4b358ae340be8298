#include "plugin/dispatch/commands.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chatconfig/links.h"
#include "plugin/chime/links.h"
#include "plugin/economy/links.h"
#include "plugin/event_context.h"
#include "plugin/joins/links.h"
#include "plugin/lists/list_commands.h"
#include "plugin/loose_values.h"
#include "plugin/mail/links.h"
#include "plugin/manager.h"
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
#include "plugin/services/sender.h"
#include "plugin/tools/member_tools.h"
#include "plugin/tools/qq_card.h"
#include "sdk/event.h"
#include "suite/menu_contracts.h"

namespace plugin::dispatch {
namespace {

using Link = bool (*)(Manager&, EventContext&, const sdk::Event&, const ConfiguredCommand&);
using Handler = bool (*)(Manager&, const base::ContextPtr&, const sdk::Event&, const ConfiguredCommand&);

// Most handlers want only the event's request context.
template <Handler H>
bool link(Manager& m, EventContext& ectx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return H(m, ectx.get(), ev, cmd);
}

bool groupManagementLink(Manager& m, EventContext& ectx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  // The toggle takes every word it is given (any word but 开启群管 switches off).
  if (cmd.Canonical != "开启群管" && cmd.Canonical != "关闭群管") return false;
  return services::applyGroupManagementToggle(m, ectx, ev, {cmd.Canonical, cmd.Trigger, cmd.Arguments});
}
bool selfRecallLink(Manager& m, EventContext& ectx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return services::handleSelfRecallCommand(m, ectx.get(), ev, cmd.Canonical, cmd.Arguments);
}

struct Route {
  std::string_view handler;
  Link fn;
  std::string_view commands;  // canonical words, separated by blanks
};

// Every canonical command and the one handler that takes it; no word is in
// two rows, so the rows' order (the order the handlers used to be tried in)
// decides nothing. A handler may still decline one of its words in some
// situations (noted below); the command then goes on, like a word no row
// names, to the older points and title handlers, and failing those is
// answered as unavailable.
constexpr Route kRoutes[] = {
    // Also reachable from private chats; in groups the switch is handled
    // before the message pipeline runs.
    {"applyGroupManagementToggle", groupManagementLink, "开启群管 关闭群管"},
    {"handleCommandCustomization", link<chatconfig::handleCommandCustomization>,
     "设置指令 设置权限 开启指令 关闭指令 查看指令 搜索指令 清空所有指令"},
    {"handlePromptCustomization", link<chatconfig::handlePromptCustomization>,
     "设置提示 开启提示 关闭提示 查看提示 搜索提示 清空所有提示"},
    {"handleAuthorizationCommand", link<chatconfig::handleAuthorizationCommand>, "克隆群 删群授权 更新设置"},
    // The owner and deputy words decline outside a group or without its record.
    {"handleRoleCommand", link<scheduled::handleRoleCommand>,
     "添加超管 删除超管 清空超管 查看超管 添加群主 删除群主 清空群主 查看群主 "
     "添加副群主 删除副群主 清空副群主 查看副群主"},
    // 查看全局黑名单 and 查看全局白名单 are older spellings that stored
    // command rows may still name.
    {"handleListCommand", link<lists::handleListCommand>,
     "加黑 删黑 查黑 查看黑名单 清空黑名单 加白 删白 查白 查看白名单 清空白名单 "
     "加全局黑 删全局黑 查全局黑名单 查看全局黑名单 清空全局黑名单 "
     "加全局白 删全局白 查全局白名单 查看全局白名单 清空全局白名单"},
    {"handleModerationWordCommand", link<services::handleModerationWordCommand>,
     "加撤回词 加禁言词 加踢人词 加警告词 删撤回词 删禁言词 删踢人词 删警告词 "
     "查看撤回词 查看禁言词 查看踢人词 查看警告词 清空撤回词 清空禁言词 清空踢人词 清空警告词 "
     "加全局撤回词 加全局禁言词 加全局踢人词 删全局撤回词 删全局禁言词 删全局踢人词 "
     "查看全局撤回词 查看全局禁言词 查看全局踢人词 清空全局撤回词 清空全局禁言词 清空全局踢人词"},
    {"handleQACommand", link<chatconfig::handleQACommand>,
     "精确问 模糊问 正则问 全局精确问 全局模糊问 全局正则问 删除问答 删除全局问答 "
     "查看本群问答 查看全局问答 清空本群问答 清空全局问答 设置回复冷却 添加跳过问答 删除跳过问答 查看跳过问答"},
    {"handleTaskCommand", link<scheduled::handleTaskCommand>,
     "加定时 加循环 设置全体禁言 设置全体解禁 查看任务 删任务 清空任务"},
    // Voice packs, the voice switches and the voice chime; declines in private chats.
    {"handleBatch7VoiceCommand", link<chime::handleBatch7VoiceCommand>,
     "语音包 开启语音系统 关闭语音系统 开启入群语音 关闭入群语音 设置新人语音 "
     "撒娇语音 绿茶语音 随机唱歌 随机梗音 随机骂人 切换报时语音 测试整点报时"},
    // Declines in private chats.
    {"handleFeatureSettingCommand", link<chatconfig::handleFeatureSettingCommand>,
     "开启刷屏监控 关闭刷屏监控 开启入群验证码 关闭入群验证码 开启改名提醒 关闭改名提醒 开启签到 关闭签到 "
     "开启整点报时 关闭整点报时 开启本群商店 关闭本群商店 开启冷却 关闭冷却 开启静默 关闭静默 "
     "开启引用模式 关闭引用模式 开启入群欢迎 关闭入群欢迎 开启入群私聊 关闭入群私聊 开启退群提示 关闭退群提示 "
     "开启被踢提示 关闭被踢提示 开启上管提示 关闭上管提示 开启下管提示 关闭下管提示 "
     "开启退群拉黑 关闭退群拉黑 开启被踢拉黑 关闭被踢拉黑 开启防撤通知 关闭防撤通知 开启撤回通知 关闭撤回通知 "
     "设置刷屏时间 设置刷屏数量 设置刷屏禁言 设置验证码限时 设置冷却 "
     "设置入群同意 设置入群询问 设置入群拒绝 设置入群忽略 "
     "设置新人欢迎 设置入群私聊 设置退群提示 设置被踢提示 设置上管提示 设置下管提示 免验证 设置撤回通知 "
     "开启被踢撤回 关闭被踢撤回 开启退群撤回 关闭退群撤回 开启图片撤回 关闭图片撤回 开启红包撤回 关闭红包撤回 "
     "开启卡片撤回 关闭卡片撤回 开启签到撤回 关闭签到撤回 开启链接撤回 关闭链接撤回 开启号码撤回 关闭号码撤回 "
     "设置签到金币 设置刷屏处理 设置拒绝理由 清空撤回通知 设定禁言词时间"},
    // The join level review.
    {"handleBatch6ReviewStatusCommand", link<monitoring::handleBatch6ReviewStatusCommand>,
     "开启等级审核 关闭等级审核 设置入群等级"},
    {"handlePersonalStatusCommand", link<economy::handlePersonalStatusCommand>, "我的状态 更新日志"},
    {"handleReviewRuntimeCommand", link<joins::handleReviewRuntimeCommand>, "同意 拒绝 调试入群 调试邀请"},
    {"handleInactiveMemberCommand", link<monitoring::handleInactiveMemberCommand>, "查未发言 通知未发言 设置通知内容"},
    {"handleInactiveCleanupCommand", link<monitoring::handleInactiveCleanupCommand>, "清理未发言 查异常群成员"},
    {"handleCardWordCommand", link<moderation::handleCardWordCommand>,
     "加名片词 删名片词 查看名片词 清空名片词 切换名片词禁言 切换名片词踢出 清空名片缓存"},
    {"handleCheckinRuntimeCommand", link<economy::handleCheckinRuntimeCommand>,
     "签到 我的签到 查看今日打卡 查看昨日打卡 查看打卡统计"},
    // Declines without a data store.
    {"handleTitleExchangeCommand", link<economy::handleTitleExchangeCommand>, "兑换头衔 设置头衔金币"},
    {"handleHourlyRuntimeCommand", link<chime::handleHourlyRuntimeCommand>, "切换报时文字 设置休息小时"},
    {"handleSelfRecallCommand", selfRecallLink, "开启撤回自身 关闭撤回自身 设置撤回时间 设置撤回机器"},
    {"handleAutomaticProcessingCommand", link<chatconfig::handleAutomaticProcessingCommand>, "设置被邀"},
    // Declines without a data store.
    {"handleInviteStatsCommand", link<economy::handleInviteStatsCommand>,
     "我的邀请 查看邀请 邀请排行 清空邀请 清空邀请数据"},
    {"handleWarningCommand", link<services::handleWarningCommand>,
     "警告 查警告 我的警告 清空警告 设定警告次数 设定警告词时间 设定警告处理禁言 设定警告处理踢出"},
    {"handleSpeechPolicyCommand", link<moderation::handleSpeechPolicyCommand>,
     "开启群撤回 关闭群撤回 开启群禁言 关闭群禁言 开启针对撤回 关闭针对撤回 开启针对禁言 关闭针对禁言 "
     "设定针对禁言时间"},
    {"handleSpeechCommand", link<tools::handleSpeechCommand>,
     "查发言 今日发言 本月发言 本年发言 我的发言 发言周榜 发言统计 本群统计 清空发言"},
    // Declines without a data store.
    {"handleJoinEmailCommand", link<mail::handleJoinEmailCommand>,
     "开启入群邮件 关闭入群邮件 开启退群邮件 关闭退群邮件 设置入群邮件 设置退群邮件 "
     "设置地址 设置端口 设置邮箱 设置授权码 发送测试邮件"},
    // The 馒头 currency: its rewards for joining, inviting and signing in, and the exchange.
    {"handleBatch11MantouCommand", link<economy::handleBatch11MantouCommand>,
     "开启入群发馒头 关闭入群发馒头 开启邀请发馒头 关闭邀请发馒头 开启签到发馒头 关闭签到发馒头 "
     "开启金币换馒头 关闭金币换馒头 设置入群价值 设置入群发放上限 设置邀请人数 设置邀请价值 设置邀请发放上限 "
     "设置签到价值 设置签到发放上限 设置入群提示 设置邀请提示 设置签到提示 兑换馒头"},
    // Announcements in this group and broadcasts to every group.
    {"handleBatch12BroadcastCommand", link<scheduled::handleBatch12BroadcastCommand>, "发布公告 群发公告 群发群主"},
    // The coin goods store; declines without a data store.
    {"handleBatch13PointsStoreCommand", link<economy::handleBatch13PointsStoreCommand>,
     "上架 下架 修改价格 修改名称 修改说明 添加卡密 商店列表 兑换商品 兑换历史 重发兑换"},
    // Only the list of current mutes; 禁言 itself is group administration.
    {"handleBatch14MuteCommand", link<services::handleBatch14MuteCommand>, "禁言列表"},
    // The QR-code monitor switches.
    {"handleBatch15QRCodeCommand", link<moderation::handleBatch15QRCodeCommand>,
     "开启二维码监控 关闭二维码监控 开启二维码撤回 关闭二维码撤回 开启二维码禁言 关闭二维码禁言 开启二维码踢出 "
     "关闭二维码踢出"},
    {"handleQQCardCommand", link<tools::handleQQCardCommand>,
     "查询名片 名片点赞 开启名片点赞 关闭名片点赞 设置名片点赞次数"},
    // Declines without a data store.
    {"handleEntertainmentCommand", link<economy::handleEntertainmentCommand>,
     "打劫 猜拳 开启娱乐 关闭娱乐 设置娱乐冷却"},
    // Declines without a data store.
    {"handleLegacyPointsCommand", link<economy::handleLegacyPointsCommand>,
     "加馒头 扣馒头 查看钱包 查看馒头 我的馒头 操作金币 操作积分 奖励全体金币 扣除全体金币 清空签到数据"},
    {"handleFeedbackCommand", link<tools::handleFeedbackCommand>,
     "我要留言 查看留言 删除留言 清空留言 添加通知人 删除通知人 清空通知人 查看通知人 开启留言功能 关闭留言功能"},
    {"handleRemoteCommand", link<scheduled::handleRemoteCommand>, "远程禁 远程解 远程踢 远程说"},
    // ping and 超级ping.
    {"handleBatch9WebmasterCommand", link<tools::handleBatch9WebmasterCommand>, "ping 超级ping"},
    {"handleUtilityCommand", link<chatconfig::handleUtilityCommand>,
     "取码 反码 查权限 刷新权限 本群设置 设置前缀 修复默认菜单"},
    // Declines in private chats.
    {"handleFrameworkGroupCommand", link<services::handleFrameworkGroupCommand>,
     "禁言 改头衔 解禁 踢出 强踢 上群管理 下群管理 全群禁言 全群解禁 一键解禁 通知 召唤全体 召唤管理 运行状态 撤回"},
};

// Word -> row, built on first use from the table's literals.
const std::unordered_map<std::string_view, const Route*>& routeIndex() {
  static const std::unordered_map<std::string_view, const Route*> index = [] {
    std::unordered_map<std::string_view, const Route*> out;
    for (const Route& r : kRoutes) {
      for (std::string_view word : base::Fields(r.commands)) out.emplace(word, &r);
    }
    return out;
  }();
  return index;
}

}  // namespace

std::pair<std::string, bool> validateMenuCommandArguments(Manager& m, const std::vector<std::string>& mentions,
                                                          const ConfiguredCommand& cmd) {
  bool present = !base::TrimSpace(cmd.Arguments).empty() || !mentions.empty();
  if (auto contract = suite::DefaultMenuCommandContractFor(cmd.Canonical)) {
    if (contract->AllowsWithArguments && !contract->AllowsNoArguments && !present) {
      return {services::commandUsage(m, cmd.Trigger, contract->PrimaryUsage), false};
    }
    if (contract->AllowsNoArguments && !contract->AllowsWithArguments && present) {
      return {services::commandUsage(m, cmd.Trigger, ""), false};
    }
    return {"", true};
  }
  const std::string& c = cmd.Canonical;
  if ((c.starts_with("开启") || c.starts_with("关闭")) && present && c != "开启指令" && c != "关闭指令" &&
      c != "开启提示" && c != "关闭提示") {
    return {services::commandUsage(m, cmd.Trigger, ""), false};
  }
  return {"", true};
}

bool commandCoolingDown(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  // The stamp is kept per member: a sender without a number has none.
  if (ev.GroupID.empty() || !services::senderNumbered(ev)) return false;
  if (cmd.Canonical == "开启冷却" || cmd.Canonical == "关闭冷却" || cmd.Canonical == "设置冷却") return false;
  nlohmann::json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, "command-cooldown");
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
  services::reply(m, ctx, buf, ev);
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

std::vector<std::pair<std::string_view, std::string_view>> commandTable() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const Route& r : kRoutes) {
    for (std::string_view word : base::Fields(r.commands)) out.emplace_back(word, r.handler);
  }
  return out;
}

bool offerToTableHandler(std::string_view handler, Manager& m, EventContext& ectx, const sdk::Event& ev,
                         const ConfiguredCommand& cmd) {
  for (const Route& r : kRoutes) {
    if (r.handler == handler) return r.fn(m, ectx, ev, cmd);
  }
  return false;
}

bool executeConfiguredCommand(Manager& m, EventContext& ectx, const sdk::Event& ev, const ConfiguredCommand& cmd) {
  const auto& index = routeIndex();
  if (auto it = index.find(cmd.Canonical); it != index.end() && it->second->fn(m, ectx, ev, cmd)) return true;
  const base::ContextPtr& ctx = ectx.get();
  sdk::Event older = commandEvent(ev, cmd);
  return economy::handlePointsCommand(m, ctx, older) || economy::handleTitleCommand(m, ctx, older);
}

bool handleConfiguredCommand(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  std::vector<std::string> mentions = ev.Mentions();
  auto cmd = services::resolveConfiguredCommand(m, ev.Text(), &mentions);
  if (!cmd) return false;
  if (!cmd->Enabled) return true;
  const base::ContextPtr& ctx = ectx.get();
  auto decision = commandPermission(m, ctx, ev, *cmd);
  if (!decision.allowed) {
    // Also for a sender without a number: a rank that cannot be checked is
    // refused, and told so like any other refusal.
    services::replyCommand(
        m, ctx, decision.key, "没有执行该指令的权限",
        {{"当前指令", cmd->Trigger}, {"菜单权限名", services::commandPermissionLabel(cmd->Permission)}}, ev);
    return true;
  }
  if (ev.HasReply()) {
    services::reply(m, ctx, "引用消息不作为指令参数，请单独发送完整指令", ev);
    return true;
  }
  if (auto [usage, ok] = validateMenuCommandArguments(m, mentions, *cmd); !ok) {
    services::reply(m, ctx, "格式：" + usage, ev);
    return true;
  }
  if (commandCoolingDown(m, ctx, ev, *cmd)) return true;
  if (!executeConfiguredCommand(m, ectx, ev, *cmd)) {
    services::reply(m, ctx, "该指令当前版本不可用，已记录到运行日志", ev);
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
