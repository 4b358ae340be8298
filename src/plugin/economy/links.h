// The economy family: daily sign-in with the coin and points ledgers, the
// mantou currency and its rewards, the goods store, title exchange, games,
// personal status and changelog, invitation statistics and the owners'
// balance commands. Command links take the manager, the event's context, the
// event and the resolved command, test no permission and answer whether they
// took the command. Every balance change is one operation of the data store.
//
// Thread-safe; no lock of its own beyond the random source's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace base {
class Random;
}

namespace plugin::economy {

using services::ConfiguredCommand;

// ---- command links ----
bool handleCheckinRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);
bool handleBatch11MantouCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
bool handleBatch13PointsStoreCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                     const ConfiguredCommand& cmd);
bool handleTitleExchangeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
bool handleEntertainmentCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
bool handleInviteStatsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd);
bool handleLegacyPointsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd);
// 我的状态 and 更新日志; false for every other name.
bool handlePersonalStatusCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                 const ConfiguredCommand& cmd);

// ---- games ----
// True (after answering) while the member's game cool-down runs; otherwise
// stamps the member's use and answers false.
bool entertainmentCoolingDown(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);

// ---- the chain's fallbacks, on the command event (canonical word + arguments) ----
bool handlePointsCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
bool handleTitleCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
bool isRetiredLegacyPointsCommand(std::string_view text, const std::vector<std::string>& mentions);

// ---- the join notice ----
// The mantou join and invite rewards for a member-join notice; called after
// the join's invitation row is written. Reports failures itself.
void awardMantouJoin(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);

// ---- balances (the balance only; ids are the rows' when the bot has one) ----
struct LedgerBalance {
  std::string id;
  int64_t balance = 0;
};
LedgerBalance coinLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);
LedgerBalance pointsLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);
LedgerBalance mantouLedgerFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);
// True when the balance was changed and stored.
bool changeMantouFor(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq,
                     int64_t delta);

struct CheckinStats {
  int64_t rank = 1;
  int64_t total_days = 0;
  int64_t month_days = 0;
};
CheckinStats checkinReplyStatsFor(Manager& m, std::string_view self_id, std::string_view group_id,
                                  std::string_view qq, std::string_view date);

// The coin award of one sign-in: "n" or "min|max"; see the sign-in rules.
int64_t randomRange(std::string_view text, int64_t fallback, base::Random& random);

// ---- hooks of the message pipeline and the reply path (no effect) ----
void awardMessagePoints(Manager& m, const sdk::Event& ev);
void countMessagePush(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
void scheduleMessageForward(Manager& m, const sdk::Event& ev);
std::string applyGlobalReplacements(std::string_view text);

// ---- chance ----
// The family's pseudo-random source (shared; thread-safe).
std::shared_ptr<base::Random> economyRandom(Manager& m);
// Replaces it (tests).
void setEconomyRandom(Manager& m, std::shared_ptr<base::Random> random);

}  // namespace plugin::economy
