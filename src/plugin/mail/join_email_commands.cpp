// The mailbox and mail-switch commands, and the join and leave notices handed
// to the mail lane.
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/mail/join_email.h"
#include "plugin/mail/links.h"
#include "plugin/mail/state.h"
#include "plugin/manager.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/departures.h"
#include "plugin/services/group_record.h"
#include "plugin/services/member_names.h"
#include "plugin/services/reply.h"
#include "plugin/services/templates.h"
#include "sdk/event.h"
#include "secretstore/store.h"
#include "suite/group_defaults.h"
#include "suite/join_email.h"

namespace plugin::mail {
namespace {

using nlohmann::json;

constexpr std::string_view kJoinSubject = "Quorlin群管通知 - 入群通知";
constexpr std::string_view kLeaveSubject = "Quorlin群管通知 - 退群通知";
constexpr std::string_view kTestSubject = "Quorlin群管通知 - 测试邮件";
constexpr std::string_view kGroupOnly = "该指令只能在需要配置的群聊中执行";
// Deadline for one send, shared by test mails and queued notices. On the lane, a slow server also
// delays the notices behind it.
constexpr std::chrono::seconds kMailTimeout{30};
constexpr size_t kMaxPasswordBytes = 4096;

// The success reply: the command's configured prompt, else the default text;
// a failed write is "操作失败：" and the cause.
void commandActionReply(Manager& m, const base::ContextPtr& ctx, std::string_view key, const base::Status& st,
                        std::string_view text, const sdk::Event& ev) {
  if (!st) {
    services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
    return;
  }
  services::replyCommand(m, ctx, key, text, {}, ev);
}

// Applies the same rule as joinEmailConfig, so a host accepted here is not refused at sending
// time. The colon is excluded because sendJoinEmail appends the port itself: host:465 fails.
bool validHost(std::string_view host) {
  return !host.empty() && host.find_first_of("/\\: \t\r\n") == std::string_view::npos;
}

std::optional<int> parsePort(std::string_view text) {
  // Five digits suffice for 65535. Longer input is refused before parsing, even when zeros pad it,
  // as in 000465.
  if (text.size() > 5) return std::nullopt;
  auto v = base::ParseWholeText(text, {.minus = false, .min = 1, .max = 65535});
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// The position moves past the inserted text, so a replacement that contains the search text is not
// replaced again. The search text must not be empty: it would match at each position and the loop
// would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

base::Status setGroupModule(Manager& m, const sdk::Event& ev, std::string key, json value) {
  // The callback sets one key in the group's existing object, so the other switches and templates
  // stay as they are.
  return services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, suite::kJoinSwitchesKey,
                                                [&key, &value](json& o) { o[key] = value; });
}

// Returns true on each path, also when it just replies with a hint, because the command counts as
// handled once its name has matched.
bool handleGroupCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                        const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (ev.GroupID.empty()) {
    services::reply(m, ctx, kGroupOnly, ev);
    return true;
  }
  if (c == "设置入群邮件" || c == "设置退群邮件") {
    std::string text(base::TrimSpace(cmd.Arguments));
    if (text.empty()) {
      services::reply(m, ctx, "格式：" + c + "+邮件内容", ev);
      return true;
    }
    // Lets a command typed on one line carry a template of several: 你好【换行】欢迎 is stored as two
    // lines.
    text = replaceAll(std::move(text), "【换行】", "\n");
    auto st = setGroupModule(m, ev, c == "设置入群邮件" ? "join_email_content" : "leave_email_content", text);
    commandActionReply(m, ctx, c, st, "邮件内容已更新", ev);
    return true;
  }
  // The four switch commands are what remains here, and the name gives both key and value: 关闭退群邮件
  // does not begin with 开启 and contains 退群, so leave_email becomes false.
  const bool on = c.starts_with("开启");
  const std::string key = c.find("退群") != std::string::npos ? "leave_email" : "join_email";
  auto st = setGroupModule(m, ev, key, on);
  commandActionReply(m, ctx, c, st, "邮件通知状态已更新", ev);
  return true;
}

// Sends on the calling thread instead of the lane, so the reply can report how the SMTP dialogue
// ended. Group switches and the groups list are not consulted: this tests the mailbox alone.
void sendTestMail(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, const std::string& c) {
  auto cfg = joinEmailConfig(m, ev.SelfID);
  if (!cfg) {
    services::reply(m, ctx, "操作失败：" + cfg.error().message(), ev);
    return;
  }
  // The body can announce success up front, since it is read only if the mail arrives.
  std::string text = "测试邮件发送成功。\n机器人 QQ：" + std::string(base::TrimSpace(ev.SelfID));
  auto [mail_ctx, cancel] = base::WithTimeout(ctx, kMailTimeout);
  // Cancels the timed context on leaving the function, so its timer does not stay pending after a
  // quick send.
  base::ScopeExit end_ctx(cancel);
  auto st = sendJoinEmail(mail_ctx, kTestSubject, suite::RenderJoinEmailHTML(text), *cfg, m.now());
  commandActionReply(m, ctx, c, st, "测试邮件已发送到 " + cfg->Sender, ev);
}

// The mail lane, made on first use; null once stopped.
JoinEmailLane* joinEmailLane(Manager& m, base::ContextPtr* parent) {
  State& s = m.mailState();
  // stopJoinEmailLane takes the same lock, so two threads cannot create two lanes and none can
  // appear after the stop.
  std::lock_guard lk(s.mu);
  if (s.stopped) return nullptr;
  if (!s.lane) {
    // The lane's context starts from Background, not from an event's context, because a queued
    // mail may run after the event that caused it has been handled. stopJoinEmailLane cancels it.
    std::tie(s.ctx, s.cancel) = base::WithCancel(base::Background());
    s.lane = std::make_unique<JoinEmailLane>(m.loggerPtr());
  }
  *parent = s.ctx;
  return s.lane.get();
}

}  // namespace

