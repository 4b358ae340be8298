// The plugin manager: the receiver of every framework event and the owner of
// the background work that outlives connections. This is its start-up surface:
// it keeps what it is given, marks the current framework service's status and
// takes the events of the connection.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace sdk {
class Client;
struct Event;
}  // namespace sdk
namespace suite {
class Store;
}
namespace secretstore {
class Store;
}

namespace plugin {

// One per process. Connected, HandleEvent and MarkServiceStatus are safe from
// any thread; AttachSuiteStore and the secrets field are set once at start-up
// before any connection runs; Close is called once, on the way out.
class Manager {
 public:
  // Copies the configuration; starts no task and touches no file.
  static base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<sdk::Client> client,
                                                           base::LoggerPtr logger, config::Config cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Attaches the data store. Called once, before the console is created.
  void AttachSuiteStore(std::shared_ptr<suite::Store> store);

  // The secret store, or null without the console.
  std::shared_ptr<secretstore::Store> secrets;

  // Called by the connection after authentication: marks the current
  // service "正常" and reads the bot list once (a failure is only logged).
  // Always succeeds.
  base::Status Connected(const base::ContextPtr& conn_ctx);
  // Handles one event (a copy) under the panic guard "群事件处理".
  void HandleEvent(sdk::Event event);
  // Writes status and detail into the current framework service record;
  // nothing without a data store or a current service. Failures are ignored.
  void MarkServiceStatus(std::string_view status, std::string_view detail);
  // Ends the manager's runtime context; later jobs are refused.
  void Close();

  const config::Config& Config() const { return cfg_; }
  const std::shared_ptr<sdk::Client>& Client() const { return client_; }
  std::shared_ptr<suite::Store> Store() const;
  // The runtime context (ends with Close).
  const base::ContextPtr& RuntimeContext() const { return runtime_ctx_; }

 private:
  Manager() = default;
  std::shared_ptr<sdk::Client> client_;
  base::LoggerPtr logger_;
  config::Config cfg_;
  base::ContextPtr runtime_ctx_;
  base::CancelFunc cancel_runtime_;
  mutable std::mutex mu_;               // guards store_
  std::shared_ptr<suite::Store> store_;
};

}  // namespace plugin
