// An in-process fake of the framework's SDK service for the C++ tests: a
// WebSocket server on 127.0.0.1 (port 0) run on a thread of its own, scripted
// by a handler that sees every text message a client sends. Beast stays in
// testing_service.cpp, so a test including this header compiles fast.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sdk::testing {

class FakeService {
 public:
  // WebSocket: accepts the upgrade. Reject403: answers the upgrade request
  // with 403. Mute: accepts TCP and never answers.
  enum class Mode { WebSocket, Reject403, Mute };

  // One accepted WebSocket connection. Every method may be called from any
  // thread, the handler's included.
  class Peer {
   public:
    virtual ~Peer() = default;
    // Queues one message (binary when asked) behind earlier ones.
    virtual void send(std::string text, bool binary = false) = 0;
    // Closes the socket without a close frame.
    virtual void drop() = 0;
  };

  // Runs on the service's thread for each message received, after it was
  // recorded.
  using Handler = std::function<void(Peer&, const std::string&)>;

  explicit FakeService(Handler handler, Mode mode = Mode::WebSocket);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // ws://127.0.0.1:<port>/ws

  // Every text message received so far, in arrival order.
  std::vector<std::string> received();
  // Those whose "type" is type, parsed.
  std::vector<nlohmann::json> receivedOfType(const std::string& type);
  // The connection accepted last (null before the first).
  std::shared_ptr<Peer> lastPeer();
  // TCP connections accepted, upgraded or not.
  int connections();
  // The code and reason of the last close frame a client sent.
  std::optional<std::pair<int, std::string>> closeReceived();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers "auth" with "auth_ok", "ping" with "pong" and every "action" with
// ok true and the data scripted for its name (null when none).
FakeService::Handler AnswerActions(std::map<std::string, nlohmann::json> answers = {});

// Polls pred until it holds or timeout passes; its last value. For waiting on
// what another thread does, never for timing.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace sdk::testing
