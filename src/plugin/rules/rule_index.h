// Rule rows and module settings as the message rules read them on every
// message, without copying a collection per message: each collection is
// indexed by bot (and group, for per-group collections) until that
// collection's stamp moves, so an edit is seen by the next read. Thread-safe: the tables are published whole and
// never changed afterwards; their locks are held only to swap a table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datastore/store.h"
#include "plugin/fwd.h"

namespace re2 {
class RE2;
}

namespace plugin::rules {

enum class MatchKind { kExact, kRegex, kContains };

// One row prepared for matching.
struct IndexedRule {
  std::string id;
  datastore::JsonPtr values;  // the store's own object
  std::string pattern;     // the pattern (or question), trimmed
  std::string lowered;     // the same lower-cased (containment)
  MatchKind kind = MatchKind::kContains;
  std::shared_ptr<const re2::RE2> re;  // kRegex; null: never matches
  std::vector<std::string> groups;     // bot-wide rows: empty means every group
  int rank = 2;                        // questionAnswerMatchRank of the match type
  size_t patternChars = 0;             // code points of the pattern
};

// The rows of one collection for one bot (and group), in the store's order.
using RuleList = std::vector<std::shared_ptr<const IndexedRule>>;

struct CollectionSpec {
  std::string_view name;
  bool perGroup;          // rows need `groups` holding the group
  bool switched;          // rows with `enabled` off are left out
  std::string_view patternKey;
};

inline constexpr CollectionSpec kAdvertising{"advertising", true, true, "pattern"};
inline constexpr CollectionSpec kGlobalAdvertising{"global-advertising", false, true, "pattern"};
inline constexpr CollectionSpec kQA{"qa", true, false, "question"};
inline constexpr CollectionSpec kGlobalQA{"global-qa", false, false, "question"};

// The containment rows of one scope as one automaton over the lower-cased
// text (rows of other kinds are tested one by one).
struct ContainsSet;

struct ScopedRules {
  const RuleList* rows = nullptr;  // null: none
  const ContainsSet* contains = nullptr;  // null: test containment row by row
  bool unscoped = false;           // rows without a bot wait for this group's legacy claim
  std::shared_ptr<const void> keep;  // keeps rows alive
};

// The rows of the collection that belong to the bot and (per-group
// collections) name the group; bot-wide rows still need inGroups per
// message (IndexedRule::groups). Needs a data store.
ScopedRules scopedRules(Manager& m, const CollectionSpec& spec, std::string_view self_id,
                        std::string_view group_id);

// The message text as the rules test it: trimmed, and lower-cased on demand.
// Views the text it is given: the text must outlive it.
class MatchText {
 public:
  explicit MatchText(std::string_view text);
  explicit MatchText(std::string&&) = delete;  // a temporary would dangle
  std::string_view trimmed() const { return trimmed_; }
  const std::string& lowered() const;

 private:
  std::string_view trimmed_;
  mutable std::string lowered_;
  mutable bool haveLowered_ = false;
};

// matches() of the row's pattern and match type against the text.
bool ruleMatches(const IndexedRule& rule, const MatchText& text);

// The rows of a scope tested against one text: containment rows through the
// scope's automaton (one pass), the others one by one on demand.
class ScopeMatcher {
 public:
  ScopeMatcher(const ScopedRules& rules, const MatchText& text);
  // Positions of the rows that may match, ascending: every row the
  // automaton found and every row it cannot judge.
  const std::vector<size_t>& candidates() const { return candidates_; }
  // Whether row i of rules.rows matches.
  bool matches(size_t i) const;

 private:
  const ScopedRules& rules_;
  const MatchText& text_;
  std::vector<bool> hits_;  // empty: no automaton answer, test each row
  std::vector<size_t> candidates_;
};
// The group test of a bot-wide row.
bool ruleInGroup(const IndexedRule& rule, std::string_view group_id);

// sharedModuleSettingsFor (groupModuleSettingsFor afresh with the caches off).
std::shared_ptr<const nlohmann::json> cachedModuleSettings(Manager& m, std::string_view self_id,
                                                           std::string_view group_id, std::string_view module);

// The first enabled "menu-management" row whose command word is text.
std::optional<datastore::Item> menuRow(Manager& m, std::string_view text);

// Switches the index and the settings memo off (every read goes to the
// store); benchmarks compare the two.
void setRuleCachesEnabled(Manager& m, bool on);

struct RuleIndexCache;
std::shared_ptr<RuleIndexCache> newRuleIndexCache();

}  // namespace plugin::rules

namespace plugin::rules {

// The answering row for the text: the best match rank, then a row of the
// group before a bot-wide one, then the longer question; ties keep the
// store's order. Rows with a blank response never answer. Null: none.
const IndexedRule* selectQuestionAnswer(std::string_view text, std::string_view group_id, const ScopedRules& local,
                                        const ScopedRules& global);

}  // namespace plugin::rules
