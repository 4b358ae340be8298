// What the intake benchmarks share: the loopback load generator as a child
// process, and the CPU time of this process and of each of its threads.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace bench
