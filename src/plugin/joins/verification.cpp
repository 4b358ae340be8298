/*
 * Carries a challenge from question to outcome. A join that passes the switches and exemptions is
 * stored under its bot/group/member key, then the sum is sent, and a timer starts once the send
 * has succeeded. An answer or the timer later looks the key up again and removes the entry under
 * the lock before any kick, so just one of them settles it. Settings are read outside the lock, so
 * these later steps work on a copy and compare it with the stored entry before changing that.
 */
#include "plugin/joins/verification.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scope.h"
#include "base/text.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/joins/links.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "sdk/event.h"

namespace plugin::joins {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kVerificationCallTimeout = 15s;
// Far beyond any sensible limit; keeps the expiry inside the clock's range.
constexpr int64_t kMaxTimeoutMinutes = 1'000'000;

std::string challengeKey(std::string_view self_id, std::string_view group_id, std::string_view member) {
  std::string key(self_id);
  key.append("/").append(group_id).append("/").append(member);
  return key;
}

// The whole part of a number setting, or fallback when that is not above 0.
int64_t wholeOr(const json& settings, std::string_view key, int64_t fallback, int64_t cap) {
  // Clamping to 0..cap and then testing for above 0 sends small, negative and unreadable values
  // alike to the fallback: for the time limit, 2.9 gives 2, while 0.5, -1 and "abc" give 5.
  const int64_t v = wholeNum(settings, key, {.min = 0, .max = cap, .clamp = true, .clamp_infinity = true});
  return v > 0 ? v : fallback;
}

// Every "{minutes}", "{question}" and "{user_id}" replaced in one pass.
std::string fillPrompt(std::string_view prompt, int64_t minutes, std::string_view question, std::string_view user) {
  // Inserted text is not scanned again, so a placeholder inside a value stays as it is. The steps
  // of 9 and 10 are the token lengths, and a brace that starts no known token is copied through.
  std::string out;
  size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] == '{') {
      auto rest = prompt.substr(i);
      if (rest.starts_with("{minutes}")) {
        out += std::to_string(minutes);
        i += 9;
        continue;
      }
      if (rest.starts_with("{question}")) {
        out += question;
        i += 10;
        continue;
      }
      if (rest.starts_with("{user_id}")) {
        out += user;
        i += 9;
        continue;
      }
    }
    out += prompt[i++];
  }
  return out;
}

void kickAfterTimeout(Manager& m, const VerificationChallenge& ch) {
  // The timer has no event context to borrow, so the call gets its own deadline under the
  // manager's runtime context.
  auto [ctx, cancel] = base::WithTimeout(m.runtimeContext(), kVerificationCallTimeout);
  base::ScopeExit end_ctx(cancel);
  if (auto st = m.sdk().KickGroupMember(ctx, ch.selfID, ch.groupID, ch.userID, false); !st) {
    m.logger().Warn("入群验证超时踢出失败",
                    {{"group_id", ch.groupID}, {"user_id", ch.userID}, {"error", st.error()}});
  }
}

}  // namespace

json captchaSettings(Manager& m, std::string_view self_id, std::string_view group_id) {
  json out = services::groupModuleSettingsFor(m, self_id, group_id, "captcha");
  if (!out.is_object()) out = json::object();
  const json review = services::groupModuleSettingsFor(m, self_id, group_id, "review");
  // Pairs of target key and review key: captcha_enabled in review becomes enabled in the result. A
  // key present in review wins whatever its value; an absent one leaves the captcha value in
  // place.
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"enabled", "captcha_enabled"},       {"mode", "captcha_mode"},   {"prompt", "captcha_prompt"},
      {"timeout_minutes", "timeout_minutes"}, {"max_errors", "max_errors"}, {"mute_minutes", "mute_minutes"},
      {"exempt_qqs", "exempt_qqs"}};
  if (review.is_object()) {
    for (const auto& [to, from] : kMap) {
      if (auto it = review.find(from); it != review.end()) out[std::string(to)] = *it;
    }
  }
  return out;
}

