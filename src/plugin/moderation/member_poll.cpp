// Member-list polling: joins and admin changes whose framework notice never
// arrived are found by comparing each managed group's member list with the
// one seen at the previous poll, and replayed as synthetic notices through
// the notice pipeline; listed members and applicants of groups with a black
// list are handed to the join admission step. One request at a time per connection, at most 50 per
// second, 2 s from the end of one round to the start of the next.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/numbers.h"
#include "base/scope.h"
#include "base/sync.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_poll.h"
#include "plugin/moderation/join_memory.h"
#include "plugin/moderation/links.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/poll_index.h"
#include "plugin/moderation/state.h"
#include "plugin/services/group_record.h"
#include "plugin/services/member_names.h"
#include "plugin/services/privileges.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::moderation {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollPause = 2s;
// Set on the context of each member-list request. A group whose request fails is skipped for this
// round and asked again in the next.
constexpr auto kFetchTimeout = 5s;
// At most 50 member-list requests a second per connection.
constexpr auto kRequestSpacing = 20ms;
// Ten new members are replayed, eleven are not: a jump that large refreshes the snapshot without
// any notices.
constexpr size_t kMaxReplayedJoins = 10;

// Waits d on the manager's clock; false when ctx ended first.
bool pause(Manager& m, const base::ContextPtr& ctx, base::Nanos d) {
  // Shared with the timer callback, which may still hold the event when this function has already
  // returned.
  auto wake = std::make_shared<base::Event>();
  uint64_t timer = m.after(d, [wake] { wake->Set(); });
  bool woke = wake->Wait(*ctx);
  // Needed only when ctx ended first; after a normal wake the timer has already fired.
  if (!woke) m.cancelAfter(timer);
  return woke;
}

// A digest of what the name cache takes from a list: number, card and
// nickname of every member, in list order.
uint64_t nameDigest(const std::vector<sdk::Member>& members) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The byte 0xff never occurs in valid UTF-8, so it marks field ends without doubt: "ab" then
    // "c" hashes differently from "a" then "bc".
    h = (h ^ 0xff) * 1099511628211ull;  // field end
  };
  for (const auto& mem : members) {
    mix(mem.UIN);
    mix(mem.Card);
    mix(mem.Nickname);
  }
  return h ^ members.size();
}

// Refreshes the name cache unless the names are those of the last list.
void rememberListNames(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                       const std::vector<sdk::Member>& members) {
  // Computed before taking the lock, so a long list doesn't hold up the other users of joinPollMu.
  const uint64_t digest = nameDigest(members);
  {
    State& st = m.moderationState();
    std::lock_guard lk(st.joinPollMu);
    // One lookup covers both cases: a new key is added and goes on to the refresh, while a known
    // key with an equal digest stops here.
    auto [it, added] = st.memberNameDigests.try_emplace(key, digest);
    if (!added && it->second == digest) return;
    it->second = digest;
  }
  // Called after the lock is released, as it may take longer than the map work above.
  services::rememberMembers(m, bot, group, members);
}

sdk::Event syntheticNotice(const std::string& bot, const std::string& group, const sdk::Member& mem,
                           std::string notice_type, std::string sub_type) {
  sdk::Event ev;
  ev.PostType = "group_notice";
  ev.NoticeType = std::move(notice_type);
  ev.SubType = std::move(sub_type);
  ev.SelfID = bot;
  ev.GroupID = group;
  // Trimmed so that keys built from this event match those of the snapshots.
  ev.UserID = std::string(base::TrimSpace(mem.UIN));
  ev.Sender.UserID = ev.UserID;
  ev.Sender.Nickname = mem.Nickname;
  ev.Sender.Card = mem.Card;
  ev.Sender.Role = mem.Role;
  return ev;
}

// The value of a plain decimal number without leading zeros, so that it
// prints back to the same text.
std::optional<uint64_t> decimal(std::string_view qq) {
  // Nineteen digits always fit, since 9999999999999999999 is below the uint64_t maximum of
  // 18446744073709551615. "007" stays text, because as a number it would merge with "7".
  if (qq.size() > 19 || (qq.size() > 1 && qq[0] == '0')) return std::nullopt;
  return base::ReadDigits(qq);
}

