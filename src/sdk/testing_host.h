// A scripted host for the unit tests: the figures the test set (zeros until
// then), interface samples taken in turn, and a steady clock that moves only
// when the code under test sleeps. Header-only, for *_test.cpp files.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/host_status.h"

namespace sdk::testing {

// Safe to call from several threads; a test sets its fields before the code
// under test runs.
class FakeHostProbe : public HostProbe {
 public:
  // process, with the next CPU reading (the last one repeats) when SetCPU gave any.
  ProcessFigures Process() const override {
    std::lock_guard lk(mu_);
    ProcessFigures f = process;
    if (!cpu_.empty()) {
      size_t i = std::min(next_, cpu_.size() - 1);
      f.cpu_total = cpu_[i].first;
      f.cpu_idle = cpu_[i].second;
      ++next_;
    }
    return f;
  }
  SpaceFigures PhysicalMemory() const override {
    std::lock_guard lk(mu_);
    return memory;
  }
  SpaceFigures Disk(const std::string& dir) const override {
    std::lock_guard lk(mu_);
    disk_dir = dir;
    return disk;
  }
  // The next sample; none left reads as no interface.
  InterfaceTotals Interfaces() const override {
    std::lock_guard lk(mu_);
    if (samples.empty()) return {};
    InterfaceTotals s = samples.front();
    samples.pop_front();
    return s;
  }
  std::string ExecutableDir() const override { return "/opt/bot"; }
  base::SteadyTime SteadyNow() const override {
    std::lock_guard lk(mu_);
    return now;
  }
  void Sleep(std::chrono::nanoseconds d) const override {
    std::lock_guard lk(mu_);
    slept += d;
    now += d;
  }

  // (cpu_total, cpu_idle) for the Process() calls in turn.
  void SetCPU(std::vector<std::pair<double, double>> readings) {
    std::lock_guard lk(mu_);
    cpu_ = std::move(readings);
    next_ = 0;
  }

  // What the probe answers.
  ProcessFigures process;
  SpaceFigures memory;
  SpaceFigures disk;
  mutable std::deque<InterfaceTotals> samples;
  mutable base::SteadyTime now{};
  // What it was asked.
  mutable std::chrono::nanoseconds slept{0};
  mutable std::string disk_dir;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<double, double>> cpu_;
  mutable size_t next_ = 0;
};

}  // namespace sdk::testing
