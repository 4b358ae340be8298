// What a poll round reads from the data store, kept until what it was read
// from changes: the group records by number, each bot's plan, and each
// bot's black-list rows as per-group sets of QQ numbers. A round then copies
// no collection per group or per member. Any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "plugin/fwd.h"

namespace plugin::moderation {

// What one round does for one group of one bot.
struct GroupPlan {
  bool join = false;
  bool admin = false;
  bool blacklist = false;
};
// Group number -> plan; groups without any flag are left out.
using PollPlan = std::map<std::string, GroupPlan>;

// The enabled black-list rows of one bot, as the row walks of
// blacklistScopeActive and blacklistMembership read them.
struct BotBlackLists {
  bool global = false;                     // any global row (reaches every group)
  std::unordered_set<uint64_t> globalQQs;  // numbers of the global rows
  // Group number (as the rows' "groups" name it) -> numbers of the group
  // rows; a group with a row is present even when no number is valid.
  std::unordered_map<std::string, std::unordered_set<uint64_t>> groups;

  bool scope(std::string_view group) const;
  // Whether a row of the bot that reaches the group names this number. Not
  // the final answer: a white entry may still win (blacklistMembership).
  bool candidate(std::string_view group, uint64_t qq) const;
};

// The bot's plan as the store holds it now: the records of
// "group-authorizations" allowed by config.json and switched on for the bot,
// with the "join-switches" flags and the black-list scope. Building it claims
// the legacy list rows of each planned group for the bot first. Kept until
// the stamp of the records, the lists or the global lists, or the
// "join-switches" document, changes. Null without a data store.
std::shared_ptr<const PollPlan> pollPlan(Manager& m, const std::string& bot);

// The bot's black lists as the store holds them now (claims legacy rows of
// the group first); kept on the same terms as the plan. Null without a data
// store.
std::shared_ptr<const BotBlackLists> botBlackLists(Manager& m, std::string_view bot, std::string_view group);

struct PollIndexCache;
std::shared_ptr<PollIndexCache> newPollIndexCache();

}  // namespace plugin::moderation
