// Declarations shared between the economy's own files; not for other
// families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "plugin/fwd.h"

namespace plugin::economy::internal {

// The mantou part of a sign-in reply.
struct MantouSign {
  bool awarded = false;
  int64_t amount = 0;
  int64_t balance = 0;
  std::string status;
};
MantouSign awardMantouSign(Manager& m, const base::ContextPtr& ctx, std::string_view date, const sdk::Event& ev);

// What one reward gives and how it is announced.
struct MantouRequest {
  int64_t amount = 0;
  int64_t daily_limit = 0;
  std::string prompt;  // sent into the group after the reward; empty: none
  int64_t invite_count = 0;
};
// One reward ("join", "invite" or "sign"); true when it was given.
bool awardMantou(Manager& m, const base::ContextPtr& ctx, std::string_view reward_type, std::string_view qq,
                 std::string_view unique, const MantouRequest& request, const sdk::Event& ev,
                 int64_t* balance = nullptr);
bool mantouRewardExistsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                           std::string_view reward_type, std::string_view qq, std::string_view unique);

// The retired title-request word's test (the chain's second fallback).
bool isTitleRequest(std::string_view text, bool mentions);

// 石头, 剪刀 or 布 from a game argument; empty otherwise.
std::string normalizeRPSChoice(std::string_view text);
// "你赢了", "你输了" or "平局" for the member's hand against the bot's.
std::string rpsOutcome(std::string_view member, std::string_view bot);
// 我的状态's role label of a framework role.
std::string groupRoleLabel(std::string_view role);
// 更新日志's text.
std::string changelogText(std::string_view version);

}  // namespace plugin::economy::internal
