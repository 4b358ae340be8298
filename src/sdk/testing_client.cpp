#include "sdk/testing_client.h"

#include <tuple>

#include <nlohmann/json.hpp>

namespace sdk::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

void StandardHandler(FakeService::Peer& p, const std::string& msg) {
  auto j = json::parse(msg, nullptr, false);
  if (!j.is_object()) return;
  std::string type = j.value("type", "");
  if (type == "auth") p.send(R"({"type":"auth_ok"})");
  if (type == "action") {
    json r = {{"type", "action_result"}, {"id", j["id"]}, {"ok", true}, {"data", {{"action", j["action"]}}}};
    p.send(r.dump());
  }
}

std::string EventFrame(const std::string& group, int n, const std::string& post_type) {
  json payload = {{"post_type", post_type}, {"message_type", "group"}, {"self_id", 10001},
                  {"group_id", std::stoull(group)}, {"message_id", std::to_string(n)},
                  {"message", "m" + std::to_string(n)}};
  return json{{"type", "event"}, {"data", payload}}.dump();
}

ClientOptions FastOptions() {
  ClientOptions o;
  o.ping_interval = 1s;
  // Limits a test does not look at stay generous: under a sanitizer on a
  // busy machine a dial, an auth round trip or a 4 MiB frame can take
  // seconds, and a limit reached there ends the connection with an error the
  // test never expected. The tests of these limits set their own.
  o.silence_limit = 120s;
  o.handshake_timeout = 30s;
  o.auth_timeout = 30s;
  o.write_timeout = 30s;
  o.close_timeout = 500ms;
  o.default_call_timeout = 5s;
  return o;
}

std::shared_ptr<Client> NewTestClient(const FakeService& svc, base::LoggerPtr log, ClientOptions o) {
  ClientConfig cfg;
  cfg.URL = svc.url();
  cfg.Token = "secret-token";
  cfg.Name = "Quorlin群管";
  cfg.Version = "1.01";
  cfg.Author = "Hobrenvale";
  return Client::NewClient(log ? log : base::DiscardLogger(), cfg, std::move(o));
}

base::ContextPtr Timeout(std::chrono::nanoseconds d) { return base::WithTimeout(base::Background(), d).first; }

void Events::add(Event e) {
  std::lock_guard lk(mu);
  got.push_back(std::move(e));
}

size_t Events::size() {
  std::lock_guard lk(mu);
  return got.size();
}

std::vector<std::string> Events::messageIDs() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (auto& e : got) out.push_back(e.MessageID);
  return out;
}

Runner::Runner(Client& c, Events* events, ConnectedCallback on_connected) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  result_ = std::async(std::launch::async, [&c, events, on_connected, ctx = ctx_] {
    return c.RunConnection(ctx, on_connected ? on_connected : [](const base::ContextPtr&) { return base::Ok(); },
                           [events](Event e) {
                             if (events) events->add(std::move(e));
                           });
  });
}

Runner::~Runner() {
  cancel_();
  if (result_.valid()) result_.wait();
}

}  // namespace sdk::testing
