// Events for the unit tests, built step by step:
//   sdk::Event ev = GroupMessage("10001", "20002").from("30003", "admin").text("签到");
// Header-only, for test code only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sdk/event.h"

namespace sdk::testing {

class EventBuilder {
 public:
  explicit EventBuilder(Event ev) : ev_(std::move(ev)) {}

  EventBuilder& postType(std::string type) {
    ev_.PostType = std::move(type);
    return *this;
  }
  // The sender and its role in the group ("owner", "admin", "member").
  EventBuilder& from(std::string user, std::string role = "") {
    ev_.Sender.UserID = std::move(user);
    ev_.Sender.Role = std::move(role);
    return *this;
  }
  EventBuilder& nickname(std::string name) {
    ev_.Sender.Nickname = std::move(name);
    return *this;
  }
  // The event's own user id (the sender is set with from).
  EventBuilder& user(std::string user) {
    ev_.UserID = std::move(user);
    return *this;
  }
  EventBuilder& id(std::string message_id) {
    ev_.MessageID = std::move(message_id);
    return *this;
  }
  // The handle a recall needs.
  EventBuilder& recallable(uint64_t seq, uint64_t random) {
    ev_.MsgSeq = seq;
    ev_.MsgRandom = random;
    return *this;
  }
  // Appends a segment.
  EventBuilder& segment(std::string type, nlohmann::json data) {
    ev_.Message.emplace_back(std::move(type), std::move(data));
    return *this;
  }
  EventBuilder& text(const std::string& text) { return segment("text", nlohmann::json{{"text", text}}); }
  EventBuilder& at(const std::string& qq) { return segment("at", nlohmann::json{{"qq", qq}}); }

  const Event& event() const { return ev_; }
  operator Event() const& { return ev_; }
  operator Event() && { return std::move(ev_); }

 private:
  Event ev_;
};

// A group message in group, received by the bot self.
inline EventBuilder GroupMessage(std::string self, std::string group) {
  Event ev;
  ev.PostType = "group_message";
  ev.SelfID = std::move(self);
  ev.GroupID = std::move(group);
  return EventBuilder(std::move(ev));
}

}  // namespace sdk::testing