// The callback edits the stored object, or an empty one if there is none, and the whole object is
// written back, so keys it leaves alone survive. A blank bot id is refused instead of falling back
// to a shared entry as the password does; otherwise the write would go to the bare prefix.
base::Status updateJoinEmailAccount(Manager& m, std::string_view bot,
                                    const std::function<void(json& account)>& change) {
  std::string self(base::TrimSpace(bot));
  if (self.empty()) return base::Fail("当前机器人 QQ 无效");
  const auto& store = m.suiteStore();
  if (!store) return base::Fail("邮件配置存储不可用");
  auto res = store->UpdateSettingsWith(std::string(kJoinEmailAccountPrefix) + self,
                                       [&change](const json& current) -> base::Result<std::optional<json>> {
                                         json account = current.is_object() ? current : json::object();
                                         change(account);
                                         return std::optional<json>(std::move(account));
                                       });
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

// False means that nothing was done: the name is not a mail command or there is no settings store.
// True covers refusals and usage hints as well as successful changes.
bool handleJoinEmailCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                            const services::ConfiguredCommand& cmd) {
  if (!m.suiteStore()) return false;
  const std::string& c = cmd.Canonical;
  if (c == "开启入群邮件" || c == "关闭入群邮件" || c == "开启退群邮件" || c == "关闭退群邮件" || c == "设置入群邮件" ||
      c == "设置退群邮件") {
    return handleGroupCommand(m, ctx, ev, cmd);
  }
  const std::string arg(base::TrimSpace(cmd.Arguments));
  if (c == "设置地址") {
    if (!validHost(arg)) {
      services::reply(m, ctx, "格式：设置地址+SMTP域名，例如 设置地址+smtp.qq.com", ev);
      return true;
    }
    auto st = updateJoinEmailAccount(m, ev.SelfID, [&arg](json& a) { a["smtp_host"] = arg; });
    commandActionReply(m, ctx, c, st, "SMTP 地址已更新", ev);
    return true;
  }
  if (c == "设置端口") {
    auto port = parsePort(arg);
    if (!port) {
      services::reply(m, ctx, "格式：设置端口+端口号，范围 1-65535", ev);
      return true;
    }
    const int p = *port;
    auto st = updateJoinEmailAccount(m, ev.SelfID, [p](json& a) { a["smtp_port"] = p; });
    commandActionReply(m, ctx, c, st, "SMTP 端口已更新", ev);
    return true;
  }
  if (c == "设置邮箱") {
    // Takes the raw argument because the function trims it itself. A display name typed with the
    // address is dropped; the shown name comes from sender_name.
    auto addr = normalizeEmailAddress(cmd.Arguments);
    if (!addr) {
      services::reply(m, ctx, "格式：设置邮箱+发件邮箱", ev);
      return true;
    }
    const std::string a = *addr;
    auto st = updateJoinEmailAccount(m, ev.SelfID, [&a](json& o) { o["sender"] = a; });
    commandActionReply(m, ctx, c, st, "发件邮箱已更新", ev);
    return true;
  }
  if (c == "设置授权码") {
    // A secret typed in a group is seen by every member: refuse it there and
    // take the message down.
    if (!ev.GroupID.empty()) {
      // The recall needs both message numbers. Its result is ignored because a failure changes
      // nothing here: the secret is still not stored and the reply still goes out.
      if (ev.MsgSeq != 0 && ev.MsgRandom != 0) {
        auto st = m.sdk().RecallGroupMessage(ctx, ev.SelfID, ev.GroupID, ev.MsgSeq, ev.MsgRandom);
        (void)st;
      }
      services::reply(m, ctx, "请私聊机器人设置邮箱授权码", ev);
      return true;
    }
    if (arg.empty() || arg.size() > kMaxPasswordBytes) {
      services::reply(m, ctx, "格式：设置授权码+邮箱授权码", ev);
      return true;
    }
    if (!m.secrets()) {
      services::reply(m, ctx, "邮箱授权码安全存储不可用", ev);
      return true;
    }
    std::string self(base::TrimSpace(ev.SelfID));
    // Without a bot id the password lands in the entry that joinEmailConfig falls back to, so it
    // then serves accounts that have none of their own.
    if (self.empty()) self = "global";
    // The password goes to the secret store, apart from the account settings that hold host, port
    // and sender.
    auto st = m.secrets()->Set(std::string(kJoinEmailPasswordPrefix) + self, arg);
    commandActionReply(m, ctx, c, st, "邮箱授权码已加密保存", ev);
    return true;
  }
  if (c == "发送测试邮件") {
    sendTestMail(m, ctx, ev, c);
    return true;
  }
  return false;
}

