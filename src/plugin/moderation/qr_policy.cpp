/*
 * Stores the QR switches a group sets by chat command and applies such switches to messages that
 * carry pictures. The command handler writes the qr_* keys, and the policy reads keys of the same
 * names from the settings it is handed. A picture passes the checks for the switch, a usable
 * address, the whitelist and protected senders before anything is scanned. Only a positive scan
 * leads to recall, kick or mute and a reply in the group. A failed permission query or a failed
 * scan ends the run without action against the sender.
 */
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/policies.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_urls.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_admin.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/privileges.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;

constexpr std::string_view kMediaPolicy = "media-policy";
// Last resort for the mute length, used when neither qr_mute_seconds nor mute_seconds yields at
// least 1.
constexpr int64_t kDefaultQRMuteSeconds = 600;

// One settings key with the value a command stores in it. Changes to other keys that follow from
// it are made in the command handler, not here.
struct QRToggle {
  const char* key;
  bool value;
};

// Canonical command -> the switch it sets. Switching mute or kick on turns
// monitoring on and the other action off.
const std::map<std::string, QRToggle, std::less<>>& qrCommandToggles() {
  // Each command must begin with 开启 or 关闭, because the handler strips that word to build its
  // reply. The table is built on the first call and shared afterwards.
  static const std::map<std::string, QRToggle, std::less<>> table = {
      {"开启二维码监控", {"qr_monitor", true}}, {"关闭二维码监控", {"qr_monitor", false}},
      {"开启二维码撤回", {"qr_recall", true}},  {"关闭二维码撤回", {"qr_recall", false}},
      {"开启二维码禁言", {"qr_mute", true}},    {"关闭二维码禁言", {"qr_mute", false}},
      {"开启二维码踢出", {"qr_kick", true}},    {"关闭二维码踢出", {"qr_kick", false}},
  };
  return table;
}


// A detector set in the moderation state takes over the whole step, fetching included; otherwise
// the addresses go to detectQRCodeURLs.
base::Result<bool> detect(Manager& m, const base::ContextPtr& ctx, const std::vector<std::string>& urls) {
  if (const auto& hook = m.moderationState().qrDetector) return hook(ctx, urls);
  return detectQRCodeURLs(ctx, urls, &m.logger());
}

}  // namespace

// A value with no whole-number form becomes 0, which the mute length code below treats as not set.
int64_t wholeUnits(double value) { return base::WholeFromDouble(value).value_or(0); }

// Trims and lowercases first, so " Member " counts as ordinary. An empty or unknown role does not,
// which makes qrCodePolicy ask isManager about the sender.
bool qrCodeOrdinaryRole(std::string_view role) {
  const std::string r = base::ToLower(base::TrimSpace(role));
  return r == "member" || r == "0";
}

// Returns false only when the command is not in the table. True means it was dealt with, even if
// the answer was a refusal or the settings update failed.
bool handleBatch15QRCodeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd) {
  const auto& table = qrCommandToggles();
  auto it = table.find(cmd.Canonical);
  if (it == table.end()) return false;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, "二维码监控只能在群聊中配置", ev);
    return true;
  }
  // These commands take no parameters: trailing text or a mention gets the usage reply and leaves
  // the settings untouched.
  if (!base::TrimSpace(cmd.Arguments).empty() || !ev.Mentions().empty()) {
    services::reply(m, ctx, "格式：" + cmd.Canonical, ev);
    return true;
  }
  const QRToggle toggle = it->second;
  const std::string key = toggle.key;
  auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kMediaPolicy, [&](json& o) {
    o[key] = toggle.value;
    // Switching off changes just its own key. Turning monitoring off therefore keeps the stored
    // recall, mute and kick choices, and they apply again once monitoring is back on.
    if (!toggle.value) return;
    // Recall has no effect without monitoring, since qrCodePolicy returns early when qr_monitor is
    // off. Mute and kick keep their values here because recall can be combined with either.
    if (key == "qr_recall") o["qr_monitor"] = true;
    if (key == "qr_mute") {
      o["qr_monitor"] = true;
      o["qr_kick"] = false;
    }
    if (key == "qr_kick") {
      o["qr_monitor"] = true;
      o["qr_mute"] = false;
    }
  });
  // 开启二维码撤回 -> 二维码撤回已开启
  std::string_view word = cmd.Canonical;
  const std::string_view state = toggle.value ? "开启" : "关闭";
  // Both words have the same byte length, so one length serves for either prefix.
  if (word.starts_with("开启") || word.starts_with("关闭")) word.remove_prefix(std::string_view("开启").size());
  services::commandActionReply(m, ctx, cmd.Canonical, st, std::string(word) + "已" + std::string(state), ev);
  return true;
}

