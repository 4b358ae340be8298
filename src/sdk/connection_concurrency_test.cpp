// A connection whose handlers throw: the exception is counted and logged as
// every guarded task's is, and only that connection's reading ends.
#include "sdk/connection.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/log.h"
#include "sdk/testing/fake_service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::WaitUntil;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::LogLevel::Info, [this](std::string_view l) {
      std::lock_guard lk(mu);
      all.emplace_back(l);
    });
  }
  std::string joined() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& l : all) out += l + "\n";
    return out;
  }
};

TEST(ConnectionTest, ThrowingHandlersAreCountedAndLogged) {
  struct Case {
    std::string name;
    bool message_throws;
    std::string task;
  };
  for (const Case& c : {Case{"message handler", true, "task=sdk-connection-read"},
                        Case{"end handler", false, "task=sdk-connection-end"}}) {
    FakeService svc(nullptr);
    Lines lines;
    DialOptions o;
    o.log = lines.logger();
    auto conn = Connection::Dial(base::Background(), svc.url(), o, nullptr);
    ASSERT_TRUE(conn) << conn.error().message();
    uint64_t before = base::GuardedPanicCount();
    std::atomic<int> ends{0};
    (*conn)->StartReading(
        [&](std::string_view) -> bool {
          if (c.message_throws) throw std::runtime_error("handler bug");
          return true;
        },
        [&](const base::Error&) {
          ++ends;
          if (!c.message_throws) throw std::runtime_error("handler bug");
        });
    // Once the service has read a message, its side of the upgrade is done
    // and what it sends goes out.
    ASSERT_TRUE((*conn)->Write("hi"));
    ASSERT_TRUE(WaitUntil([&] { return !svc.received().empty(); }));
    svc.lastPeer()->send("hello");
    if (!c.message_throws) svc.lastPeer()->drop();
    ASSERT_TRUE(WaitUntil([&] { return base::GuardedPanicCount() - before == 1; })) << c.name;
    (*conn)->Shutdown();
    EXPECT_EQ(base::GuardedPanicCount() - before, 1u) << c.name;
    // A message handler that threw stops the reading without the end handler.
    EXPECT_EQ(ends.load(), c.message_throws ? 0 : 1) << c.name;
    std::string log = lines.joined();
    EXPECT_NE(log.find("后台任务异常"), std::string::npos) << log;
    EXPECT_NE(log.find(c.task), std::string::npos) << log;
    EXPECT_NE(log.find("panic=\"handler bug\""), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace sdk