// The group must be enabled in the configuration and in the suite for this bot, and the notice's
// own switch must be on. An unknown template key has no switch and gives false.
bool joinEmailNoticeRuntimeEnabled(Manager& m, std::string_view template_key, const sdk::Event& ev) {
  if (!m.config().GroupEnabled(ev.GroupID)) return false;
  if (!services::suiteGroupEnabled(m, ev.SelfID, ev.GroupID)) return false;
  std::string_view sw;
  if (template_key == "join_email_content") {
    sw = "join_email";
  } else if (template_key == "leave_email_content") {
    sw = "leave_email";
  } else {
    return false;
  }
  json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, suite::kJoinSwitchesKey);
  return boolv(settings, sw);
}

// The result has three outcomes: not attempted when no mail was due, attempted with an error, and
// attempted with success. The queued job logs the last two and stays silent on the first.
JoinEmailAttempt sendQueuedJoinEmailNotice(Manager& m, std::string_view template_key, std::string_view subject,
                                           std::string_view text, const sdk::Event& ev) {
  JoinEmailAttempt out;
  if (!joinEmailNoticeRuntimeEnabled(m, template_key, ev)) return out;
  auto cfg = joinEmailConfig(m, ev.SelfID);
  if (!cfg) {
    // Unusable settings count as an attempt, so a mailbox that was never set up shows in the log
    // instead of passing for a switched-off notice.
    out.attempted = true;
    out.error = base::Fail(cfg.error());
    return out;
  }
  if (!cfg->Groups.empty()) {
    bool listed = false;
    // Stored entries are trimmed before comparison, so " 20002 " still matches group 20002.
    for (const auto& g : cfg->Groups) listed = listed || base::TrimSpace(g) == ev.GroupID;
    if (!listed) return out;
  }
  base::ContextPtr parent;
  {
    State& s = m.mailState();
    std::lock_guard lk(s.mu);
    // The pointer is copied under the lock and used after its release. Holding the lock while
    // sending would keep stopJoinEmailLane from cancelling this very dialogue.
    parent = s.ctx;
  }
  // The shared context is null until a lane has been made, as in a direct call; Background then
  // takes its place.
  auto [ctx, cancel] = base::WithTimeout(parent ? parent : base::Background(), kMailTimeout);
  base::ScopeExit end_ctx(cancel);
  out.attempted = true;
  out.error = sendJoinEmail(ctx, subject, suite::RenderJoinEmailHTML(text), *cfg, m.now());
  return out;
}

