/*
 * Prepares stored rule rows for matching and tests message text against them. A collection is read
 * into an index of scopes, one per bot or per bot and group, which is shared until the store's
 * stamp for that collection differs from the index's own. A caller takes a scope, wraps the text,
 * and lets the matcher narrow the rows to candidates before asking about one of them. Larger
 * groups of containment rows go through one RE2 set; without a usable set they are tested row by
 * row. Menu rows follow the same stamp scheme with their own table and lock.
 */
#include "plugin/rules/rule_index.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/text.h"
#include "datastore/collections.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/rules/steps.h"
#include "plugin/services/group_record.h"
#include "plugin/services/rules_state.h"

namespace plugin::rules {

namespace {

// Fewer containment rows than this are cheaper to test one by one.
constexpr size_t kMinSetRows = 8;

}  // namespace

// Each position of the scope's rows is in exactly one of the two lists. With nine rows of which
// only row 3 is exact, rowOf is 0, 1, 2, 4 to 8 and others is 3, so set index 3 stands for row 4.
struct ContainsSet {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<size_t> rowOf;   // set index -> position in the scope's rows
  std::vector<size_t> others;  // positions of the rows of other kinds, ascending
};

namespace {

struct Scope {
  RuleList rows;
  std::shared_ptr<const ContainsSet> contains;
};

// Null is a normal answer, not a failure to report: it tells ScopeMatcher to test the containment
// rows singly. It comes back for too few rows, a pattern the set refuses, or a set that does not
// compile.
std::shared_ptr<const ContainsSet> buildContainsSet(const RuleList& rows) {
  size_t n = 0;
  for (const auto& r : rows) n += r->kind == MatchKind::kContains ? 1 : 0;
  if (n < kMinSetRows) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  // Patterns are plain text here: "1+1" must find a literal plus sign, as the find() in
  // ruleMatches does.
  opts.set_literal(true);
  // The budget is 8 MiB. Running out of it fails Compile or a later Match, and both cases fall
  // back to testing row by row.
  opts.set_max_mem(int64_t{8} << 20);
  auto cs = std::make_shared<ContainsSet>();
  cs->set = std::make_unique<re2::RE2::Set>(opts, RE2::UNANCHORED);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->kind != MatchKind::kContains) {
      cs->others.push_back(i);
      continue;
    }
    // The set numbers its patterns from 0 in the order they are added, so rowOf must grow by one
    // entry for each successful Add and at no other time.
    if (cs->set->Add(rows[i]->lowered, nullptr) < 0) return nullptr;
    cs->rowOf.push_back(i);
  }
  if (!cs->set->Compile()) return nullptr;
  return cs;
}

struct CollectionIndex {
  uint64_t stamp = 0;                              // of the collection's rows it was built from
  bool unscopedAll = false;                        // bot-wide collections
  std::unordered_set<std::string> unscopedGroups;  // per-group collections
  std::unordered_map<std::string, Scope> scopes;  // bot, or bot + '\x1f' + group
};

// The separator keeps pairs apart that would join to the same text: bot "1" with group "23" and
// bot "12" with group "3" would both give "123" without it.
std::string scopeKey(std::string_view bot, std::string_view group) {
  std::string key;
  key.reserve(bot.size() + 1 + group.size());
  key.append(bot).append("\x1f").append(group);
  return key;
}

// The match type as written: a text is not trimmed (a trailing blank makes
// "exact " a containment test).
std::string rawMatchType(const nlohmann::json& v) {
  auto it = v.find("match_type");
  if (it == v.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return looseText(*it);
}

// The store fills in the stamp in the same call that returns the rows. Rows are appended as they
// come, so each scope keeps the store's order.
std::shared_ptr<const CollectionIndex> buildIndex(datastore::Store& store, const CollectionSpec& spec) {
  auto index = std::make_shared<CollectionIndex>();
  for (const datastore::Item& row : store.Items(spec.name, &index->stamp)) {
    const nlohmann::json& v = row.Values();
    // This comes before the bot check, so a switched-off row without a bot does not mark anything
    // as unscoped.
    if (spec.switched && !enabled(v)) continue;
    const std::string bot(base::TrimSpace(str(v, "self_id")));
    if (bot.empty()) {
      // Left for the legacy claim of the group (or of any group).
      if (!spec.perGroup) {
        index->unscopedAll = true;
      } else if (auto g = v.find("groups"); g != v.end()) {
        for (auto& name : stringsAny(*g)) index->unscopedGroups.insert(std::move(name));
      }
      continue;
    }
    auto rule = std::make_shared<IndexedRule>();
    rule->id = row.id;
    rule->values = row.values;
    rule->pattern = std::string(base::TrimSpace(str(v, spec.patternKey)));
    // An empty pattern would be found in every text by the containment test.
    if (rule->pattern.empty()) continue;  // never matches
    const std::string type = rawMatchType(v);
    const std::string mode = base::ToLower(type);
    if (mode == "exact" || mode == "精准" || mode == "精确") {
      rule->kind = MatchKind::kExact;
    } else if (mode == "regex" || mode == "正则") {
      rule->kind = MatchKind::kRegex;
      rule->re = compiledUserPattern(rule->pattern);
    } else {
      // A missing, null or unknown match type ends up here too.
      rule->kind = MatchKind::kContains;
      rule->lowered = base::ToLower(rule->pattern);
    }
    rule->rank = questionAnswerMatchRank(type);
    rule->patternChars = base::RuneCount(rule->pattern);
    auto groups = v.find("groups");
    if (groups != v.end()) rule->groups = stringsAny(*groups);
    if (spec.perGroup) {
      // A row that lists the same group twice must enter that scope once. The views point into
      // rule->groups, which stays unchanged during the loop.
      std::unordered_set<std::string_view> seen;
      for (const auto& g : rule->groups) {
        // The scopes share one IndexedRule: a row naming three groups is prepared once and held
        // three times.
        if (seen.insert(g).second) index->scopes[scopeKey(bot, g)].rows.push_back(rule);
      }
    } else {
      index->scopes[bot].rows.push_back(std::move(rule));
    }
  }
  // Runs after the last row is placed, because the sets store positions in the finished lists.
  for (auto& [key, scope] : index->scopes) scope.contains = buildContainsSet(scope.rows);
  return index;
}

}  // namespace

