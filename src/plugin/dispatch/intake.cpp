// Event intake: the panic guard, the bot and repeat filters and the fixed
// order in which the handler families see an event of each post type.
#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/dispatch/event_lanes.h"
#include "plugin/dispatch/intake.h"
#include "plugin/dispatch/links.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/joins/join_requests.h"
#include "plugin/manager.h"
#include "plugin/moderation/links.h"
#include "plugin/moderation/policies.h"
#include "plugin/rules/rule_index.h"
#include "plugin/services/admin_notice.h"
#include "plugin/services/departures.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/lists.h"
#include "plugin/services/member_names.h"
#include "plugin/services/recall_history.h"
#include "plugin/services/send_path.h"
#include "plugin/services/speech_stats.h"
#include "sdk/event.h"
#include "sdk/event_hold.h"
#include "sdk/event_queues.h"
#include "sdk/markers.h"

namespace plugin::dispatch {

namespace {

// The stack of the guard that caught the exception, as text.
std::string currentStack() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

template <class F>
void guarded(Manager& m, std::string_view name, F&& fn,
             void (*record)(Manager&, std::string_view, const std::string&)) {
  try {
    fn();
  } catch (const std::exception& e) {
    record(m, name, e.what());
  } catch (...) {
    record(m, name, "unknown exception");
  }
}

}  // namespace

std::string eventDedupKind(const sdk::Event& ev) {
  const std::string_view notice = base::TrimSpace(ev.NoticeType);
  const std::string_view sub = base::TrimSpace(ev.SubType);
  if (notice.empty() && sub.empty()) return {};
  std::string text;
  text.reserve(notice.size() + 1 + sub.size());
  text.append(notice).append(" ").append(sub);
  text = base::ToLower(text);
  if (auto admin = services::adminNoticeState(text); admin.is_admin_notice) {
    return admin.becomes_admin ? "admin_set" : "admin_unset";
  }
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("increase") || has("join")) return "join";
  if (services::isDepartureNotice(text, ev)) return "leave";
  if (has("apply") || has("request")) return "apply";
  if (has("recall") || has("revoke")) return "recall";
  if (has("invite")) return "invite";
  return std::string(base::TrimSpace(text));
}

std::string eventDedupKey(const sdk::Event& ev) {
  std::string identity = ev.MessageID;
  if (identity.empty() && (ev.MsgSeq != 0 || ev.MsgRandom != 0)) {
    identity = fmt::format("{}/{}", ev.MsgSeq, ev.MsgRandom);
  }
  if (identity.empty() && !ev.RequestID.empty()) identity = "request/" + ev.RequestID;
  if (identity.empty()) return {};
  const std::string kind = eventDedupKind(ev);
  std::string key;
  key.reserve(ev.PostType.size() + ev.SelfID.size() + ev.GroupID.size() + ev.Sender.UserID.size() +
              ev.UserID.size() + kind.size() + identity.size() + 6);
  key.append(ev.PostType).append("/").append(ev.SelfID).append("/").append(ev.GroupID).append("/");
  key.append(ev.Sender.UserID).append("/").append(ev.UserID).append("/").append(kind).append("/");
  key.append(identity);
  return key;
}

namespace {

// A new value only when something was removed: the shared value stays as is.
void stripMarkers(sdk::SharedJson& value) {
  if (!value.present() || !sdk::JSONMayHoldMentionMarker(value.text())) return;
  nlohmann::json copy = value.json();
  if (sdk::StripMentionMarkers(copy)) value = sdk::SharedJson::FromValue(std::move(copy));
}

}  // namespace

void stripMentionMarkers(sdk::Event& ev) {
  for (std::string* s : {&ev.AltMessage, &ev.Sender.Nickname, &ev.Sender.Card, &ev.Comment}) {
    sdk::StripMentionMarkers(*s);
  }
  for (sdk::Segment& seg : ev.Message) stripMarkers(seg.Data);
  stripMarkers(ev.Raw);
}

namespace {

// The one debug line of an event that got past every filter into a chain.
void logChain(base::Logger& log, std::string_view chain, const sdk::Event& ev) {
  if (!log.Enabled(base::LogLevel::Debug)) return;
  log.Debug("事件进入处理链", {{"chain", chain},
                               {"post_type", ev.PostType},
                               {"self_id", ev.SelfID},
                               {"group_id", ev.GroupID},
                               {"message_id", ev.MessageID}});
}

}  // namespace

}  // namespace plugin::dispatch

