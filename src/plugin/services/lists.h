// Black and white lists of QQ numbers per bot ("lists" per group,
// "global-lists" for all groups of the bot), the matchers every reader of
// list-shaped rows shares, and the members no list ever acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

#include "datastore/store.h"
#include "plugin/fwd.h"
#include "plugin/services/row_keys.h"

namespace plugin::services {

// The blacklist kick on the global ("global-lists") or per-group ("lists")
// rows; true when it took the message.
bool blocklisted(Manager& m, EventContext& ctx, const sdk::Event& ev, bool global);

std::optional<std::string> canonicalListQQ(std::string_view text);
bool listQQMatches(const nlohmann::json& values, std::string_view qq);
std::string normalizeListType(std::string_view word);
bool listTypeMatches(const nlohmann::json& values, std::string_view wanted);
bool localListGroupMatches(const nlohmann::json& values, std::string_view group_id);
bool listItemAccountMatches(const nlohmann::json& values, std::string_view self_id);
// List-shaped rows ("lists", "global-lists", "managers") by the QQ they
// name: under its text as stored and under its canonical number, so a
// reader that compares either way finds its candidates (and still applies
// its own test to them).
extern const DeclaredRowKeys kListsByQQ;
extern const DeclaredRowKeys kGlobalListsByQQ;
extern const DeclaredRowKeys kManagersByQQ;

bool isWhitelisted(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);
base::Result<bool> blacklistTargetProtected(Manager& m, const base::ContextPtr& ctx, std::string_view qq,
                                            const sdk::Event& ev);
void recordBlacklistAction(Manager& m, std::string_view qq, bool global, std::string_view text,
                           const base::Error* err, const sdk::Event& ev);

struct BlacklistHit {
  bool global = false;
  bool listed = false;
};
// Whether qq is on an enabled black entry of this bot for the group (the
// bot's "global-lists" first, then the group's "lists"); a white entry wins.
BlacklistHit blacklistMembership(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq);

}  // namespace plugin::services