// Looks for a reason to exempt the sender, and the first match wins: plugin owner or admin,
// configured super admin, manager role in the event, stored manager row, then the group's
// authorization record. False means only that none was found, which includes having no store or no
// record.
bool qrCodeLocallyProtected(Manager& m, const sdk::Event& ev) {
  const std::string& bot = ev.SelfID;
  const std::string& sender = ev.Sender.UserID;
  if (services::pluginOwnerOrAdmin(m, bot, sender)) return true;
  for (const std::string& qq : m.config().SuperAdmins) {
    if (qq == sender) return true;
  }
  if (sdk::IsManagerRole(ev.Sender.Role)) return true;
  const auto& store = m.suiteStore();
  if (!store) return false;
  services::claimLegacyScopedItems(m, bot, ev.GroupID);
  for (const datastore::Item& row : store->ItemsByKey(services::kManagersByQQ, sender)) {
    const json& v = row.Values();
    // The key lookup alone is not enough: a row protects the sender only if it is enabled and its
    // number, bot account and group all match this event.
    if (!enabled(v)) continue;
    if (str(v, "qq") == sender && services::listItemAccountMatches(v, bot) &&
        services::localListGroupMatches(v, ev.GroupID)) {
      return true;
    }
  }
  auto record = services::groupAuthorization(m, ev.GroupID);
  if (!record) return false;
  const json& v = record->Values();
  // Until the record is marked initialized, its owner and deputies give no protection.
  if (!boolv(v, "initialized")) return false;
  if (str(v, "owner_qq") == sender) return true;
  if (auto it = v.find("deputy_owner_qq"); it != v.end()) {
    for (const std::string& qq : stringsAny(*it)) {
      if (qq == sender) return true;
    }
  }
  return false;
}

// Early test of whether a scan could follow. Unlike qrCodePolicy it also demands a group_message
// event and a sender other than the bot itself, but it leaves out the whitelist and manager
// checks, so true does not promise a scan.
bool qrCodeMayDownload(const json& settings, const sdk::Event& ev) {
  if (ev.PostType != "group_message" || ev.GroupID.empty()) return false;
  if (ev.Sender.UserID.empty() || ev.Sender.UserID == ev.SelfID) return false;
  return ev.HasImage() && boolv(settings, "qr_monitor") && !qrImageURLs(ev).empty();
}