// The manager's own steps of every event, from the intake to the routers.
namespace plugin {

bool Manager::duplicate(const sdk::Event& ev) {
  std::string key = dispatch::eventDedupKey(ev);
  if (key.empty()) return false;
  return dedup_.Seen(std::move(key), now());
}

void Manager::runGuarded(std::string_view name, const std::function<void()>& fn) {
  dispatch::guarded(*this, name, fn,
                    [](Manager& m, std::string_view n, const std::string& what) { m.recordPanic(n, what); });
}

void Manager::recordPanic(std::string_view name, const std::string& what) {
  backgroundPanics_.fetch_add(1, std::memory_order_relaxed);
  std::string text = fmt::format("{}：{}", name, what);
  {
    std::unique_lock lk(stabilityMu_);
    lastStabilityFailure_ = std::move(text);
    lastStabilityFailureAt_ = now();
  }
  try {
    logger_->Error("插件运行异常，已隔离并继续运行", {base::LogAttr("task", name), base::LogAttr("panic", what),
                                                      base::LogAttr("stack", dispatch::currentStack())});
  } catch (...) {
    // The count above still shows it.
  }
}

void Manager::HandleEvent(sdk::Event ev) {
  dispatch::guarded(
      *this, "群事件处理",
      [&] {
        // Once, before any handler reads a member-written text or a number.
        dispatch::stripMentionMarkers(ev);
        if (auto cleared = sdk::NormalizeNumbers(ev); !cleared.empty()) {
          logger_->Warn("忽略 SDK 事件中无效的 QQ/群号", {{"post_type", ev.PostType},
                                                          {"self_id", ev.SelfID},
                                                          {"group_id", ev.GroupID},
                                                          {"fields", fmt::format("{}", fmt::join(cleared, ","))}});
        }
        if (toEventLane(ev)) return;
        handleEvent(ev);
      },
      [](Manager& m, std::string_view n, const std::string& what) { m.recordPanic(n, what); });
}

bool Manager::toEventLane(sdk::Event& ev) {
  if (ev.SelfID.empty() || ev.GroupID.empty()) return false;
  // Pictures to fetch open a lane; only a group with a lane needs the
  // lanes' lock.
  bool open = false;
  if (suiteStore_ && config_.BotEnabled(ev.SelfID) && config_.GroupEnabled(ev.GroupID)) {
    open = ev.HasImage() && moderation::qrCodeMayDownload(
                                *rules::cachedModuleSettings(*this, ev.SelfID, ev.GroupID, "media-policy"), ev);
  }
  if (!open && !eventLanes_->any()) return false;

  struct Pending {
    sdk::Event ev;
    // A critical event from the spool stays there until handled.
    sdk::EventHold hold;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(ev), sdk::HoldDispatchedEvent()});
  dispatch::EventLanes::Job job = [this, pending] {
    dispatch::guarded(
        *this, "群事件处理", [&] { handleEvent(pending->ev, runtimeCtx_); },
        [](Manager& m, std::string_view n, const std::string& what) { m.recordPanic(n, what); });
    pending->hold.handled();
  };
  const std::string key = pending->ev.SelfID + "/" + pending->ev.GroupID;
  // Notices overtake the group's waiting messages, as in the shard's queues.
  const auto kind = sdk::IsCriticalEvent(pending->ev) ? dispatch::EventLanes::Kind::Critical
                                                      : dispatch::EventLanes::Kind::Ordinary;
  switch (eventLanes_->offer(key, open, kind, job)) {
    case dispatch::EventLanes::Offer::Queued:
      if (open) startEventLaneWorkers();
      return true;
    case dispatch::EventLanes::Offer::Inline: {
      // No lane for this group: handled here, as on the shard.
      base::ScopeExit handled([&] { pending->hold.handled(); });
      handleEvent(pending->ev);
      return true;
    }
    case dispatch::EventLanes::Offer::Full: {
      // The group's own flood: dropped as the shard's full queue would have,
      // and counted with those.
      if (sdk_) sdk_->CountDroppedEvent();
      // A notice from the spool leaves it: queued again it would only meet
      // the full lane again.
      pending->hold.handled();
      // A flood may run to thousands a second: a line a second per group.
      eventLanes_->warnRefused(key, kind, [&] {
        return base::KeyedLogThrottle::Attrs{
            {"post_type", pending->ev.PostType}, {"self_id", pending->ev.SelfID}, {"group_id", pending->ev.GroupID}};
      });
      return true;
    }
    case dispatch::EventLanes::Offer::Closed:
      return true;
  }
  return true;
}

void Manager::startEventLaneWorkers() {
  std::call_once(eventLaneOnce_, [this] {
    for (int i = 1; i <= dispatch::kEventLaneWorkers; ++i) {
      workerWg_.Add();
      goSafe(fmt::format("群事件图片队列 {}", i), [this] {
        base::ScopeExit done([this] { workerWg_.Done(); });
        eventLanes_->serve();
      });
    }
  });
}