// Reads the settings afresh on each call, so switching the group or the feature off also reaches
// challenges already open.
bool verificationRuntimeEnabled(Manager& m, const VerificationChallenge& ch) {
  if (base::TrimSpace(ch.selfID).empty() || base::TrimSpace(ch.groupID).empty() ||
      base::TrimSpace(ch.userID).empty()) {
    return false;
  }
  if (!m.config().GroupEnabled(ch.groupID) || !services::suiteGroupEnabled(m, ch.selfID, ch.groupID)) return false;
  return boolv(captchaSettings(m, ch.selfID, ch.groupID), "enabled");
}

// errors is left out because it changes while a challenge is open: a copy taken before another
// wrong answer was counted must still match.
bool sameVerificationChallenge(const VerificationChallenge& a, const VerificationChallenge& b) {
  return a.answer == b.answer && a.selfID == b.selfID && a.groupID == b.groupID && a.userID == b.userID &&
         a.expires == b.expires;
}

// The comparison keeps a late caller from erasing the newer challenge that a rejoin has stored
// under the same key.
void deleteVerificationIfCurrent(Manager& m, const std::string& key, const VerificationChallenge& ch) {
  auto& st = m.joinsState();
  std::lock_guard lk(st.verifyMu);
  if (auto it = st.verifications.find(key); it != st.verifications.end() && sameVerificationChallenge(it->second, ch)) {
    st.verifications.erase(it);
  }
}

bool invalidateVerificationIfDisabled(Manager& m, const std::string& key, const VerificationChallenge& ch) {
  if (verificationRuntimeEnabled(m, ch)) return false;
  deleteVerificationIfCurrent(m, key, ch);
  return true;
}

void createVerification(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev) {
  const json settings = captchaSettings(m, ev.SelfID, ev.GroupID);
  if (!m.config().GroupEnabled(ev.GroupID) || !services::suiteGroupEnabled(m, ev.SelfID, ev.GroupID) ||
      !boolv(settings, "enabled")) {
    return;
  }
  const std::string member = ev.UserID;
  if (member.empty() || services::isWhitelisted(m, ev.SelfID, ev.GroupID, member)) return;
  if (auto it = settings.find("exempt_qqs"); it != settings.end()) {
    for (const std::string& qq : stringsAny(*it)) {
      if (base::TrimSpace(qq) == member) return;
    }
  }
  sdk::Event probe = ev;
  probe.PostType = "group_message";
  // A role on the event belongs to its sender; when that is someone else, keeping it could exempt
  // the newcomer on another person's rank.
  if (base::TrimSpace(ev.Sender.UserID) != base::TrimSpace(member)) probe.Sender.Role.clear();
  probe.Sender.UserID = member;
  auto protectedMember = services::blacklistTargetProtected(m, ctx, member, probe);
  // A check that fails counts like a protected member: no question, and so no kick.
  if (!protectedMember || *protectedMember) return;

  // Nobody is removed for a question they could not see.
  std::string prompt = str(settings, "prompt");
  if (prompt.empty()) prompt = std::string(kDefaultCaptchaPrompt);
  if (prompt.find("{question}") == std::string::npos || services::groupSilent(m, ev.SelfID, ev.GroupID)) return;

  auto& st = m.joinsState();
  // Draws of 13 and 13 give 23 + 14, stored as the answer "37".
  const int64_t a = 10 + st.random->Intn(40);
  const int64_t b = 1 + st.random->Intn(30);
  const int64_t minutes = wholeOr(settings, "timeout_minutes", 5, kMaxTimeoutMinutes);
  VerificationChallenge ch;
  ch.answer = std::to_string(a + b);
  ch.expires = m.now() + std::chrono::minutes(minutes);
  ch.selfID = ev.SelfID;
  ch.groupID = ev.GroupID;
  ch.userID = member;
  const std::string key = challengeKey(ev.SelfID, ev.GroupID, member);
  {
    std::lock_guard lk(st.verifyMu);
    // Stored before the question goes out, so a quick answer finds its entry. A rejoin overwrites
    // the older challenge here.
    st.verifications[key] = ch;
  }
  // Catches a switch-off that came between the first check and the store.
  if (invalidateVerificationIfDisabled(m, key, ch)) return;

  const std::string text = fillPrompt(prompt, minutes, fmt::format("{} + {} = ?", a, b), member);
  auto [send_ctx, cancel] = base::WithTimeout(m.runtimeContext(), kVerificationCallTimeout);
  base::ScopeExit end_ctx(cancel);
  auto sent = services::sendGroupText(m, send_ctx, ev.SelfID, ev.GroupID, text);
  if (!sent) {
    deleteVerificationIfCurrent(m, key, ch);
    return;
  }
  std::weak_ptr<Manager> weak = m.weak_from_this();
  // The delay is worked out after the send, so time spent sending does not extend the limit. The
  // weak pointer lets the manager go away while the timer waits.
  m.afterInBackground(ch.expires - m.now(), "入群验证超时", [weak, key, ch] {
    if (auto mp = weak.lock()) expireVerification(*mp, key, ch);
  });
}

