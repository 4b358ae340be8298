/*
 * Decides whether a QQ number stands on a black or white list for a bot and group, and kicks a
 * blacklisted sender unless that member is protected. A check first lets the bot claim legacy
 * rows, then fetches candidate rows by the number's canonical form, and then applies the full test
 * to each candidate, because the index only narrows the search. White entries are looked at before
 * black ones and win over them. The protection check comes last, just before a kick, since it may
 * have to ask the platform for the member list.
 */
#include "plugin/services/lists.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/operation_log.h"
#include "plugin/services/group_record.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/privileges.h"
#include "sdk/event.h"
#include "suite/group_reading.h"

namespace plugin::services {

namespace {

using nlohmann::json;

// One test for both kinds of list: the row must be enabled, name the number, have the wanted type
// and belong to the bot. With global set the group is not looked at, as such a row holds for all
// groups of the bot.
bool rowMatches(const json& v, std::string_view qq, std::string_view type, std::string_view self_id,
                std::string_view group_id, bool global) {
  return enabled(v) && listQQMatches(v, qq) && listTypeMatches(v, type) && listItemAccountMatches(v, self_id) &&
         (global || localListGroupMatches(v, group_id));
}

void qqKeys(const datastore::Item& row, std::vector<std::string>& out) {
  std::string raw = str(row.Values(), "qq");
  if (raw.empty()) return;
  auto canonical = canonicalListQQ(raw);
  // The canonical form is added only where it differs from the stored text, so a row is not filed
  // twice under one key. Text that is not a number is filed as it stands.
  if (canonical && *canonical != raw) out.push_back(std::move(*canonical));
  out.push_back(std::move(raw));
}

// The candidates for a canonical comparison with qq.
std::vector<datastore::Item> rowsNamingQQ(datastore::Store& store, const datastore::RowKeys& index,
                                          std::string_view qq) {
  // Text without a number yields no candidates, which loses nothing: listQQMatches would refuse
  // every row for it anyway.
  auto canonical = canonicalListQQ(qq);
  if (!canonical) return {};
  return store.ItemsByKey(index, *canonical);
}

bool blackRowCounts(const json& v, std::string_view self_id, std::string_view qq) {
  return enabled(v) && listItemAccountMatches(v, self_id) && listQQMatches(v, qq) && listTypeMatches(v, "black");
}

}  // namespace

const DeclaredRowKeys kListsByQQ{"lists", &qqKeys};
const DeclaredRowKeys kGlobalListsByQQ{"global-lists", &qqKeys};
const DeclaredRowKeys kManagersByQQ{"managers", &qqKeys};

// Parses the number and prints it again, so that different spellings of one number compare equal.
// Empty or non-numeric text gives nullopt, which callers must check before using the value.
std::optional<std::string> canonicalListQQ(std::string_view text) {
  auto n = sdk::NumericID(base::TrimSpace(text));
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

// Both sides must be numbers. Two equal texts that are not numeric do not match, so a row with an
// empty "qq" names nobody.
bool listQQMatches(const json& values, std::string_view qq) {
  auto a = canonicalListQQ(str(values, "qq"));
  auto b = canonicalListQQ(qq);
  return a && b && *a == *b;
}

// Reduces the accepted English and Chinese words to "black" or "white", so " BlackList " gives
// "black". An unknown word gives an empty string, which stands for no type.
std::string normalizeListType(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "black" || w == "blacklist" || w == "黑" || w == "黑名单") return "black";
  if (w == "white" || w == "whitelist" || w == "白" || w == "白名单") return "white";
  return {};
}

bool listTypeMatches(const json& values, std::string_view wanted) {
  const std::string want = normalizeListType(wanted);
  // The check for an empty want matters: an unknown wanted word and a row without a usable type
  // both reduce to an empty string and would otherwise match.
  return !want.empty() && normalizeListType(str(values, "list_type")) == want;
}

bool localListGroupMatches(const json& values, std::string_view group_id) {
  return suite::RowGroupsHold(values, group_id);
}

bool listItemAccountMatches(const json& values, std::string_view self_id) {
  return suite::RowAccountMatches(values, self_id);
}

bool isWhitelisted(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  const auto& store = m.suiteStore();
  // No list entry names a member without a number.
  if (!store || qq.empty()) return false;
  // Claiming comes before the look-ups so that legacy rows already carry their bot when the
  // account test reads them.
  services::claimLegacyScopedItems(m, self_id, group_id);
  for (const datastore::Item& row : rowsNamingQQ(*store, kGlobalListsByQQ, qq)) {
    if (rowMatches(row.Values(), qq, "white", self_id, group_id, true)) return true;
  }
  for (const datastore::Item& row : rowsNamingQQ(*store, kListsByQQ, qq)) {
    if (rowMatches(row.Values(), qq, "white", self_id, group_id, false)) return true;
  }
  return false;
}

// The answer has three outcomes: protected, not protected, or an error when the member list could
// not be fetched. The checks run from what is at hand to what must be requested, and the first one
// that protects the member ends the search.
base::Result<bool> blacklistTargetProtected(Manager& m, const base::ContextPtr& ctx, std::string_view qq_raw,
                                            const sdk::Event& ev) {
  const std::string qq(base::TrimSpace(qq_raw));
  // An empty number counts as protected, so a target that cannot be named is never acted on. The
  // bot itself is protected in the same way.
  if (qq.empty() || qq == base::TrimSpace(ev.SelfID)) return true;
  if (services::isPluginSuperAdmin(m, ev.SelfID, qq)) return true;
  if (auto record = groupAuthorization(m, ev.GroupID)) {
    const json& v = record->Values();
    if (str(v, "owner_qq") == qq) return true;
    if (auto it = v.find("deputy_owner_qq"); it != v.end()) {
      for (const std::string& d : stringsAny(*it)) {
        if (base::TrimSpace(d) == qq) return true;
      }
    }
  }
  if (const auto& store = m.suiteStore()) {
    services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
    for (const datastore::Item& row : rowsNamingQQ(*store, kManagersByQQ, qq)) {
      const json& v = row.Values();
      // Manager rows share the list shape but are not asked for a list type, so rowMatches does
      // not fit here.
      if (enabled(v) && listQQMatches(v, qq) && listItemAccountMatches(v, ev.SelfID) &&
          localListGroupMatches(v, ev.GroupID)) {
        return true;
      }
    }
  }
  // The role in the event describes the sender, so it says something about the target only when
  // the two are the same member.
  if (ev.Sender.UserID == qq && sdk::IsManagerRole(ev.Sender.Role)) return true;
  // Both fields are searched as one lower-case text, so a join is recognised whichever of them
  // names it. The space keeps a word from forming across the two.
  const std::string kind = base::ToLower(ev.NoticeType + " " + ev.SubType);
  const bool join = kind.find("increase") != std::string::npos || kind.find("join") != std::string::npos;
  // The member list is fetched only when the event carries no role and is a group message or a
  // join. A role that is given but is not a manager's ends in false without a request.
  if (base::TrimSpace(ev.Sender.Role).empty() && (ev.PostType == "group_message" || join)) {
    auto members = m.sdk().Members(ctx, ev.SelfID, ev.GroupID);
    // The failure is handed on instead of being read as "not protected", because the caller would
    // go on to kick.
    if (!members) return base::Fail(members.error());
    for (const sdk::Member& member : *members) {
      // The first entry with this number decides. A member who is not in the list falls through to
      // false.
      if (!member.UIN.empty() && member.UIN == qq) return sdk::IsManagerRole(member.Role);
    }
  }
  return false;
}

// A null err means success and logs at info level, otherwise the same fields go out as a warning
// with the error added. The operation log entry is written in both cases, provided there is a
// store.
void recordBlacklistAction(Manager& m, std::string_view qq, bool global, std::string_view text,
                           const base::Error* err, const sdk::Event& ev) {
  json detail = {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", std::string(qq)}, {"global", global}};
  if (err != nullptr) {
    detail["error"] = err->message();
    m.logger().Warn(text, {{"self_id", ev.SelfID},
                           {"group_id", ev.GroupID},
                           {"user_id", qq},
                           {"global", global},
                           {"error", *err}});
  } else {
    m.logger().Info(text, {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", qq}, {"global", global}});
  }
  if (m.suiteStore()) appendOperationLog(m, *m.suiteStore(), text, "lists", detail);
}

bool blocklisted(Manager& m, EventContext& ctx, const sdk::Event& ev, bool global) {
  const std::string qq(base::TrimSpace(ev.Sender.UserID));
  const auto& store = m.suiteStore();
  if (qq.empty() || !store) return false;
  // A white entry in either list ends the check, whichever list the black entry is in.
  if (isWhitelisted(m, ev.SelfID, ev.GroupID, qq)) return false;
  services::claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  for (const datastore::Item& row : rowsNamingQQ(*store, global ? kGlobalListsByQQ : kListsByQQ, qq)) {
    // The first row that passes decides the outcome, since every path below returns. Several black
    // rows for one member therefore lead to one kick at most.
    if (!rowMatches(row.Values(), qq, "black", ev.SelfID, ev.GroupID, global)) continue;
    auto protectedMember = blacklistTargetProtected(m, ctx.get(), qq, ev);
    if (!protectedMember) {
      m.logger().Warn("黑名单处置对象权限复核失败，已安全跳过", {{"self_id", ev.SelfID},
                                                                  {"group_id", ev.GroupID},
                                                                  {"user_id", qq},
                                                                  {"global", global},
                                                                  {"error", protectedMember.error()}});
      appendOperationLog(m, *store, "黑名单权限复核失败", "lists",
                         json{{"self_id", ev.SelfID},
                              {"group_id", ev.GroupID},
                              {"user_id", qq},
                              {"global", global},
                              {"error", protectedMember.error().message()}});
      // Without a certain answer nobody is kicked, yet the message still counts as taken.
      return true;
    }
    if (*protectedMember) {
      m.logger().Info("黑名单命中受保护成员，已跳过踢出",
                      {{"self_id", ev.SelfID}, {"group_id", ev.GroupID}, {"user_id", qq}, {"global", global}});
      // A protected member's message is not taken, so false is returned as if no row had matched.
      return false;
    }
    auto kicked = m.sdk().KickGroupMember(ctx.get(), ev.SelfID, ev.GroupID, qq, false);
    if (!kicked) {
      recordBlacklistAction(m, qq, global, "黑名单踢出失败", &kicked.error(), ev);
    } else {
      recordBlacklistAction(m, qq, global, "黑名单成员已踢出", nullptr, ev);
    }
    // The message counts as taken even when the kick failed; the failure shows only in the logs.
    return true;
  }
  return false;
}

// Answers the same question as blocklisted without acting on it: nobody is kicked and protection
// is not considered. A global hit gives {true, true}, a hit for the group {false, true} and no hit
// {false, false}.
BlacklistHit blacklistMembership(Manager& m, std::string_view self_id, std::string_view group_id, std::string_view qq) {
  const auto& store = m.suiteStore();
  if (!store || isWhitelisted(m, self_id, group_id, qq)) return {};
  claimLegacyScopedItems(m, self_id, group_id);
  const auto canonical = canonicalListQQ(qq);
  // isWhitelisted also says false for text that is not a number, so this check is needed before
  // canonical is used below.
  if (!canonical) return {};
  for (const datastore::Item& row : store->ItemsByKey(kGlobalListsByQQ, *canonical)) {
    if (blackRowCounts(row.Values(), self_id, qq)) return {true, true};
  }
  for (const datastore::Item& row : store->ItemsByKey(kListsByQQ, *canonical)) {
    const json& v = row.Values();
    if (blackRowCounts(v, self_id, qq) && localListGroupMatches(v, group_id)) return {false, true};
  }
  return {};
}

}  // namespace plugin::services
