// What the intake benchmarks share: the loopback load generator as a child
// process, the CPU time of this process and of each of its threads, and the
// timed rounds of the raw read loop and of the client.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "sdk/client.h"
#include "sdk/connection.h"

namespace bench {

struct Generator {
  pid_t pid = -1;
  int to_child = -1;
  int port = 0;

  bool start(const std::string& path, std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    char buf[32] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    port = n > 0 ? std::atoi(buf) : 0;
    return port > 0;
  }
  // Starts bench_load_generator from beside this program (argv0), saying so
  // on stderr when it cannot.
  bool startBeside(const char* argv0, std::vector<std::string> args = {}) {
    const auto path = (std::filesystem::path(argv0).parent_path() / "bench_load_generator").string();
    if (start(path, std::move(args))) return true;
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return false;
  }
  ~Generator() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(port) + target;
  }
};

// Counts handled events and tells the harness when the last of n arrived.
// The harness waits on it with few wake-ups of its own: each would count as
// the client's CPU.
class Tally {
 public:
  explicit Tally(uint64_t n) : n_(n) {}
  void add() {
    if (handled_.fetch_add(1, std::memory_order_relaxed) + 1 != n_) return;
    std::lock_guard lk(mu_);
    all_ = true;
    cv_.notify_all();
  }
  uint64_t handled() const { return handled_.load(std::memory_order_relaxed); }
  // True as soon as all n were handled; false after the wait.
  bool waitAll(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [this] { return all_; });
  }

 private:
  const uint64_t n_;
  std::atomic<uint64_t> handled_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool all_ = false;
};

inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per thread of this process, by thread id.
inline std::map<long, double> threadCPU() {
  std::map<long, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[std::atol(entry.path().filename().c_str())] = (utime + stime) / tick;
  }
  return out;
}

// CPU seconds each thread spent between two threadCPU snapshots, largest first.
inline std::vector<double> threadDeltas(const std::map<long, double>& before, const std::map<long, double>& after) {
  std::vector<double> all;
  for (const auto& [tid, secs] : after) {
    auto it = before.find(tid);
    all.push_back(secs - (it == before.end() ? 0.0 : it->second));
  }
  std::sort(all.rbegin(), all.rend());
  return all;
}

inline long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Rate {
  double per_second = 0;
  double cpu_us_per_event = 0;
  double busiest_us_per_event = 0;
  uint64_t handled = 0;
  uint64_t dropped = 0;
  bool ended_early = false;         // the connection ended first; the figures are zero
  std::vector<double> thread_secs;  // CPU seconds of each thread in the round, largest first
};

// A fresh client for a round of n events from gen.
inline std::shared_ptr<sdk::Client> intakeClient(const Generator& gen, uint64_t n) {
  sdk::ClientConfig cfg;
  cfg.URL = gen.url("/events?n=" + std::to_string(n));
  cfg.Token = "bench";
  return sdk::Client::NewClient(base::DiscardLogger(), cfg);
}

// Runs the round of n events on client (from intakeClient): every event goes
// to handle, when set, and is then counted.
inline Rate clientRound(sdk::Client& client, uint64_t n, const std::function<void(sdk::Event)>& handle = nullptr) {
  using Clock = std::chrono::steady_clock;
  Tally tally(n);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto threads0 = threadCPU();
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return client.RunConnection(ctx, nullptr, [&](sdk::Event ev) {
      if (handle) handle(std::move(ev));
      tally.add();
    });
  });
  Rate r;
  // Every event handled, or the rest dropped (then the end is known to 10 ms).
  while (!tally.waitAll(std::chrono::milliseconds(10))) {
    if (tally.handled() + client.Counters().events_dropped >= n) break;
    if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::fprintf(stderr, "connection ended early: %s\n", run.get().message().c_str());
      r.ended_early = true;
      return r;
    }
  }
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds();
  r.thread_secs = threadDeltas(threads0, threadCPU());  // before the threads end
  cancel();
  run.wait();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  const double busiest = r.thread_secs.empty() ? 0.0 : std::max(0.0, r.thread_secs.front());
  r.busiest_us_per_event = busiest * 1e6 / static_cast<double>(n);
  r.handled = tally.handled();
  r.dropped = client.Counters().events_dropped;
  r.per_second = static_cast<double>(n) / secs;
  r.cpu_us_per_event = (cpu1 - cpu0) * 1e6 / static_cast<double>(n);
  return r;
}

// The same n events through the WebSocket read loop alone (no decoding).
inline Rate rawRound(const Generator& gen, uint64_t n) {
  using Clock = std::chrono::steady_clock;
  Rate r;
  std::atomic<uint64_t> count{0};
  std::promise<void> done;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  int status = 0;
  auto conn = sdk::Connection::Dial(base::Background(), gen.url("/events?n=" + std::to_string(n)), {}, &status);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    return r;
  }
  (*conn)->StartReading(
      [&](std::string_view) {
        if (count.fetch_add(1, std::memory_order_relaxed) + 1 == n + 1) done.set_value();  // + auth_ok
        return true;
      },
      [](const base::Error&) {});
  (void)(*conn)->Write(R"({"type":"auth"})");
  done.get_future().wait();
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds();
  (*conn)->Shutdown();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  r.handled = n;
  r.per_second = static_cast<double>(n) / secs;
  r.cpu_us_per_event = (cpu1 - cpu0) * 1e6 / static_cast<double>(n);
  return r;
}

template <class T, class F>
double median(std::vector<T> v, F f) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return f(a) < f(b); });
  return f(v[v.size() / 2]);
}

}  // namespace bench