template <typename T, typename V>
void sortedInsert(std::vector<T>& out, const V& v) {
  // Keeps the vector sorted and free of duplicates, which the binary searches rely on.
  auto it = std::lower_bound(out.begin(), out.end(), v);
  if (it == out.end() || *it != v) out.insert(it, T(v));
}

template <typename T, typename V>
void sortedErase(std::vector<T>& out, const V& v) {
  auto it = std::lower_bound(out.begin(), out.end(), v);
  if (it != out.end() && *it == v) out.erase(it);
}

}  // namespace

MemberSnapshot::MemberSnapshot(std::initializer_list<std::string_view> qqs)
    : MemberSnapshot(std::vector<std::string_view>(qqs)) {}

// Plain numbers are kept as 8-byte integers and everything else as strings. Later lookups split by
// the same decimal() test, so a member is always searched for in the vector it was stored in.
MemberSnapshot::MemberSnapshot(const std::vector<std::string_view>& qqs) {
  numbers_.reserve(qqs.size());
  for (std::string_view qq : qqs) {
    if (auto n = decimal(qq)) {
      numbers_.push_back(*n);
    } else {
      others_.emplace_back(qq);
    }
  }
  std::sort(numbers_.begin(), numbers_.end());
  numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
  // Room was reserved for all entries, but duplicates and non-numeric ones leave some unused, and
  // a snapshot stays in memory between polls.
  numbers_.shrink_to_fit();
  std::sort(others_.begin(), others_.end());
  others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
}

size_t MemberSnapshot::count(std::string_view qq) const {
  if (auto n = decimal(qq)) return std::binary_search(numbers_.begin(), numbers_.end(), *n) ? 1 : 0;
  // std::less<> compares the stored strings with the view directly, without building a temporary
  // string.
  return std::binary_search(others_.begin(), others_.end(), qq, std::less<>()) ? 1 : 0;
}

void MemberSnapshot::insert(std::string_view qq) {
  if (auto n = decimal(qq)) {
    sortedInsert(numbers_, *n);
  } else {
    sortedInsert(others_, std::string(qq));
  }
}

void MemberSnapshot::erase(std::string_view qq) {
  if (auto n = decimal(qq)) {
    sortedErase(numbers_, *n);
  } else {
    sortedErase(others_, std::string(qq));
  }
}

size_t MemberSnapshot::bytes() const {
  size_t total = numbers_.capacity() * sizeof(uint64_t) + others_.capacity() * sizeof(std::string);
  // Strings with a capacity up to 15 are taken to live inside the string object, already counted
  // above. Longer ones add their buffer and its terminator: a capacity of 30 adds 31.
  for (const auto& s : others_) total += s.capacity() > 15 ? s.capacity() + 1 : 0;
  return total;
}

AdminRoleSnapshot::AdminRoleSnapshot(std::initializer_list<std::pair<std::string_view, bool>> roles)
    : AdminRoleSnapshot(std::vector<std::pair<std::string_view, bool>>(roles)) {}

AdminRoleSnapshot::AdminRoleSnapshot(const std::vector<std::pair<std::string_view, bool>>& roles) {
  numbers_.reserve(roles.size());
  for (const auto& [qq, admin] : roles) {
    if (auto n = decimal(qq)) {
      numbers_.push_back({*n, admin});
    } else {
      others_.emplace_back(std::string(qq), admin);
    }
  }
  // Stable, then the last of each run of equal numbers is kept.
  auto keep_last = [](auto& v, auto key) {
    // A stable sort keeps equal numbers in list order, so the last of a run is also the last in
    // the list: (5, admin), (7, admin), (5, member) becomes (5, member), (7, admin).
    std::stable_sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    size_t out = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i + 1 < v.size() && key(v[i + 1]) == key(v[i])) continue;
      if (out != i) v[out] = std::move(v[i]);  // never a self-move
      ++out;
    }
    v.resize(out);
  };
  keep_last(numbers_, [](const Numbered& x) { return x.qq; });
  keep_last(others_, [](const std::pair<std::string, bool>& x) -> const std::string& { return x.first; });
  numbers_.shrink_to_fit();
}

