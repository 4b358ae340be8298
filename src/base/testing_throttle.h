// The fixture of the keyed log throttle's tests: a throttle on a fake clock
// with its timer queue, writing to a capture. For test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_throttle.h"
#include "base/testing_log.h"
#include "base/time.h"
#include "base/timer_queue.h"

namespace base::testing {

// A throttle on a fake clock with its timer queue, writing to a capture;
// each line is read back as its key and count.
class KeyedThrottleTest : public ::testing::Test {
 protected:
  struct Written {
    std::string key;
    uint64_t count = 0;
  };

  void record(const std::string& key) {
    throttle_->Record(key, [&] { return KeyedLogThrottle::Attrs{{"group_id", key}}; });
  }
  // The lines written so far, in order.
  std::vector<Written> written() const {
    std::vector<Written> out;
    for (const std::string& line : logs_.linesWith("msg=事件丢弃")) {
      Written w;
      const size_t k = line.find("group_id=");
      const size_t n = line.find("dropped=");
      EXPECT_NE(k, std::string::npos) << line;
      EXPECT_NE(n, std::string::npos) << line;
      if (k == std::string::npos || n == std::string::npos) continue;
      w.key = line.substr(k + 9, line.find(' ', k) - (k + 9));
      w.count = std::stoull(line.substr(n + 8));
      out.push_back(std::move(w));
    }
    return out;
  }
  // The counts written for key, in order.
  std::vector<uint64_t> counts(const std::string& key) const {
    std::vector<uint64_t> out;
    for (const Written& w : written()) {
      if (w.key == key) out.push_back(w.count);
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FromUnixSeconds(1'800'000'000));
  TimerQueue timers_{clock_};
  LogCapture logs_;
  LoggerPtr log_ = logs_.logger();
  std::unique_ptr<KeyedLogThrottle> throttle_ =
      std::make_unique<KeyedLogThrottle>(log_.get(), &timers_, clock_, KeyedLogThrottle::Line{"事件丢弃", "dropped"});
};

}  // namespace base::testing
