// What the manager needs of the framework client, as one interface: the typed
// actions plus the connection switch, the endpoint controls and the dashboard
// metrics. The program hands the manager its sdk::Client through
// ClientFramework; tests hand it a scripted fake.
//
// Thread safety: implementations must allow every method from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/log.h"
#include "sdk/actions.h"

namespace sdk {
class Client;
}

namespace plugin {

// Deadline of a framework call whose caller gave none.
inline constexpr std::chrono::seconds kDefaultFrameworkCallTimeout{30};

class Framework : public sdk::TypedActions {
 public:
  // True while an authenticated connection is up.
  virtual bool Connected() const = 0;
  // Stores address and token and drops the current connection.
  virtual void SetEndpoint(std::string url, std::string token) = 0;
  // Clears the token (address kept) and drops the current connection.
  virtual void ClearEndpoint() = 0;
  // The client's dashboard sample; a new object the caller may change.
  virtual nlohmann::json OverviewMetrics() = 0;
  // Counts an event dropped after the client handed it over, with the
  // events its own queues refused.
  virtual void CountDroppedEvent() = 0;
};

// The process's client behind the interface. Every Call without a deadline
// gets one of 30 s, so no framework call of the manager waits unbounded.
// Deliveries without a recall handle are logged on log (may be null).
std::shared_ptr<Framework> ClientFramework(std::shared_ptr<sdk::Client> client, base::LoggerPtr log);

// ctx when it has a deadline; otherwise a child of ctx (Background when null)
// that ends after 30 s. The cancel function is empty in the first case.
std::pair<base::ContextPtr, base::CancelFunc> WithCallDeadline(const base::ContextPtr& ctx);

}  // namespace plugin