void Manager::reach(std::string_view link, const sdk::Event& ev) {
  if (probe_) probe_(link, ev);
}

void Manager::handleEvent(const sdk::Event& received, const base::ContextPtr& parent) {
  // 1. Bot filter.
  if (received.SelfID.empty() || !config_.BotEnabled(received.SelfID)) return;
  // 2. Repeats.
  if (duplicate(received)) return;
  // 3. The bot serves us.
  addOnlineBot(received.SelfID);
  // 4. The sender's name.
  reach("rememberEventMember", received);
  services::rememberEventMember(*this, received);

  const std::string& post = received.PostType;
  // 5.
  if (post == "bot_offline") {
    logger_->Warn("机器人离线", {{"self_id", received.SelfID}});
    return;
  }
  // 6.
  if (post == "friend_message") {
    EventContext ctx(clock(), parent);
    dispatch::logChain(*logger_, "friend_message", received);
    reach("handleSuiteFriend", received);
    dispatch::handleSuiteFriend(*this, ctx, received);
    return;
  }
  // 7.
  if (received.GroupID.empty()) return;

  // 8. A bot's own departure goes on as another managing bot's event.
  std::optional<sdk::Event> routed;
  if (post == "group_notice") {
    reach("routeSelfDepartureNotice", received);
    routed = services::routeSelfDepartureNotice(*this, received);
  }
  const sdk::Event& ev = routed ? *routed : received;

  // 9. The handlers' shared context (made when first asked for).
  EventContext ctx(clock(), parent);

  // 10.
  if (post == "friend_notice") {
    dispatch::logChain(*logger_, "friend_notice", ev);
    reach("handleNotice", ev);
    joins::handleNotice(*this, ctx, ev);
    return;
  }
  // 11.
  reach("claimLegacyScopedItems", ev);
  services::claimLegacyScopedItems(*this, ctx, ev);

  const bool group_message = post == "group_message";
  // A sender without a number (none given, or one the intake refused) is
  // still a member: his message is moderated like any other. Only what needs
  // his number (a list entry, a permission, a count, a mute) passes him by.
  const bool from_member = group_message && ev.Sender.UserID != ev.SelfID;
  const bool numbered = from_member && !ev.Sender.UserID.empty();

  // 12. Blacklist kick, before the switch and the group filters.
  if (numbered && suiteStore_ && config_.GroupEnabled(ev.GroupID) &&
      services::suiteGroupEnabled(*this, ev.SelfID, ev.GroupID)) {
    reach("blocklisted", ev);
    if (services::blocklisted(*this, ctx, ev, true) || services::blocklisted(*this, ctx, ev, false)) return;
  }
  // 13. 开启群管 / 关闭群管 reach groups whose management is off.
  if (numbered) {
    reach("handleGroupManagementToggle", ev);
    if (services::handleGroupManagementToggle(*this, ctx, ev)) return;
  }
  // 14. Group filter.
  if (!config_.GroupEnabled(ev.GroupID)) return;
  // 15. Management filter.
  if (suiteStore_ && !services::suiteGroupEnabled(*this, ev.SelfID, ev.GroupID)) return;

  // 16.
  if (numbered) {
    reach("scheduleConfiguredBotRecall", ev);
    services::scheduleConfiguredBotRecall(*this, ev);
  }
  // 17. A count is a number's: the sender's, else the event's member's (a
  // uid is none).
  if (from_member) {
    reach("recordRecallMessage", ev);
    services::recordRecallMessage(*this, ev);
  }
  if (numbered || (from_member && sdk::NumericID(ev.UserID))) {
    reach("recordSpeech", ev);
    services::recordSpeech(*this, ev);
  }
  // 18.
  if (post == "group_notice") {
    dispatch::logChain(*logger_, "group_notice", ev);
    reach("trackFrameworkMuteNotice", ev);
    moderation::trackFrameworkMuteNotice(*this, ev);
    reach("handleSuiteNotice", ev);
    if (dispatch::handleSuiteNotice(*this, ctx, ev)) return;
    reach("handleNotice", ev);
    joins::handleNotice(*this, ctx, ev);
    return;
  }
  // 19. The first link that takes the message wins.
  if (from_member) {
    dispatch::logChain(*logger_, "group_message", ev);
    reach("handleModeration", ev);
    if (dispatch::handleModeration(*this, ctx, ev)) return;
    reach("handleSuiteMessage", ev);
    if (dispatch::handleSuiteMessage(*this, ctx, ev)) return;
    reach("handleCommand", ev);
    dispatch::handleCommand(*this, ctx, ev);
    return;
  }
  // 20. Anything else with a group ends here.
}

}  // namespace plugin