struct RuleIndexCache {
  std::atomic<bool> enabled{true};

  std::mutex mu;  // guards indexes
  // The keys are views, not copies, so a CollectionSpec's name must outlive the cache; the specs
  // in the header use string literals.
  std::unordered_map<std::string_view, std::shared_ptr<const CollectionIndex>> indexes;
  std::mutex buildMu;  // one build at a time; taken before mu and the store's lock

  std::mutex menusMu;  // guards menus and menusStamp
  std::shared_ptr<const std::unordered_map<std::string, datastore::Item>> menus;
  uint64_t menusStamp = 0;  // of the rows menus was built from
};

std::shared_ptr<RuleIndexCache> newRuleIndexCache() { return std::make_shared<RuleIndexCache>(); }

// Only the flag changes. Tables kept from before stay, and once the caches are on again their
// stamps decide whether they still serve.
void setRuleCachesEnabled(Manager& m, bool on) { m.rulesState().indexes->enabled = on; }

// Without a data store the result is empty: no rows and unscoped false.
ScopedRules scopedRules(Manager& m, const CollectionSpec& spec, std::string_view self_id, std::string_view group_id) {
  ScopedRules out;
  const auto& store = m.suiteStore();
  if (!store) return out;
  RuleIndexCache& cache = *m.rulesState().indexes;
  std::shared_ptr<const CollectionIndex> index;
  if (!cache.enabled) {
    index = buildIndex(*store, spec);
  } else {
    // Kept while the collection's rows stay: changes elsewhere in the
    // store (sign-ins, counters) leave it be.
    const uint64_t stamp = store->Stamp(spec.name);
    {
      std::lock_guard lk(cache.mu);
      auto it = cache.indexes.find(spec.name);
      if (it != cache.indexes.end() && it->second->stamp == stamp) index = it->second;
    }
    if (!index) {
      // Readers that miss together queue here. The first one builds, and the others find its index
      // in the second lookup instead of reading the collection again.
      std::lock_guard build(cache.buildMu);
      // Read again because the rows may have changed while this thread waited for buildMu.
      const uint64_t now_stamp = store->Stamp(spec.name);
      {
        std::lock_guard lk(cache.mu);
        auto it = cache.indexes.find(spec.name);
        if (it != cache.indexes.end() && it->second->stamp == now_stamp) index = it->second;
      }
      if (!index) {
        // Stamped with the rows it read, so a later edit always rebuilds.
        index = buildIndex(*store, spec);
        std::lock_guard lk(cache.mu);
        // The index replaced here lives on for as long as some ScopedRules still holds it in keep.
        cache.indexes[spec.name] = index;
      }
    }
  }
  out.unscoped = spec.perGroup ? index->unscopedGroups.count(std::string(group_id)) > 0 : index->unscopedAll;
  // Trimmed as buildIndex trims the stored bot, or the keys would not meet. The group is compared
  // as given.
  const std::string bot(base::TrimSpace(self_id));
  auto it = spec.perGroup ? index->scopes.find(scopeKey(bot, group_id)) : index->scopes.find(bot);
  if (it != index->scopes.end()) {
    // Both are raw pointers into the index, valid only while out.keep or a copy of it is held.
    out.rows = &it->second.rows;
    out.contains = it->second.contains.get();
  }
  out.keep = index;
  return out;
}

MatchText::MatchText(std::string_view text) : trimmed_(base::TrimSpace(text)) {}

// Computed on the first call, so scopes without containment rows do not pay for it. The fields are
// filled without a lock: one MatchText should not be shared between threads.
const std::string& MatchText::lowered() const {
  if (!haveLowered_) {
    lowered_ = base::ToLower(trimmed_);
    haveLowered_ = true;
  }
  return lowered_;
}

