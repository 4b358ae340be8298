// Departures: recognising from the loosely shaped notice fields that a
// member left or was removed, telling a removal from a voluntary leave, the
// automatic black-listing of departed members, the recall of their recent
// messages, and handing a bot's own departure to another bot that manages
// the group. Thread-safe; no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "plugin/fwd.h"

namespace plugin::services {

inline constexpr std::string_view kKickRecall = "kick_recall";
inline constexpr std::string_view kLeaveRecall = "leave_recall";
inline constexpr size_t kDepartureRecallLimit = 100;

// Whether the notice kind (and the raw payload's hints) tells of a departure.
bool isDepartureNotice(std::string_view kind, const sdk::Event& ev);
// When the notice says the receiving bot itself left, the event carried on by
// another bot of the program that manages the group; nullopt: unchanged.
std::optional<sdk::Event> routeSelfDepartureNotice(Manager& m, const sdk::Event& ev);

// The hint texts of the raw payload (and of its "body" object) joined by
// blanks.
std::string departureRawHint(const nlohmann::json& raw);
// kind, request type and raw hint, trimmed and lower-cased.
std::string departureText(std::string_view kind, const sdk::Event& ev);
// "kick_recall" for a removal, "leave_recall" for a voluntary leave; nullopt
// when the notice is no departure or names no member other than the bot.
std::optional<std::string> departureRecallSetting(std::string_view kind, const sdk::Event& ev);
// The group filter, group management and the "media-policy" switch setting.
bool departureRecallRuntimeEnabled(Manager& m, std::string_view setting, const sdk::Event& ev);
// Puts the departed member on the group's black list when the "lists"
// switch setting_key is on (or enables their disabled entry).
void addDepartureBlacklist(Manager& m, std::string_view setting_key, std::string_view note, const sdk::Event& ev);
// Recalls the member's newest 100 cached messages within 120 s; the body of
// the background task "退群消息撤回".
void recallDepartedMemberMessages(Manager& m, const std::string& setting, const sdk::Event& ev);

}  // namespace plugin::services