// An empty result means the member is unknown here, which callers must keep apart from false, a
// known plain member.
std::optional<bool> AdminRoleSnapshot::role(std::string_view qq) const {
  if (auto n = decimal(qq)) {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), *n,
                               [](const Numbered& x, uint64_t v) { return x.qq < v; });
    if (it != numbers_.end() && it->qq == *n) return it->admin;
    return std::nullopt;
  }
  auto it = std::lower_bound(others_.begin(), others_.end(), qq,
                             [](const std::pair<std::string, bool>& x, std::string_view v) { return x.first < v; });
  if (it != others_.end() && it->first == qq) return it->second;
  return std::nullopt;
}

void AdminRoleSnapshot::set(std::string_view qq, bool is_admin) {
  if (auto n = decimal(qq)) {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), *n,
                               [](const Numbered& x, uint64_t v) { return x.qq < v; });
    if (it != numbers_.end() && it->qq == *n) {
      it->admin = is_admin;
    } else {
      // The position from lower_bound is also the right place to insert, so the order holds
      // without sorting again.
      numbers_.insert(it, {*n, is_admin});
    }
    return;
  }
  auto it = std::lower_bound(others_.begin(), others_.end(), qq,
                             [](const std::pair<std::string, bool>& x, std::string_view v) { return x.first < v; });
  if (it != others_.end() && it->first == qq) {
    it->second = is_admin;
  } else {
    others_.emplace(it, std::string(qq), is_admin);
  }
}

size_t AdminRoleSnapshot::bytes() const {
  // sizeof does not evaluate others_[0], so an empty vector is no problem.
  size_t total = numbers_.capacity() * sizeof(Numbered) + others_.capacity() * sizeof(others_[0]);
  for (const auto& s : others_) total += s.first.capacity() > 15 ? s.first.capacity() + 1 : 0;
  return total;
}

void detectJoinedMembers(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                         const std::vector<sdk::Member>& members) {
  // These views point into members, which outlives them; the snapshot built from them makes its
  // own copies.
  std::vector<std::string_view> qqs;
  qqs.reserve(members.size());
  for (const auto& mem : members) {
    std::string_view qq = base::TrimSpace(mem.UIN);
    if (!qq.empty()) qqs.push_back(qq);
  }
  // An empty list must not replace the snapshot, or at the next poll every member would look new.
  if (qqs.empty()) return;
  MemberSnapshot fresh(qqs);
  const base::SystemTime now = m.now();
  std::vector<std::string_view> added;
  bool baseline = false;
  {
    State& st = m.moderationState();
    std::lock_guard lk(st.joinPollMu);
    auto prev = st.joinMemberSnapshots.find(key);
    // The first list seen for a group only sets the baseline, since nothing tells who in it joined
    // recently.
    baseline = prev == st.joinMemberSnapshots.end();
    if (!baseline) {
      std::string recent_key = key + "/";
      for (std::string_view qq : qqs) {
        if (prev->second.count(qq)) continue;
        // Cuts the key back to "bot/group/" for each member, reusing one buffer instead of
        // building a new string.
        recent_key.resize(key.size() + 1);
        recent_key.append(qq);
        auto recent = st.recentFrameworkJoins.find(recent_key);
        // This join was already reported by a notice. The member still enters the new snapshot, so
        // it won't show up as new once the window has passed.
        if (recent != st.recentFrameworkJoins.end() && recent->second > now) continue;
        added.push_back(qq);
      }
    }
    // Replaced as a whole, which also drops members who left, and done even when too many are new,
    // so the next poll compares against this list.
    st.joinMemberSnapshots[key] = std::move(fresh);
    std::erase_if(st.recentFrameworkJoins, [now](const auto& e) { return e.second < now; });
  }
  if (baseline || added.empty()) return;
  // A list naming a member twice still counts one join.
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  if (added.size() > kMaxReplayedJoins) {
    m.logger().Warn("入群补偿检测发现成员列表大幅变化，仅刷新基线",
                    {{"self_id", bot}, {"group_id", group}, {"new_members", added.size()}});
    return;
  }
  for (std::string_view qq : added) {
    // Always finds an entry, because each number in added was taken from members by the same
    // trimming.
    auto mem = std::find_if(members.begin(), members.end(),
                            [qq](const sdk::Member& x) { return base::TrimSpace(x.UIN) == qq; });
    sdk::Event ev = syntheticNotice(bot, group, *mem, "group_increase", "increase");
    m.logger().Info("成员列表检测到新增成员，补偿执行入群逻辑", {{"self_id", bot}, {"group_id", group}, {"user_id", std::string(qq)}});
    EventContext ectx(m.clock());
    // Runs without joinPollMu, which the remember functions lock themselves. The pipeline may be
    // unset, in which case nothing is called.
    if (const auto& notice = m.moderationState().noticePipeline) notice(m, ectx, ev);
  }
}

