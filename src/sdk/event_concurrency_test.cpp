// Events parsed on one thread and dropped on others, as the reading task and
// the shard workers do: the memory of a dropped event's text is handed to
// later parses, so every event must read back intact until its last copy
// goes. Built also under ThreadSanitizer.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/event.h"

namespace sdk {
namespace {

std::string payload(int i) {
  // Sizes from a few hundred bytes to several KiB.
  const std::string text(static_cast<size_t>(40 + (i * 977) % 6000), static_cast<char>('a' + i % 26));
  return R"({"post_type":"message","message_type":"group","self_id":1,"group_id":)" + std::to_string(i) +
         R"(,"message":[{"type":"text","data":{"text":")" + text + R"("}}]})";
}

TEST(EventConcurrencyTest, EventsDroppedOnOtherThreadsNeverShareText) {
  constexpr int kEvents = 3000;
  constexpr int kConsumers = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, Event>> queue;  // guarded by mu
  bool done = false;                        // guarded by mu
  std::mutex fail_mu;
  std::vector<int> corrupt;  // guarded by fail_mu

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        std::pair<int, Event> item;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          item = std::move(queue.front());
          queue.pop_front();
        }
        const std::string want = payload(item.first);
        const Event& ev = item.second;
        const std::string raw(ev.Raw.text());
        const size_t text_size = static_cast<size_t>(40 + (item.first * 977) % 6000);
        if (raw != want || ev.GroupID != std::to_string(item.first) || ev.Text().size() != text_size) {
          std::lock_guard lk(fail_mu);
          corrupt.push_back(item.first);
        }
      }
    });
  }
  // The producer keeps a few events alive for a while, so blocks are freed
  // on both sides.
  std::thread producer([&] {
    std::deque<Event> kept;
    for (int i = 0; i < kEvents; ++i) {
      auto ev = ParseEvent(payload(i));
      ASSERT_TRUE(ev.has_value());
      kept.push_back(*ev);
      if (kept.size() > 16) kept.pop_front();
      std::lock_guard lk(mu);
      queue.emplace_back(i, std::move(*ev));
      cv.notify_one();
    }
  });
  producer.join();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : consumers) t.join();
  EXPECT_TRUE(corrupt.empty()) << corrupt.size() << " events read back wrong, first " << corrupt.front();
}

}  // namespace
}  // namespace sdk
