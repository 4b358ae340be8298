// Join verification: a newcomer is asked a small sum in the group and must
// answer within the time limit; wrong answers use up attempts, and the last
// wrong answer or the end of the time limit removes the member. Challenges
// live in memory only (joins::State, under verifyMu, a leaf lock never held
// across a store read, a framework call or a reply); a restart forgets them
// and kicks nobody. Time-outs are entries of the manager's timer queue.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/joins/state.h"

namespace plugin::joins {

inline constexpr std::string_view kDefaultCaptchaPrompt = "请在 {minutes} 分钟内回答验证题：{question}";

// The legacy "captcha" settings with the "review" module's verification keys
// laid over them.
nlohmann::json captchaSettings(Manager& m, std::string_view self_id, std::string_view group_id);
bool verificationRuntimeEnabled(Manager& m, const VerificationChallenge& ch);
bool sameVerificationChallenge(const VerificationChallenge& a, const VerificationChallenge& b);
void deleteVerificationIfCurrent(Manager& m, const std::string& key, const VerificationChallenge& ch);
bool invalidateVerificationIfDisabled(Manager& m, const std::string& key, const VerificationChallenge& ch);

// Asks a newcomer the sum (the join pipeline's last step).
void createVerification(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// The time-out of one challenge.
void expireVerification(Manager& m, const std::string& key, const VerificationChallenge& ch);

}  // namespace plugin::joins
