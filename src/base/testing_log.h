// A log collector for the unit tests: hand its logger to the code under test,
// then look at the lines it wrote. Header-only, for test code only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::testing {

// Every method is safe to call from several threads. The loggers it hands out
// share its lines, so a logger may outlive the capture.
class LogCapture {
 public:
  // A logger that keeps every line from min_level up (each ends in "\n").
  LoggerPtr logger(LogLevel min_level = LogLevel::Debug) const {
    return std::make_shared<Logger>(min_level, [state = state_](std::string_view line) {
      std::lock_guard lk(state->mu);
      state->lines.emplace_back(line);
    });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(state_->mu);
    return state_->lines;
  }
  size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->lines.size();
  }
  // The lines that contain needle, in the order written.
  std::vector<std::string> linesWith(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  size_t count(std::string_view needle) const { return linesWith(needle).size(); }
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // The first line that contains needle; empty when none does.
  std::string find(std::string_view needle) const {
    auto with = linesWith(needle);
    return with.empty() ? std::string() : with.front();
  }
  // All lines as written, one after the other.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  struct State {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base::testing
