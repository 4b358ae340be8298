/*
 * Sends a text to the command's own group, to each eligible group of a bot, or privately to the
 * recorded owners of those groups. The command handler checks the text first, publishes to a
 * single group inline, and hands the two broadcasts to a runtime task. That task collects the
 * targets, sends to them one after another under a deadline per send, and answers with the tally
 * through the original event. State lives in locals and in the Manager, so a broadcast keeps
 * nothing here between runs.
 */
#include "plugin/scheduled/broadcasts.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"

namespace plugin::scheduled {
namespace {

constexpr std::string_view kPublish = "发布公告";
constexpr std::string_view kBroadcastGroups = "群发公告";
constexpr std::string_view kBroadcastOwners = "群发群主";

bool groupNumberLess(const BroadcastGroupTarget& a, const BroadcastGroupTarget& b) {
  // Compares as numbers when both sides parse, so "20" sorts before "100"; plain text order would
  // put "100" first and serves only as the fallback.
  auto x = base::ReadDigits(a.GroupID);
  auto y = base::ReadDigits(b.GroupID);
  if (x && y) return *x < *y;
  return a.GroupID < b.GroupID;
}

std::string groupAnnouncement(std::string_view text) {
  return "【群公告】\n" + std::string(base::TrimSpace(text));
}

}  // namespace

// Walks the stored authorization rows rather than the framework list, so a listed group without a
// row is not a target. A missing store gives an empty list, not an error; the error result is kept
// for a group list that cannot be read.
base::Result<std::vector<BroadcastGroupTarget>> activeBroadcastTargets(Manager& m, const base::ContextPtr& ctx,
                                                                       std::string_view self_id) {
  auto groups = m.sdk().Groups(ctx, self_id);
  if (!groups) return base::FailWrap("读取当前 QQ 群列表", groups.error());
  std::map<std::string, std::string> names;
  // Keyed by the trimmed group number; emplace keeps the first name if the list repeats a group.
  for (const sdk::Group& g : *groups) names.emplace(std::string(base::TrimSpace(g.GroupID)), g.GroupName);
  std::vector<BroadcastGroupTarget> targets;
  std::set<std::string> seen;
  if (const auto& store = m.suiteStore()) {
    for (const datastore::Item& row : store->Items(services::kGroupAuthorizations)) {
      const nlohmann::json& values = row.Values();
      std::string group = str(values, "group_id");
      auto listed = names.find(group);
      if (group.empty() || listed == names.end() || seen.count(group) > 0) continue;
      if (!m.config().GroupEnabled(group) || !services::suiteGroupEnabled(m, self_id, group)) continue;
      // A group is marked only after it passes each check, and later rows of it are then dropped
      // together with their owner. This keeps it to one message per group.
      seen.insert(group);
      std::string name = str(values, "group_name");
      // The stored name wins over the framework's. Both can be empty, which the owner notice
      // covers with a placeholder.
      if (name.empty()) name = listed->second;
      targets.push_back({group, name, str(values, "owner_qq")});
    }
  }
  std::stable_sort(targets.begin(), targets.end(), groupNumberLess);
  return targets;
}

// A failed send is logged and counted and the loop goes on, so reached plus failed equals the
// number of targets. An error result means the targets could not be read and nothing was sent.
base::Result<BroadcastCounts> broadcastPluginAnnouncements(Manager& m, const base::ContextPtr& ctx,
                                                           std::string_view self_id, std::string_view text) {
  auto targets = activeBroadcastTargets(m, ctx, self_id);
  if (!targets) return base::Fail(targets.error());
  BroadcastCounts counts;
  const std::string message = groupAnnouncement(text);
  for (const BroadcastGroupTarget& target : *targets) {
    // The deadline is made anew for each group, so a slow send does not use up the time of the
    // groups after it.
    auto [send_ctx, cancel] = base::WithTimeout(ctx, kBroadcastSendTimeout);
    base::ScopeExit end_ctx(cancel);
    base::Status st = services::sendGroupText(m, send_ctx, self_id, target.GroupID, message);
    if (!st) {
      m.logger().Warn("群公告消息发送失败", {{"self_id", std::string(self_id)},
                                           {"group_id", target.GroupID},
                                           {"error", st.error()}});
      ++counts.failed;
    } else {
      ++counts.reached;
    }
  }
  return counts;
}

// Targets are distinct by group, not by owner: someone recorded for two groups gets two notices,
// each naming its group.
base::Result<BroadcastCounts> broadcastGroupOwnerNotices(Manager& m, const base::ContextPtr& ctx,
                                                         std::string_view self_id, std::string_view text) {
  auto targets = activeBroadcastTargets(m, ctx, self_id);
  if (!targets) return base::Fail(targets.error());
  BroadcastCounts counts;
  for (const BroadcastGroupTarget& target : *targets) {
    // Counted as failed rather than left out, so the tally still adds up to the number of targets.
    if (target.OwnerQQ.empty()) {
      m.logger().Warn("跳过未记录群主的群主通知", {{"self_id", std::string(self_id)}, {"group_id", target.GroupID}});
      ++counts.failed;
      continue;
    }
    std::string notice = fmt::format("【群管通知】\n群：{}（{}）\n{}",
                                     target.GroupName.empty() ? "未命名群" : target.GroupName, target.GroupID, text);
    auto [send_ctx, cancel] = base::WithTimeout(ctx, kBroadcastSendTimeout);
    base::ScopeExit end_ctx(cancel);
    base::Status st = m.sdk().SendFriendSegments(send_ctx, self_id, target.OwnerQQ,
                                                 {sdk::Segment("text", nlohmann::json{{"text", notice}})});
    if (!st) {
      m.logger().Warn("群主通知发送失败", {{"self_id", std::string(self_id)},
                                         {"group_id", target.GroupID},
                                         {"owner_qq", target.OwnerQQ},
                                         {"error", st.error()}});
      ++counts.failed;
    } else {
      ++counts.reached;
    }
  }
  return counts;
}

// Separates three outcomes: targets unreadable, a tally, and a tally of 0 and 0, which can only
// mean there were no targets.
void replyBroadcastResult(Manager& m, const base::ContextPtr& ctx, std::string_view canonical,
                          std::string_view label, const base::Result<BroadcastCounts>& counts,
                          const sdk::Event& ev) {
  if (!counts) {
    services::reply(m, ctx, std::string(label) + "群发失败：" + counts.error().message(), ev);
    return;
  }
  if (counts->reached > 0 || counts->failed > 0) {
    services::replyCommand(
        m, ctx, canonical, fmt::format("{}群发完成：成功 {}，失败 {}", label, counts->reached, counts->failed),
        {{"成功数量", std::to_string(counts->reached)}, {"失败数量", std::to_string(counts->failed)}}, ev);
    return;
  }
  services::reply(m, ctx, "当前 QQ 没有可操作的已启用授权群", ev);
}

// Returns false only for a command word that is not one of the three. Refused input and failed
// sends are answered here and still return true, because the command was taken.
bool handleBatch12BroadcastCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                   const services::ConfiguredCommand& cmd) {
  const std::string& c = cmd.Canonical;
  if (c != kPublish && c != kBroadcastGroups && c != kBroadcastOwners) return false;
  // The marker is replaced after the first trim, so arguments of nothing but 【换行】 turn into line
  // breaks and the second trim below catches them as empty. The length check also sees the
  // replaced text, where a marker counts as one character instead of four.
  std::string text = base::ReplaceAll(base::TrimSpace(cmd.Arguments), "【换行】", "\n");
  if (base::TrimSpace(text).empty()) {
    services::reply(m, ctx, "格式：" + c + "+内容", ev);
    return true;
  }
  if (base::RuneCount(text) > kMaxAnnouncementRunes) {
    services::reply(m, ctx, fmt::format("内容过长，最多 {} 个字符", kMaxAnnouncementRunes), ev);
    return true;
  }
  // Publishing runs inside the event's own context, unlike the broadcasts below, and its
  // confirmation is a second message after the announcement.
  if (c == kPublish) {
    if (ev.GroupID.empty()) {
      services::reply(m, ctx, "发布公告只能在目标群聊中使用", ev);
      return true;
    }
    base::Status st = services::sendGroupText(m, ctx, ev.SelfID, ev.GroupID, groupAnnouncement(text));
    if (!st) {
      services::reply(m, ctx, "操作失败：" + st.error().message(), ev);
    } else {
      services::replyCommand(m, ctx, c, "群公告消息发布完成", {}, ev);
    }
    return true;
  }
  // One broadcast per bot and command at a time, off the event's deadline.
  const bool owners = c == kBroadcastOwners;
  // The job runs after this function may have returned, so event, command word and text are
  // captured as copies; c is a reference here, but the capture copies the string. The manager is
  // held by pointer and must outlive the job.
  Manager* mp = &m;
  // The key looks like "broadcast/10001/群发公告": the same command of the same bot is turned away
  // while one runs, but other bots and the owner notice have keys of their own.
  RuntimeOffer offer = m.offerRuntimeTask("broadcast/" + ev.SelfID + "/" + c, owners ? "群主通知群发" : "群公告群发",
                                          [mp, ev, c, text, owners] {
                                            Manager& mm = *mp;
                                            base::ContextPtr job_ctx = mm.runtimeContext();
                                            auto counts =
                                                owners ? broadcastGroupOwnerNotices(mm, job_ctx, ev.SelfID, text)
                                                       : broadcastPluginAnnouncements(mm, job_ctx, ev.SelfID, text);
                                            replyBroadcastResult(mm, job_ctx, c, owners ? "群主通知" : "群公告",
                                                                 counts, ev);
                                          });
  // A queued job gets no answer here, since the job itself replies at its end. Each other outcome
  // is answered at once because no job will do so.
  switch (offer) {
    case RuntimeOffer::Queued:
      break;
    case RuntimeOffer::Busy:
      services::reply(m, ctx, "群发任务正在进行，请稍后再试", ev);
      break;
    case RuntimeOffer::Full:
      m.logger().Warn("后台任务队列已满，群发未开始",
                      {{"self_id", ev.SelfID},
                       {"command", c},
                       {"capacity", static_cast<unsigned long>(kRuntimeTaskQueueSize)}});
      services::reply(m, ctx, "后台任务队列已满，群发未开始，请稍后重新发送命令", ev);
      break;
    case RuntimeOffer::Refused:
      services::reply(m, ctx, "插件正在停止，群发未开始", ev);
      break;
  }
  return true;
}

}  // namespace plugin::scheduled