void detectAdminRoleChanges(Manager& m, const std::string& bot, const std::string& group, const std::string& key,
                            const std::vector<sdk::Member>& members) {
  std::vector<std::pair<std::string_view, bool>> roles;
  roles.reserve(members.size());
  for (const auto& mem : members) {
    std::string_view qq = base::TrimSpace(mem.UIN);
    TrackedRole r = trackedAdminRole(mem.Role);
    // Owners and unknown roles stay out of the snapshot, so a change to or from them is not
    // reported as an admin change.
    if (qq.empty() || !r.tracked) continue;
    roles.emplace_back(qq, r.is_admin);
  }
  // A list without a single tracked role leaves the previous snapshot in place.
  if (roles.empty()) return;
  AdminRoleSnapshot fresh(roles);
  const base::SystemTime now = m.now();
  std::vector<std::pair<std::string, bool>> changes;
  {
    State& st = m.moderationState();
    std::lock_guard lk(st.joinPollMu);
    auto prev = st.adminRoleSnapshots.find(key);
    if (prev != st.adminRoleSnapshots.end()) {
      for (const auto& [qq, ignored] : roles) {
        // Read back from the new snapshot and not from the list entry: if a member is listed twice
        // with different roles, the last one counts for both.
        const std::optional<bool> now_admin = fresh.role(qq);
        const std::optional<bool> was = prev->second.role(qq);
        // A member missing from the old snapshot is no change; someone who joins as an admin is
        // only recorded.
        if (was && *was != *now_admin) changes.emplace_back(std::string(qq), *now_admin);
      }
    }
    st.adminRoleSnapshots[key] = std::move(fresh);
    std::erase_if(st.recentAdminChanges, [now](const auto& e) { return e.second < now; });
  }
  if (changes.empty()) return;
  // The cached admins of the group are stale now.
  services::invalidateAdminCache(m, bot, group);
  std::sort(changes.begin(), changes.end());
  // A member listed twice yields two equal pairs, reduced here to a single notice.
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  for (const auto& change : changes) {
    const std::string& qq = change.first;
    const bool is_admin = change.second;
    // The first entry of the member in the list.
    auto mem = std::find_if(members.begin(), members.end(), [&qq](const sdk::Member& x) {
      // The same conditions as when roles was filled, so an entry is sure to be found.
      return base::TrimSpace(x.UIN) == qq && trackedAdminRole(x.Role).tracked;
    });
    sdk::Event ev = syntheticNotice(bot, group, *mem, "group_admin", is_admin ? "admin_set" : "admin_unset");
    m.logger().Info("成员列表检测到管理员状态变化，补偿执行上下管提示",
                    {{"self_id", bot}, {"group_id", group}, {"user_id", qq}, {"is_admin", is_admin}});
    EventContext ectx(m.clock());
    if (const auto& notice = m.moderationState().noticePipeline) notice(m, ectx, ev);
  }
}

