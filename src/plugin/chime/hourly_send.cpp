// Sends the hourly chime: the scheduler's scan offers one job per online bot,
// which chimes in each of its groups that wants the hour and records the run.
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/chime/links.h"
#include "plugin/chime/local.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/retry.h"
#include "plugin/services/send_path.h"
#include "plugin/services/templates.h"
#include "plugin/services/voice_send.h"

namespace plugin::chime {
namespace {

using nlohmann::json;

// Inclusive: a scan at minute 5 still chimes, one at minute 6 does not.
constexpr int kLastChimeMinute = 5;
// These limits hold for a single call, not for the whole series of retries.
constexpr std::chrono::seconds kListTimeout{12};
constexpr std::chrono::seconds kTextTimeout{12};
constexpr std::chrono::seconds kVoiceTimeout{120};

// One group's (or the list read's) figures, as the task records count them.
struct ChimeResult {
  int attempted = 0;
  int succeeded = 0;
  int failed = 0;
  int attempts = 0;
  std::vector<std::string> errors;
};

struct Tried {
  int calls = 0;
  base::Status last;
  bool unsent = false;  // the last failure certainly wrote nothing
};

// Up to three calls; another one only after a failure that wrote nothing
// (a message the framework may have received is never sent twice). The
// pauses are the scheduler's, on the manager's clock.
Tried retrySend(Manager& m, const std::function<base::Status(const base::ContextPtr&)>& call,
                std::chrono::seconds each, const std::function<bool(const base::Error&)>& repeatable) {
  Tried t;
  const base::ContextPtr runtime = m.runtimeContext();
  std::tie(t.calls, t.last) = services::retryWithPauses(
      m,
      [&] {
        // Every call gets a fresh time limit under the runtime context, so a slow first call does
        // not eat into the next one's time. The scope exit releases the timeout however the call
        // ends.
        auto [ctx, cancel] = base::WithTimeout(runtime, each);
        base::ScopeExit end_ctx(cancel);
        return call(ctx);
      },
      repeatable);
  // The error is read only after a failure. The same predicate decides on repeating and on unsent,
  // so unsent stays false when the last call may have reached the framework.
  t.unsent = !t.last && repeatable(t.last.error());
  return t;
}

// A result with no success at all is "failed", even with no failure counted. One success and one
// failure give "partial".
std::string outcome(const ChimeResult& r) {
  if (r.succeeded > 0 && r.failed == 0) return "success";
  if (r.succeeded <= 0) return "failed";
  return "partial";
}

// One row of "task-executions" of kind "hourly".
void recordHourly(Manager& m, const std::string& task_id, std::string_view bot, const std::vector<std::string>& groups,
                  const ChimeResult& r, base::SystemTime t) {
  const auto& store = m.suiteStore();
  if (!store) return;
  // When the group list could not be read, groups is empty and the row carries no targets.
  json targets = json::array();
  for (const std::string& g : groups) targets.push_back({{"self_id", bot}, {"group_id", g}});
  json values = {{"task_id", task_id},
                 {"task_kind", "hourly"},
                 {"task_name", "整点报时"},
                 {"self_id", bot},
                 {"groups", groups},
                 {"targets", targets},
                 {"status", outcome(r)},
                 {"attempted", r.attempted},
                 {"succeeded", r.succeeded},
                 {"failed", r.failed},
                 {"attempts", r.attempts},
                 {"last_error", base::Join(r.errors, "；")},
                 {"executed_at", base::FormatRFC3339(t)}};
  // A failed write is only logged, as the chime itself is already over.
  if (auto st = store->RecordTaskExecution(values); !st) {
    m.logger().Warn("记录任务执行结果失败", {{"task_id", task_id}, {"error", st.error()}});
  }
}

// Compares exact text, so an entry "08" does not match hour "8". A missing key lists no hour.
bool listedHour(const json& settings, std::string_view key, const std::string& hour) {
  auto it = settings.find(key);
  if (it == settings.end()) return false;
  for (const std::string& entry : stringsAny(*it)) {
    if (entry == hour) return true;
  }
  return false;
}

// Whether the status says this hour is done or under way.
bool settled(const json& status, const std::string& hour_text) {
  // A failed attempt is not settled: attempted_hour matches, but last_status is "failed" and
  // date_hour was not set to this hour. A job that stopped midway leaves "running" behind, which
  // keeps the hour from being offered again.
  if (str(status, "date_hour") == hour_text) return true;
  return str(status, "attempted_hour") == hour_text && str(status, "last_status") == "running";
}

// Chimes once in one group and counts it as one attempt that either succeeded or failed. Voice
// mode falls back to text only when it is certain that no voice message went out.
ChimeResult chimeGroup(Manager& m, base::SystemTime t, std::string_view bot, const std::string& group, int hour,
                      const json& settings) {
  ChimeResult r;
  r.attempted = 1;
  std::string text = str(settings, "content");
  if (text.empty()) text = fmt::format("现在是 {} 点整", hour);
  // Expanded with the scan's time t, so a retry a little later still announces the same time.
  const std::string expanded = services::expandTime(text, t);
  auto sendText = [&] {
    return retrySend(
        m, [&](const base::ContextPtr& ctx) { return services::sendGroupText(m, ctx, bot, group, expanded); },
        kTextTimeout, failedBeforeWrite);
  };

  Tried last;
  if (base::AsciiLower(str(settings, "mode")) == "voice") {
    auto resource = builtInHourlyVoiceResource(hour, {str(settings, "voice_base_url")});
    base::Error voice_error;
    // Starts true so that a refused clip address leads straight to the text chime, with the reason
    // kept in voice_error.
    bool fall_back = true;
    if (resource) {
      Tried voice = retrySend(
          m,
          [&](const base::ContextPtr& ctx) -> base::Status {
            auto sent = services::sendGroupVoice(m, ctx, bot, group, *resource);
            if (!sent) return base::Fail(sent.error());
            return base::Ok();
          },
          kVoiceTimeout,
          // A failed upload sent no message; a voice message that may have
          // gone out counts as sent, and no text follows it.
          [](const base::Error& e) { return failedBeforeWrite(e) || services::voiceUploadFailed(e); });
      last = voice;
      // Voice has three ends: sent, so no text; failed with nothing sent, so text follows; failed
      // but perhaps delivered, so no text, and last keeps that failure for the record.
      fall_back = !voice.last && voice.unsent;
      if (!voice.last) voice_error = voice.last.error();
    } else {
      voice_error = resource.error();
    }
    if (fall_back) {
      // The text result replaces the voice result. After three voice calls and one text call,
      // attempts is 1, and if the text fails too, the recorded error is the text's.
      last = sendText();
      // The downgrade is logged only when the text went out; otherwise the general failure warning
      // below covers the group.
      if (last.last) {
        m.logger().Warn("整点语音发送失败，已降级为文字报时",
                        {{"self_id", bot}, {"group_id", group}, {"error", voice_error}});
      }
    }
  } else {
    last = sendText();
  }
  r.attempts = last.calls;
  if (last.last) {
    r.succeeded = 1;
  } else {
    r.failed = 1;
    r.errors.push_back(last.last.error().message());
    m.logger().Warn("整点报时发送失败", {{"self_id", bot},
                                         {"group_id", group},
                                         {"attempts", last.calls},
                                         {"error", last.last.error()}});
  }
  return r;
}

}  // namespace

HourlyBotOutcome runHourlyBot(Manager& m, base::SystemTime t, std::string_view bot_view) {
  HourlyBotOutcome out;
  const std::string bot(bot_view);
  // The hour comes from t, not from the clock, so a job that starts late still chimes for the hour
  // it was queued for.
  const int hour = localHour(t);
  const std::string hour_text = hourlyHourText(t);
  // Unpadded, "7" rather than "07", to match the entries of hours and rest_hours.
  const std::string hour_word = std::to_string(hour);
  const base::ContextPtr runtime = m.runtimeContext();

  std::vector<sdk::Group> groups;
  Tried listed = retrySend(
      m,
      [&](const base::ContextPtr& ctx) -> base::Status {
        auto got = m.sdk().Groups(ctx, bot);
        if (!got) return base::Fail(got.error());
        groups = std::move(*got);
        return base::Ok();
      },
      kListTimeout, [](const base::Error&) { return true; });
  if (!listed.last) {
    ChimeResult r;
    r.failed = 1;
    r.attempts = listed.calls;
    r.errors.push_back("读取群列表失败：" + listed.last.error().message());
    // The row goes under the bot's own task id, as no group is known. listed stays false, which
    // lets runHourly offer the bot again.
    recordHourly(m, "hourly/" + bot, bot, {}, r, t);
    m.logger().Warn("整点报时读取群列表失败",
                    {{"self_id", bot}, {"attempts", listed.calls}, {"error", listed.last.error()}});
    return out;
  }
  out.listed = true;

  const auto& store = m.suiteStore();
  for (const sdk::Group& entry : groups) {
    // Checked before each group, so a run whose runtime context has ended stops between groups.
    if (runtime->Err()) break;
    const std::string& group = entry.GroupID;
    if (!m.config().GroupEnabled(group) || !services::suiteGroupEnabled(m, bot, group)) continue;
    const json settings = services::groupModuleSettingsFor(m, bot, group, kHourlyModule);
    if (!boolv(settings, "enabled")) continue;
    // A missing or empty hours list means every hour. rest_hours is tested afterwards and wins:
    // hours 8 and 9 with rest hour 9 chime at 8 only.
    if (auto it = settings.find("hours"); it != settings.end() && !stringsAny(*it).empty() &&
                                          !listedHour(settings, "hours", hour_word)) {
      continue;
    }
    if (listedHour(settings, "rest_hours", hour_word)) continue;
    const std::string status_key = "task-run/hourly/" + bot + "/" + group;
    // Keeps a group from a second chime when the bot's scan runs twice within the hour.
    if (store && settled(store->Settings(status_key), hour_text)) continue;
    const ChimeResult r = chimeGroup(m, t, bot, group, hour, settings);
    if (store) {
      json status = {{"attempted_hour", hour_text},
                     {"last_status", outcome(r)},
                     {"last_error", base::Join(r.errors, "；")}};
      // Set only after a success, so a failed group does not look done for this hour.
      if (r.succeeded > 0) status["date_hour"] = hour_text;
      if (auto w = store->UpdateRuntimeSettings(status_key, status); !w) {
        m.logger().Warn("记录整点报时状态失败", {{"self_id", bot}, {"group_id", group}, {"error", w.error()}});
      }
    }
    recordHourly(m, "hourly/" + bot + "/" + group, bot, {group}, r, t);
  }
  return out;
}

void runHourly(Manager& m, base::SystemTime t) {
  if (localMinute(t) > kLastChimeMinute) return;
  const auto& store = m.suiteStore();
  // Without the store nothing could remember a finished hour, and each scan in the first minutes
  // would chime again.
  if (!store) return;
  const std::string hour_text = hourlyHourText(t);
  for (const std::string& bot : m.onlineBots()) {
    const std::string key = "task-run/hourly-scan/" + bot;
    if (settled(store->Settings(key), hour_text)) continue;
    // The queued job holds only a weak pointer, so it does not keep the manager alive; once it
    // runs, mm holds the manager until the job ends.
    std::weak_ptr<Manager> weak = m.weak_from_this();
    (void)m.queueRuntimeTask("hourly-scan/" + bot + "/" + hour_text, "整点报时 " + bot, [weak, bot, key, hour_text, t] {
      auto mm = weak.lock();
      if (!mm) return;
      Manager& mgr = *mm;
      const auto& st = mgr.suiteStore();
      // "running" must be stored before the first chime, because that is what makes later scans
      // skip the bot. If it cannot be stored, the job gives up without sending.
      if (auto w = st->UpdateRuntimeSettings(key, {{"attempted_hour", hour_text},
                                                    {"last_status", "running"},
                                                    {"last_error", ""}});
          !w) {
        mgr.logger().Warn("记录整点报时开始状态失败", {{"self_id", bot}, {"error", w.error()}});
        return;
      }
      // A group whose chime failed waits for the next hour: once the list
      // was read the scan is done, and a late chime is no chime.
      const HourlyBotOutcome done = runHourlyBot(mgr, t, bot);
      // After a failed list read, "failed" replaces "running" and date_hour is not set, so a later
      // scan up to minute 5 may try again.
      json status = {{"attempted_hour", hour_text}};
      if (done.listed) {
        status["date_hour"] = hour_text;
        status["last_status"] = "success";
        status["last_error"] = "";
      } else {
        status["last_status"] = "failed";
        status["last_error"] = "读取群列表失败";
      }
      // If this write fails, the status stays "running", which still counts as settled for this
      // hour.
      if (auto w = st->UpdateRuntimeSettings(key, status); !w) {
        mgr.logger().Warn("记录整点报时状态失败", {{"self_id", bot}, {"error", w.error()}});
      }
    });
  }
}

}  // namespace plugin::chime
