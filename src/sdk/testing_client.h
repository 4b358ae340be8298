// Pieces the client tests share: a client aimed at a FakeService, an event
// collector, and RunConnection on a thread of its own.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/testing_log.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "sdk/testing_service.h"

namespace sdk::testing {

// Answers "auth" with auth_ok and every action with an ok result whose data
// echoes the action's name.
void StandardHandler(FakeService::Peer& p, const std::string& msg);

// An event frame of a group message with message id n.
std::string EventFrame(const std::string& group, int n, const std::string& post_type = "message");

// Protocol timings for tests that run on real time: a short heartbeat, and
// time-outs long enough for a slow machine; those that test a timing use a
// FakeClock or set their own.
ClientOptions FastOptions();

// A client of svc with a fixed token, name, version and author.
std::shared_ptr<Client> NewTestClient(const FakeService& svc, base::LoggerPtr log = nullptr,
                                      ClientOptions o = FastOptions());

// A context that ends after d (its cancel function dropped).
base::ContextPtr Timeout(std::chrono::nanoseconds d);

using base::testing::LogCapture;

struct Events {
  std::mutex mu;  // guards got
  std::vector<Event> got;
  void add(Event e);
  size_t size();
  std::vector<std::string> messageIDs();
};

// Runs RunConnection on a thread of its own; cancels and waits when destroyed.
class Runner {
 public:
  explicit Runner(Client& c, Events* events = nullptr, ConnectedCallback on_connected = nullptr);
  ~Runner();
  void cancel() { cancel_(); }
  bool done(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return result_.wait_for(within) == std::future_status::ready;
  }
  base::Error result() { return result_.get(); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> result_;
};

}  // namespace sdk::testing
