// The framework client's running figures for the dashboard: bytes exchanged
// with the framework over the program's whole life, messages received and
// sent per local day, and the program's processor, memory and disk figures.
//
// The totals and the daily counts survive restarts in overview-metrics.json
// (next to the data file):
//   {"received_bytes": N, "sent_bytes": N, "activity": {"2026-01-31": {"Received": N, "Sent": N}}}
// indented with two blanks, dates ascending, no line break at the end.
//
// Counting never touches the disk: the byte totals are atomics and the daily
// counts a map under a short lock. A timer queue of the object's own (on the
// injected clock) replaces the file atomically (temporary file, .bak, rename)
// every persist interval (10 s) when something changed; Close (or the
// destructor) writes what is still pending. A failed write is retried at the
// next interval; the first failure is logged, then at most one a minute.
//
// Thread-safe: every method may be called from any thread. mu_ guards the
// sample and activity fields; persist_mu_ serialises file writes and is never
// taken while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "sdk/host_status.h"

namespace sdk {

inline constexpr char kOverviewMetricsFileName[] = "overview-metrics.json";
inline constexpr std::chrono::minutes kFailureLogInterval{1};

struct ClientMetricsOptions {
  // Wall clock for dates, rates and uptime; the real clock when null.
  std::shared_ptr<const base::Clock> clock;
  // Process and disk figures; the real probe when null.
  std::shared_ptr<const HostProbe> probe;
  // Shortest time between two writes of the file.
  std::chrono::nanoseconds persist_interval = std::chrono::seconds(10);
  // Logs the recovery of a damaged file and failed writes; nothing is logged
  // when null.
  base::LoggerPtr log;
};

class ClientMetrics;
std::unique_ptr<ClientMetrics> newClientMetrics(std::string path, ClientMetricsOptions options = {});

class ClientMetrics {
 public:
  // newClientMetrics(path, options):
  // Loads the totals from path when it can be read (a damaged file falls back
  // to its .bak, else the totals start at 0). An empty path reads and writes
  // nothing. Starts the writer thread when there is a path.
  friend std::unique_ptr<ClientMetrics> newClientMetrics(std::string path, ClientMetricsOptions options);
  ~ClientMetrics();  // Close()
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // One message for today: received (an incoming group or friend message) or
  // sent (a send the framework answered as successful).
  void recordActivity(bool received);
  // Lock-free; called with the length of every non-empty frame.
  void recordReceivedBytes(uint64_t n) { received_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void recordSentBytes(uint64_t n) { sent_bytes_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t receivedBytes() const { return received_bytes_.load(std::memory_order_relaxed); }
  uint64_t sentBytes() const { return sent_bytes_.load(std::memory_order_relaxed); }

  // One dashboard sample: {"activity", "stability", "traffic", "runtime"}.
  // Rates and processor load cover the time since the previous call (since
  // creation for the first); "load_percent" averages the last 10 calls.
  // stability is placed under "stability" as given.
  nlohmann::json OverviewMetrics(nlohmann::json stability);

  // Writes pending changes now, on the calling thread.
  void Flush();
  // Stops the writer thread and writes pending changes. Idempotent.
  void Close();

 private:
  struct Daily {
    uint64_t received = 0;
    uint64_t sent = 0;
  };
  ClientMetrics(std::string path, ClientMetricsOptions options);
  void load();
  bool dirty() const;
  void persist();
  void writeFailed(const base::Error& err);
  void scheduleWrite(base::TimerQueue* q);
  Daily& today(base::SystemTime now);

  const std::string path_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<const HostProbe> probe_;
  const std::chrono::nanoseconds persist_interval_;
  const base::LoggerPtr log_;
  const base::SystemTime started_at_;

  std::atomic<uint64_t> received_bytes_{0};
  std::atomic<uint64_t> sent_bytes_{0};

  mutable std::mutex mu_;  // guards the fields down to cpu_history_
  std::map<std::string, Daily> activity_;  // local date -> counts; never shrinks
  uint64_t activity_version_ = 0;           // raised by every counted message
  // The current local day's entry, valid for [day_from_, day_until_): saves
  // formatting the date and a map look-up per message.
  Daily* day_ = nullptr;
  base::SystemTime day_from_;
  base::SystemTime day_until_;
  base::SystemTime last_sample_at_;
  uint64_t last_received_ = 0;
  uint64_t last_sent_ = 0;
  double last_cpu_total_ = 0;
  double last_cpu_idle_ = 0;
  std::vector<double> cpu_history_;  // newest last, at most 10
  // What the file holds now (guarded by mu_).
  uint64_t written_version_ = 0;
  uint64_t written_received_ = 0;
  uint64_t written_sent_ = 0;

  std::mutex persist_mu_;  // one file write at a time; guards the two below
  bool failure_logged_ = false;
  base::SystemTime last_failure_log_;

  std::mutex timers_mu_;  // guards timers_
  std::unique_ptr<base::TimerQueue> timers_;  // the periodic writes; null without a path or once closed
};

// 0 for NaN, infinities and negatives; 100 above 100.
double clampPercent(double v);
// "负载较高" from 80, "负载正常" from 55, else "运行流畅".
const char* loadState(double average_load);

}  // namespace sdk