// Returns true only after a code was found and a reply was issued, whether or not the actions
// succeeded. Skipped senders, scan errors and pictures without a code all give false.
bool qrCodePolicy(Manager& m, const base::ContextPtr& ctx, const json& settings, const sdk::Event& ev) {
  const std::string& bot = ev.SelfID;
  const std::string& group = ev.GroupID;
  const std::string& user = ev.Sender.UserID;
  if (user.empty()) return false;
  if (!ev.HasImage()) return false;
  if (!boolv(settings, "qr_monitor")) {
    m.logger().Debug("二维码监控未启用，已跳过图片消息", {{"self_id", bot}, {"group_id", group}});
    return false;
  }
  const std::vector<std::string> urls = qrImageURLs(ev);
  if (urls.empty()) {
    const QRImageSegmentInfo info = qrImageSegmentInfo(ev);
    m.logger().Warn("二维码监控收到图片但缺少可下载地址", {{"self_id", bot},
                                                           {"group_id", group},
                                                           {"user_id", user},
                                                           {"image_segments", static_cast<unsigned long>(info.count)},
                                                           {"data_keys", base::Join(info.keys, ",")}});
    return false;
  }
  if (services::isWhitelisted(m, bot, group, user)) {
    m.logger().Debug("二维码监控已跳过白名单成员", {{"self_id", bot}, {"group_id", group}, {"user_id", user}});
    return false;
  }
  if (qrCodeLocallyProtected(m, ev)) {
    m.logger().Debug("二维码监控已跳过管理成员",
                     {{"self_id", bot}, {"group_id", group}, {"user_id", user}, {"role", ev.Sender.Role}});
    return false;
  }
  // A reported plain member goes straight to the scan. For other roles the manager query decides,
  // and if it fails the sender is left alone, so a manager is not punished on missing information.
  if (!qrCodeOrdinaryRole(ev.Sender.Role)) {
    auto manager = services::isManager(m, ctx, ev);
    if (!manager) {
      m.logger().Warn("无法复核二维码发送者权限，已安全跳过处置", {{"self_id", bot},
                                                                   {"group_id", group},
                                                                   {"user_id", user},
                                                                   {"role", ev.Sender.Role},
                                                                   {"error", manager.error()}});
      return false;
    }
    if (*manager) {
      m.logger().Debug("二维码监控已跳过框架管理成员", {{"self_id", bot}, {"group_id", group}, {"user_id", user}});
      return false;
    }
  }
  auto found = detect(m, ctx, urls);
  if (!found) {
    m.logger().Warn("二维码图片识别失败", {{"group_id", group}, {"user_id", user}, {"error", found.error()}});
    return false;
  }
  if (!*found) {
    if (qrDiagnosticEnabled()) {
      m.logger().Warn("二维码诊断图片已保存",
                      {{"self_id", bot}, {"group_id", group}, {"user_id", user}, {"path", kQRDiagnosticPath}});
    }
    m.logger().Info("图片未识别出二维码", {{"self_id", bot},
                                           {"group_id", group},
                                           {"user_id", user},
                                           {"image_count", static_cast<unsigned long>(urls.size())}});
    return false;
  }

  const bool recall = boolv(settings, "qr_recall");
  const bool mute = boolv(settings, "qr_mute");
  const bool kick = boolv(settings, "qr_kick");
  m.logger().Info("检测到群消息二维码", {{"self_id", bot},
                                         {"group_id", group},
                                         {"user_id", user},
                                         {"recall", recall},
                                         {"mute", mute},
                                         {"kick", kick}});
  std::vector<std::string> done;
  std::vector<std::string> errors;
  if (recall) {
    // Recall needs both numbers; a zero in either is recorded as an error, and the kick or mute
    // below still runs.
    if (ev.MsgSeq != 0 && ev.MsgRandom != 0) {
      if (auto st = m.sdk().RecallGroupMessage(ctx, bot, group, ev.MsgSeq, ev.MsgRandom); st) {
        done.emplace_back("撤回");
      } else {
        errors.push_back("撤回: " + st.error().message());
      }
    } else {
      errors.emplace_back("消息缺少撤回序号");
    }
  }
  // Kick takes precedence if both switches are stored as on, so a member is never kicked and muted
  // for the same message.
  if (kick) {
    if (auto st = m.sdk().KickGroupMember(ctx, bot, group, user, false); st) {
      done.emplace_back("踢出");
    } else {
      errors.push_back("踢出: " + st.error().message());
    }
  } else if (mute) {
    // The QR-specific length wins, then the general one, then the default: 0 and 300 give 300,
    // while 0 and 0 give 600.
    int64_t seconds = wholeUnits(num(settings, "qr_mute_seconds"));
    if (seconds < 1) seconds = wholeUnits(num(settings, "mute_seconds"));
    if (seconds < 1) seconds = kDefaultQRMuteSeconds;
    if (auto st = services::setTrackedGroupMute(m, ctx, bot, group, user, bot, "二维码监控", seconds); st) {
      done.emplace_back("禁言");
    } else {
      errors.push_back("禁言: " + st.error().message());
    }
  }
  // Nothing done and nothing failed means that no action switch was on, so the reply itself counts
  // as a reminder.
  if (done.empty() && errors.empty()) done.emplace_back("提醒");

  // One failed action is enough for the failure reply, which lists only the errors: if recall
  // worked and the kick failed, just the kick is reported.
  if (!errors.empty()) {
    m.logger().Warn("二维码监控处理失败",
                    {{"self_id", bot}, {"group_id", group}, {"user_id", user}, {"error", base::Join(errors, "；")}});
    services::reply(m, ctx, "检测到二维码，但处理失败：" + base::Join(errors, "\n"), ev);
    return true;
  }
  // The order follows the steps above, for example 撤回、踢出.
  const std::string actions = base::Join(done, "、");
  m.logger().Info("二维码监控处理完成",
                  {{"self_id", bot}, {"group_id", group}, {"user_id", user}, {"actions", actions}});
  services::replyCommand(m, ctx, "二维码监控检测", "检测到你发送了二维码\n操作：{action}", {{"action", actions}}, ev);
  return true;
}

}  // namespace plugin::moderation