// One round over all online bots. The key sets collect the groups still planned, and the end of
// the round prunes the stored data by them. The early returns skip that pruning on purpose: with
// half-filled sets it would drop the snapshots of groups not yet reached, and joins there would be
// lost in a new baseline.
void pollJoinedMembers(Manager& m, const base::ContextPtr& ctx, PollPacer& pacer) {
  std::set<std::string> join_keys, admin_keys, polled_keys;
  for (const std::string& bot : m.onlineBots()) {
    if (ctx->Done()) return;
    const std::shared_ptr<const PollPlan> planned = pollPlan(m, bot);
    if (!planned) return;
    const PollPlan& plans = *planned;
    std::set<std::string> blacklist_groups;
    for (const auto& entry : plans) {
      if (entry.second.blacklist) blacklist_groups.insert(entry.first);
    }
    // Uses the same pacer as the member lists, so both kinds of request share one rate limit.
    if (!blacklist_groups.empty()) pollBlacklistApplications(m, ctx, pacer, bot, blacklist_groups);
    for (const auto& [group, plan] : plans) {
      const std::string key = joinPollKey(bot, group);
      if (plan.join) join_keys.insert(key);
      if (plan.admin) admin_keys.insert(key);
      // Entered before the request is made, so a failed read does not cost the group its snapshot.
      polled_keys.insert(key);
      if (!pacer.next(m, ctx)) return;
      auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
      // Cancels the request's context at the end of each pass, including the continue after a
      // failed read.
      base::ScopeExit end_ctx(cancel);
      auto members = m.sdk().Members(fetch_ctx, bot, group);
      if (!members) {
        m.logger().Debug("入群补偿检测读取成员列表失败",
                         {{"self_id", bot}, {"group_id", group}, {"error", members.error().message()}});
        continue;
      }
      rememberListNames(m, bot, group, key, *members);
      if (plan.blacklist) enforceBlacklistedMembers(m, ctx, bot, group, *members);
      if (plan.join) detectJoinedMembers(m, bot, group, key, *members);
      if (plan.admin) detectAdminRoleChanges(m, bot, group, key, *members);
    }
  }
  State& st = m.moderationState();
  std::lock_guard lk(st.joinPollMu);
  // A group that has left the plan loses its snapshot. If it returns later it starts from a fresh
  // baseline, so members who joined meanwhile are not replayed.
  std::erase_if(st.joinMemberSnapshots, [&](const auto& e) { return !join_keys.count(e.first); });
  std::erase_if(st.adminRoleSnapshots, [&](const auto& e) { return !admin_keys.count(e.first); });
  std::erase_if(st.memberNameDigests, [&](const auto& e) { return !polled_keys.count(e.first); });
}

bool PollPacer::next(Manager& m, const base::ContextPtr& ctx) {
  const base::SystemTime now = m.now();
  // The first request goes out at once. After that the gap is measured between the moments
  // requests are let through: 5 ms after the last one this waits 15 ms, and after 30 ms not at
  // all.
  if (started_ && now < last_ + kRequestSpacing) {
    if (!pause(m, ctx, last_ + kRequestSpacing - now)) return false;
  }
  started_ = true;
  // Reads the clock again, because the wait above has moved it on.
  last_ = m.now();
  return true;
}

void joinMemberPollLoop(Manager& m, const base::ContextPtr& ctx) {
  // Without a suite store the loop ends at once and the connection is not polled.
  if (!m.suiteStore()) return;
  PollPacer pacer;
  uint64_t failures = 0;
  // The pause comes first, so the first round starts 2 s after the call; when ctx ends, pause
  // returns false and the loop stops.
  while (pause(m, ctx, kPollPause)) {
    // A failed round is counted and logged; polling goes on with the next.
    try {
      pollJoinedMembers(m, ctx, pacer);
    } catch (const std::exception& e) {
      // The counter covers all failed rounds since the loop began; a good round does not reset it.
      m.logger().Error("入群补偿检测本轮异常", {{"error", e.what()}, {"failures", ++failures}});
    } catch (...) {
      m.logger().Error("入群补偿检测本轮异常", {{"error", "unknown"}, {"failures", ++failures}});
    }
  }
}

}  // namespace plugin::moderation