// Filtering and template rendering happen on the caller's thread, and just the sending is queued.
// The finished text travels with the job, so a template edited meanwhile does not alter this mail,
// whereas switches and mailbox settings are read again when the job runs.
void dispatchJoinEmailNotice(Manager& m, const base::ContextPtr& ctx, std::string_view kind, const sdk::Event& ev) {
  if (ev.UserID.empty() || ev.UserID == ev.SelfID) return;
  json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, suite::kJoinSwitchesKey);
  std::string key;
  std::string_view subject;
  // The kind is searched for substrings, so "group_increase approve" counts as a join. A join
  // whose switch is off returns at once and is not tested as a departure.
  const bool join = kind.find("increase") != std::string_view::npos || kind.find("join") != std::string_view::npos;
  if (join) {
    if (!boolv(settings, "join_email")) return;
    key = "join_email_content";
    subject = kJoinSubject;
  } else if (services::isDepartureNotice(kind, ev) && boolv(settings, "leave_email")) {
    key = "leave_email_content";
    subject = kLeaveSubject;
  } else {
    return;
  }
  std::string tmpl = str(settings, key);
  std::string text = services::renderedTemplatePlainText(services::renderEventTemplate(m, ctx, tmpl, nullptr, ev));
  if (text.empty()) return;
  base::ContextPtr parent;
  JoinEmailLane* lane = joinEmailLane(m, &parent);
  if (lane == nullptr) return;
  // The lane is stopped (and joined) before the manager goes away, so the
  // job may keep a plain reference.
  Manager* mp = &m;
  std::string subj(subject);
  // The job outlives this call, so it captures its own copies of the key, subject, text and event.
  lane->Offer([mp, key, subj, text, ev] {
    auto res = sendQueuedJoinEmailNotice(*mp, key, subj, text, ev);
    if (!res.attempted) return;
    // No caller waits for a queued job, so the log is where its outcome is reported.
    if (!res.error) {
      mp->logger().Warn(kJoinEmailFailed,
                        {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"error", res.error.error()}});
      return;
    }
    mp->logger().Info("群事件邮件发送成功", {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"event", key}});
  });
}

void stopJoinEmailLane(Manager& m) {
  State& s = m.mailState();
  std::unique_ptr<JoinEmailLane> lane;
  {
    std::lock_guard lk(s.mu);
    s.stopped = true;
    if (s.cancel) s.cancel();
    // The lane is moved out so that the join below happens without the lock. A running job takes
    // s.mu in sendQueuedJoinEmailNotice, and joining it with the lock held would deadlock. The
    // cancel comes before the join to cut a running dialogue short, and a second call finds no
    // lane left.
    lane = std::move(s.lane);
  }
  if (lane) lane->Stop();
}

}  // namespace plugin::mail
