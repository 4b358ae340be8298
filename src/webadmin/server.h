// The web console's HTTP server. For now it only listens on the configured
// address and answers every request with 503 and a short notice that the
// console is not available yet; the start-up wiring (token check, failure
// handler, graceful shutdown) is the real one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace suite {
class Store;
}
namespace secretstore {
class Store;
}
namespace plugin {
class Manager;
}

namespace webadmin {

// What the console needs of the updater (its update pages talk through it).
class UpdateController {
 public:
  virtual ~UpdateController() = default;
};

// Called on the serving task when serving ends with an error other than the
// shutdown. Must be safe to call from that task.
using FailureHandler = std::function<void(const base::Error&)>;

// Start, Shutdown and the accessors are called from one thread (the
// start-up's); set updater and failureHandler before Start. Serving runs on a
// thread of its own.
class Server {
 public:
  // Builds the console without listening. Fails with "WebUI 管理令牌至少需要
  // 24 个字符" when the console is enabled and the trimmed token is shorter.
  // store, secrets and status may be null (tests).
  static base::Result<std::shared_ptr<Server>> New(std::shared_ptr<suite::Store> store,
                                                   std::shared_ptr<secretstore::Store> secrets,
                                                   std::shared_ptr<plugin::Manager> status, base::LoggerPtr logger,
                                                   std::string admin_token, config::Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<UpdateController> updater;
  FailureHandler failureHandler;

  // Listens on WebAddress() of the configuration and serves on a thread of its
  // own. Error: "监听群管 Web 控制台 <address>: <cause>". Call once.
  base::Status Start();
  // Stops accepting, lets the request in progress finish and waits for the
  // serving thread up to timeout ("context deadline exceeded" when it is
  // still busy then; it goes on in the background until it ends).
  base::Status Shutdown(std::chrono::nanoseconds timeout);
  // True when no serving thread is alive (never started, or ended).
  bool Stopped() const;
  // The port bound by Start (useful when the configuration asks for port 0).
  int BoundPort() const;

  struct State;  // shared with the serving thread

 private:
  Server() = default;
  std::shared_ptr<suite::Store> store_;
  std::shared_ptr<secretstore::Store> secrets_;
  std::shared_ptr<plugin::Manager> status_;
  base::LoggerPtr logger_;
  std::string admin_token_;  // never logged
  config::Config cfg_;
  std::shared_ptr<State> state_;
};

}  // namespace webadmin