void expireVerification(Manager& m, const std::string& key, const VerificationChallenge& ch) {
  bool removed = false;
  {
    auto& st = m.joinsState();
    std::lock_guard lk(st.verifyMu);
    // The expiry tells this challenge from a later one under the same key, so the timer of a
    // replaced challenge removes nothing and kicks nobody.
    if (auto it = st.verifications.find(key); it != st.verifications.end() && it->second.expires == ch.expires) {
      st.verifications.erase(it);
      removed = true;
    }
  }
  if (removed && verificationRuntimeEnabled(m, ch)) kickAfterTimeout(m, ch);
}

bool handleVerificationAnswer(Manager& m, EventContext& ectx, const sdk::Event& ev) {
  // Challenges are made only for joins that name the member.
  if (ev.Sender.UserID.empty()) return false;
  auto& st = m.joinsState();
  const std::string key = challengeKey(ev.SelfID, ev.GroupID, ev.Sender.UserID);
  VerificationChallenge ch;
  {
    std::lock_guard lk(st.verifyMu);
    auto it = st.verifications.find(key);
    if (it == st.verifications.end()) return false;
    // A copy is needed because the lock ends here: the next check may take verifyMu again, and
    // std::mutex is not recursive.
    ch = it->second;
  }
  if (invalidateVerificationIfDisabled(m, key, ch)) return false;
  const base::ContextPtr& ctx = ectx.get();
  if (base::TrimSpace(ev.Text()) == ch.answer) {
    deleteVerificationIfCurrent(m, key, ch);
    if (!verificationRuntimeEnabled(m, ch)) return false;
    services::reply(m, ctx, "验证通过，欢迎加入本群", ev);
    return true;
  }
  // The limit is read at answer time, so a changed setting counts for open challenges. With 3, the
  // first two errors leave 2 and 1 tries, and the third removes the entry and leads to the kick.
  const int64_t limit = wholeOr(captchaSettings(m, ch.selfID, ch.groupID), "max_errors", 3, 1'000'000'000);
  int64_t errors = 0;
  {
    std::lock_guard lk(st.verifyMu);
    auto it = st.verifications.find(key);
    // The entry may have been answered, expired or replaced while the lock was free; the message
    // then goes on as an ordinary one.
    if (it == st.verifications.end() || !sameVerificationChallenge(it->second, ch)) return false;
    errors = it->second.errors + 1;
    if (errors < limit) {
      it->second.errors = errors;
      ch = it->second;
    } else {
      st.verifications.erase(it);
    }
  }
  if (errors < limit) {
    if (invalidateVerificationIfDisabled(m, key, ch)) return false;
    services::reply(m, ctx, fmt::format("验证答案错误，还可尝试 {} 次", limit - errors), ev);
    return true;
  }
  if (!verificationRuntimeEnabled(m, ch)) return false;
  if (auto st = m.sdk().KickGroupMember(ctx, ch.selfID, ch.groupID, ch.userID, false); !st) {
    m.logger().Warn("入群验证失败踢出失败", {{"group_id", ch.groupID}, {"user_id", ch.userID}, {"error", st.error()}});
  }
  return true;
}

}  // namespace plugin::joins