// Only containment ignores case. Pattern "Hi" as exact matches " Hi " but not "hi", while as
// containment it is found in "say HI". A regex may match anywhere in the trimmed text.
bool ruleMatches(const IndexedRule& rule, const MatchText& text) {
  switch (rule.kind) {
    case MatchKind::kExact:
      return text.trimmed() == rule.pattern;
    case MatchKind::kRegex:
      return rule.re != nullptr &&
             RE2::PartialMatch(re2::StringPiece(text.trimmed().data(), text.trimmed().size()), *rule.re);
    case MatchKind::kContains:
      return text.lowered().find(rule.lowered) != std::string::npos;
  }
  return false;
}

// Keeps references to both arguments, so they must outlive the matcher. A scope without rows
// leaves the candidates empty.
ScopeMatcher::ScopeMatcher(const ScopedRules& rules, const MatchText& text) : rules_(rules), text_(text) {
  if (rules.rows == nullptr) return;
  // Leaves hits_ empty, which makes matches() test each row itself.
  auto everyRow = [&] {
    candidates_.resize(rules.rows->size());
    for (size_t i = 0; i < candidates_.size(); ++i) candidates_[i] = i;
  };
  if (rules.contains == nullptr) {
    everyRow();
    return;
  }
  std::vector<int> found;
  re2::RE2::Set::ErrorInfo error{};
  const std::string& lowered = text.lowered();
  // Match returns false both when nothing was found and when it failed; only the error kind tells
  // them apart.
  if (!rules.contains->set->Match(re2::StringPiece(lowered.data(), lowered.size()), &found, &error) &&
      error.kind != re2::RE2::Set::kNoError) {
    everyRow();  // the automaton gave up: each row is tested on its own
    return;
  }
  // Sized to all the rows even when nothing was found, since an empty hits_ means there is no
  // automaton answer.
  hits_.assign(rules.rows->size(), false);
  std::vector<size_t> hit;
  for (int i : found) {
    if (i < 0 || static_cast<size_t>(i) >= rules.contains->rowOf.size()) continue;
    hits_[rules.contains->rowOf[i]] = true;
    hit.push_back(rules.contains->rowOf[i]);
  }
  // The merge needs ascending input, and the order of found is not relied on. Hits 5 and 1 with
  // other row 3 become candidates 1, 3, 5.
  std::sort(hit.begin(), hit.end());
  const auto& others = rules.contains->others;
  candidates_.reserve(hit.size() + others.size());
  std::merge(hit.begin(), hit.end(), others.begin(), others.end(), std::back_inserter(candidates_));
}

// i must be a position in a scope that has rows. A candidate of another kind has not been tested
// yet, so callers still have to ask here.
bool ScopeMatcher::matches(size_t i) const {
  const IndexedRule& rule = *(*rules_.rows)[i];
  if (rule.kind == MatchKind::kContains && !hits_.empty()) return hits_[i];
  return ruleMatches(rule, text_);
}

bool ruleInGroup(const IndexedRule& rule, std::string_view group_id) {
  if (rule.groups.empty()) return true;
  for (const auto& g : rule.groups) {
    if (g == group_id) return true;
  }
  return false;
}

// With the caches off each call wraps a newly read object, so callers hold the same pointer type
// either way.
std::shared_ptr<const nlohmann::json> cachedModuleSettings(Manager& m, std::string_view self_id,
                                                           std::string_view group_id, std::string_view module) {
  if (!m.rulesState().indexes->enabled) {
    return std::make_shared<const nlohmann::json>(services::groupModuleSettingsFor(m, self_id, group_id, module));
  }
  return services::sharedModuleSettingsFor(m, self_id, group_id, module);
}

// The word must equal the text exactly: neither side is trimmed or lower-cased here.
std::optional<datastore::Item> menuRow(Manager& m, std::string_view text) {
  const auto& store = m.suiteStore();
  if (!store) return std::nullopt;
  RuleIndexCache& cache = *m.rulesState().indexes;
  const uint64_t stamp = store->Stamp(datastore::kMenuCollection);
  std::shared_ptr<const std::unordered_map<std::string, datastore::Item>> menus;
  if (cache.enabled) {
    std::lock_guard lk(cache.menusMu);
    if (cache.menus && cache.menusStamp == stamp) menus = cache.menus;
  }
  if (!menus) {
    auto built = std::make_shared<std::unordered_map<std::string, datastore::Item>>();
    uint64_t rev = 0;
    // In the store's order (by sort): the first enabled row of a word wins.
    for (datastore::Item& row : store->Items(datastore::kMenuCollection, &rev)) {
      if (!enabled(row.Values())) continue;
      std::string word = str(row.Values(), "command");
      if (!word.empty()) built->emplace(std::move(word), std::move(row));
    }
    menus = built;
    std::lock_guard lk(cache.menusMu);
    // Builds are not serialized here, so a slow one may finish late: a table of stamp 7 does not
    // replace one of stamp 8. This caller still answers from the table it built.
    if (rev >= cache.menusStamp) {
      cache.menus = menus;
      cache.menusStamp = rev;
    }
  }
  auto it = menus->find(std::string(text));
  if (it == menus->end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin::rules
