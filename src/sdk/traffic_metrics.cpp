/*
 * Counts bytes and messages, turns them into rates and load figures on request, and saves the
 * totals as JSON. newClientMetrics loads the file first and only then starts the timer queue,
 * whose entry calls persist and re-arms itself. Byte counters are atomics, while daily counts and
 * sample baselines sit under mu_; persist takes a snapshot under that lock and writes it with only
 * persist_mu_ held. Each OverviewMetrics call measures against the baseline left by the one before
 * and then replaces it. Close stops the queue before the last write.
 */
#include "sdk/traffic_metrics.h"

#include <cmath>
#include <ctime>
#include <numeric>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/guarded.h"
#include "base/json.h"

namespace sdk {
namespace {

using json = nlohmann::json;

constexpr size_t kCPUHistory = 10;

double seconds(base::Nanos d) { return std::chrono::duration<double>(d).count(); }

// A stored counter: absent or null is 0, any non-negative integer is taken.
bool readCount(const json& obj, const char* key, uint64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  // A negative number, a fraction such as 1.5 or a string such as "5" ends here and makes the
  // whole file count as damaged.
  return false;
}

// Filled in full before any member is touched, so a file that turns out bad halfway leaves no
// partial totals; each pair is received, sent.
struct Persisted {
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> activity;
};

std::optional<Persisted> decodePersisted(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Persisted p;
  if (!readCount(*doc, "received_bytes", &p.received_bytes)) return std::nullopt;
  if (!readCount(*doc, "sent_bytes", &p.sent_bytes)) return std::nullopt;
  auto act = doc->find("activity");
  if (act != doc->end() && !act->is_null()) {
    if (!act->is_object()) return std::nullopt;
    for (const auto& [date, day] : act->items()) {
      if (day.is_null()) {
        p.activity[date] = {0, 0};
        continue;
      }
      if (!day.is_object()) return std::nullopt;
      uint64_t r = 0, s = 0;
      if (!readCount(day, "Received", &r) || !readCount(day, "Sent", &s)) return std::nullopt;
      p.activity[date] = {r, s};
    }
  }
  return p;
}

}  // namespace

double clampPercent(double v) {
  // NaN needs its own test, as both comparisons are false for it. Infinity gives 0, not 100.
  if (std::isnan(v) || std::isinf(v) || v < 0) return 0;
  if (v > 100) return 100;
  return v;
}

const char* loadState(double average_load) {
  if (average_load >= 80) return "负载较高";
  if (average_load >= 55) return "负载正常";
  return "运行流畅";
}

std::unique_ptr<ClientMetrics> newClientMetrics(std::string path, ClientMetricsOptions options) {
  std::unique_ptr<ClientMetrics> m(new ClientMetrics(std::move(path), std::move(options)));
  // Loading comes before the queue exists, so no periodic write can replace the stored totals with
  // zeros.
  m->load();
  if (!m->path_.empty()) {
    m->timers_ = std::make_unique<base::TimerQueue>(m->clock_, m->log_.get());
    m->scheduleWrite(m->timers_.get());
  }
  return m;
}

ClientMetrics::ClientMetrics(std::string path, ClientMetricsOptions options)
    : path_(std::move(path)),
      clock_(options.clock ? std::move(options.clock) : base::DefaultClock()),
      probe_(options.probe ? std::move(options.probe) : RealHostProbe()),
      persist_interval_(options.persist_interval),
      log_(std::move(options.log)),
      started_at_(clock_->Now()) {
  ProcessFigures p = probe_->Process();
  last_sample_at_ = started_at_;
  last_cpu_total_ = p.cpu_total;
  last_cpu_idle_ = p.cpu_idle;
}

ClientMetrics::~ClientMetrics() { Close(); }

void ClientMetrics::load() {
  if (path_.empty()) return;
  auto recovered = base::ReadWithRecovery(
      path_,
      [](std::string_view text) -> base::Status {
        if (!decodePersisted(text)) return base::Fail("overview-metrics.json 无法解析", base::ErrorKind::Corrupt);
        return base::Ok();
      },
      log_.get());
  if (!recovered || recovered->source == base::RecoverySource::Missing) return;
  auto p = decodePersisted(recovered->text);
  if (!p) return;
  std::lock_guard lk(mu_);
  received_bytes_.store(p->received_bytes);
  sent_bytes_.store(p->sent_bytes);
  for (const auto& [date, counts] : p->activity) activity_[date] = Daily{counts.first, counts.second};
  // Starting both baselines at the loaded totals keeps old bytes out of the first rate and an
  // unchanged file from being rewritten. With 5 stored and 100 received in 2 s the rate is 50, not
  // 52.5.
  last_received_ = written_received_ = p->received_bytes;
  last_sent_ = written_sent_ = p->sent_bytes;
}

// The caller holds mu_. day_ may point into activity_ because map nodes do not move and no entry
// is erased.
ClientMetrics::Daily& ClientMetrics::today(base::SystemTime now) {
  if (day_ != nullptr && now >= day_from_ && now < day_until_) return *day_;
  day_ = &activity_[base::FormatLocalDate(now)];
  // Local midnights around now; a clock that jumps either way recomputes.
  struct tm tm = base::LocalTime(now);
  day_from_ = day_until_ = now;  // no caching unless the bounds make sense
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 has mktime work out daylight saving itself. The next midnight comes from a second call
  // rather than from adding 24 hours, since a local day can last 23 or 25.
  tm.tm_isdst = -1;
  time_t from = mktime(&tm);
  // mktime normalises an overflowing day: January 32 becomes February 1.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t until = mktime(&tm);
  if (from == -1 || until == -1) return *day_;
  auto f = std::chrono::system_clock::from_time_t(from);
  auto u = std::chrono::system_clock::from_time_t(until);
  if (f <= now && now < u) {
    day_from_ = f;
    day_until_ = u;
  }
  return *day_;
}

void ClientMetrics::recordActivity(bool received) {
  base::SystemTime now = clock_->Now();
  std::lock_guard lk(mu_);
  Daily& d = today(now);
  if (received) {
    ++d.received;
  } else {
    ++d.sent;
  }
  ++activity_version_;
}

bool ClientMetrics::dirty() const {
  std::lock_guard lk(mu_);
  return activity_version_ != written_version_ || receivedBytes() != written_received_ ||
         sentBytes() != written_sent_;
}

void ClientMetrics::persist() {
  if (path_.empty()) return;
  // Held through the whole write, so an older snapshot cannot replace a newer one on disk.
  std::lock_guard write_lock(persist_mu_);
  uint64_t version = 0;
  uint64_t received = 0, sent = 0;
  base::JsonWriter w(2);
  {
    std::lock_guard lk(mu_);
    version = activity_version_;
    received = receivedBytes();
    sent = sentBytes();
    if (version == written_version_ && received == written_received_ && sent == written_sent_) return;
    w.BeginObject().Key("received_bytes").Uint(received).Key("sent_bytes").Uint(sent).Key("activity");
    w.BeginObject();
    for (const auto& [date, d] : activity_) {
      w.Key(date).BeginObject().Key("Received").Uint(d.received).Key("Sent").Uint(d.sent).EndObject();
    }
    w.EndObject().EndObject();
  }
  auto text = w.Finish();
  if (!text) return writeFailed(text.error());
  base::AtomicReplaceOptions opts;
  opts.temp_prefix = ".overview-metrics-";
  if (auto st = base::ReplaceFileAtomic(path_, *text, opts); !st) return writeFailed(st.error());
  std::lock_guard lk(mu_);
  // The snapshot's numbers, not the current ones: if version 7 was written and a message raised it
  // to 8 meanwhile, the difference makes the next run write again. On failure these lines are
  // skipped, which is what brings the retry.
  written_version_ = version;
  written_received_ = received;
  written_sent_ = sent;
}

void ClientMetrics::Flush() { persist(); }

// Called with persist_mu_ held. The write is retried at the next interval;
// a disk that stays full or read-only must not flood the log.
void ClientMetrics::writeFailed(const base::Error& err) {
  const base::SystemTime now = clock_->Now();
  if (failure_logged_ && now - last_failure_log_ < kFailureLogInterval) return;
  failure_logged_ = true;
  last_failure_log_ = now;
  if (log_) log_->Warn("写入概览统计失败", {base::LogAttr("error", err)});
}

// The queue outlives every entry it runs, so the entry holds it directly.
void ClientMetrics::scheduleWrite(base::TimerQueue* q) {
  // Re-armed only after persist returns, so a slow write delays the next one instead of
  // overlapping it. q is passed along because Close empties timers_ while an entry may still be
  // running.
  q->After(persist_interval_, [this, q] {
    base::RunGuarded("overview-metrics", [this] { persist(); }, log_.get());
    scheduleWrite(q);
  });
}

void ClientMetrics::Close() {
  // Stops the periodic writes (waiting for one in progress), then writes
  // what is still pending.
  std::unique_ptr<base::TimerQueue> timers;
  {
    std::lock_guard lk(timers_mu_);
    timers = std::move(timers_);
  }
  timers.reset();
  persist();
}

json ClientMetrics::OverviewMetrics(json stability) {
  base::SystemTime now = clock_->Now();
  uint64_t received = receivedBytes();
  uint64_t sent = sentBytes();
  ProcessFigures proc = probe_->Process();

  double download_rate = 0, upload_rate = 0, cpu = 0, average = 0;
  json activity = json::array();
  {
    std::lock_guard lk(mu_);
    double elapsed = seconds(now - last_sample_at_);
    if (elapsed > 0) {
      // Totals were read before the lock, so a concurrent call may have stored larger ones; the
      // comparison keeps the unsigned subtraction from wrapping to a huge rate.
      if (received >= last_received_) download_rate = static_cast<double>(received - last_received_) / elapsed;
      if (sent >= last_sent_) upload_rate = static_cast<double>(sent - last_sent_) / elapsed;
    }
    double d = proc.cpu_total - last_cpu_total_;
    // Busy share of the capacity gained: with 10 s more in total and 7 s more idle, 100 * (10 - 7)
    // / 10 is 30.
    if (d > 0) cpu = clampPercent(100 * (d - (proc.cpu_idle - last_cpu_idle_)) / d);
    // Pushed even when it is 0 for lack of elapsed capacity, so the history is never empty and the
    // division below is defined.
    cpu_history_.push_back(cpu);
    if (cpu_history_.size() > kCPUHistory) {
      cpu_history_.erase(cpu_history_.begin(), cpu_history_.end() - kCPUHistory);
    }
    average = std::accumulate(cpu_history_.begin(), cpu_history_.end(), 0.0) /
              static_cast<double>(cpu_history_.size());
    for (const auto& [date, day] : activity_) {
      activity.push_back(json{{"date", date}, {"received", day.received}, {"sent", day.sent}});
    }
    // The baseline is shared by all callers: two dashboards polling in turn each see only the time
    // since the other's call.
    last_sample_at_ = now;
    last_received_ = received;
    last_sent_ = sent;
    last_cpu_total_ = proc.cpu_total;
    last_cpu_idle_ = proc.cpu_idle;
  }

  double memory_percent = 0;
  if (proc.memory_obtained > 0) {
    memory_percent = clampPercent(100 * static_cast<double>(proc.memory_live) /
                                  static_cast<double>(proc.memory_obtained));
  }
  // Asked outside mu_, so a slow disk query does not hold up recordActivity.
  SpaceFigures disk = probe_->Disk(probe_->ExecutableDir());
  double disk_percent = 0;
  if (disk.total > 0) {
    disk_percent = clampPercent(100 * static_cast<double>(disk.used) / static_cast<double>(disk.total));
  }
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count();

  json out = json::object();
  out["activity"] = std::move(activity);
  out["stability"] = std::move(stability);
  out["traffic"] = json{{"upload_rate", upload_rate},
                        {"download_rate", download_rate},
                        {"upload_total", sent},
                        {"download_total", received}};
  // load_state follows the average, so one busy sample among idle ones does not change it: nine at
  // 10 and one at 100 average 19, still "运行流畅".
  out["runtime"] = json{{"load_percent", average},
                        {"load_state", loadState(average)},
                        {"cpu_percent", cpu},
                        {"cpu_cores", proc.logical_cpus},
                        {"memory_percent", memory_percent},
                        {"memory_used", proc.memory_live},
                        {"memory_total", proc.memory_obtained},
                        {"disk_percent", disk_percent},
                        {"disk_used", disk.used},
                        {"disk_total", disk.total},
                        {"live_tasks", std::max<int64_t>(1, proc.live_tasks)},
                        {"uptime_seconds", static_cast<uint64_t>(up > 0 ? up : 0)}};
  return out;
}

}  // namespace sdk
