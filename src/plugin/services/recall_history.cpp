/*
 * Keeps recent group messages in shards, each a locked map from a bot, group and member key to a
 * list with the newest entry at the back. Recording packs the event first, sweeps stale keys, then
 * appends under the lock of one shard. Lookups age a list before reading it and hand out unpacked
 * copies, so nothing returned refers to guarded memory. Bot and group alone choose the shard,
 * which lets a search across a group's members stay within one lock.
 */
#include "plugin/services/recall_history.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "plugin/manager.h"

namespace plugin::services {
namespace {

// Drops messages cached more than 24 hours before now (exactly 24 h stays).
void age(std::deque<RecallEntry>& list, base::SystemTime now) {
  // Entries are appended as they arrive, so the outdated ones form a prefix and the search can
  // stop at the first entry young enough.
  auto cutoff = now - kRecallHistoryAge;
  auto first = std::find_if(list.begin(), list.end(), [&](const RecallEntry& r) { return r.at >= cutoff; });
  list.erase(list.begin(), first);
}

// Ages every key and removes the empty ones, shard by shard; at most once a
// minute, by the one writer that claims the sweep.
void sweepQuiet(CommandsState& st, base::SystemTime now) {
  // This takes the lock of each shard in turn, so the caller must hold none of them.
  const auto t = now.time_since_epoch().count();
  auto last = st.recallSweptAt.load(std::memory_order_relaxed);
  const auto every = std::chrono::duration_cast<base::SystemTime::duration>(kRecallSweepEvery).count();
  // A clock that has moved backwards (t < last) does not wait out the minute; it sweeps and stores
  // the earlier time.
  if (t - last < every && t >= last) return;
  // Of several writers that read the same last time, one exchange succeeds; the others return
  // without sweeping.
  if (!st.recallSweptAt.compare_exchange_strong(last, t, std::memory_order_relaxed)) return;
  for (RecallShard& sh : st.recall) {
    std::lock_guard lock(sh.mu);
    for (auto it = sh.history.begin(); it != sh.history.end();) {
      age(it->second, now);
      if (it->second.empty()) {
        it = sh.history.erase(it);
      } else {
        ++it;
      }
    }
  }
}

RecallShard& shardOf(CommandsState& st, std::string_view self_id, std::string_view group_id) {
  // The member is left out of the hash on purpose of lookup: recalledMessage may know no member
  // and still has to find the entry in this one shard.
  return st.recall[groupShardHash(self_id, group_id) % kRecallShards];
}

// The image segments of a message, with their data copied out of the event.
std::vector<sdk::Segment> imageSegments(const std::vector<sdk::Segment>& message) {
  std::vector<sdk::Segment> out;
  for (const sdk::Segment& seg : message) {
    if (!seg.Data.present() || !seg.IsImage()) continue;
    out.emplace_back(seg.Type, sdk::SharedJson::FromText(std::string(seg.Data.text())));
  }
  return out;
}

std::string_view textOf(const RecallEntry& e, size_t i) {
  // The four short fields and the content lie end to end in one string. With lengths 5, 1, 1 and
  // 5, part 3 starts at 5+1+1=7 and part 4, the content, at 12; the content needs no stored length
  // because it runs to the end.
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) start += e.lengths[k];
  if (i < 4) return std::string_view(e.texts).substr(start, e.lengths[i]);
  return std::string_view(e.texts).substr(start);
}

RecallMessageRef unpack(const RecallEntry& e) {
  // The indexes follow the order in which pack joins the parts: user ID, nickname, card, role,
  // content. Changing one side requires changing the other.
  return RecallMessageRef{e.at,
                          e.seq,
                          e.random,
                          std::string(textOf(e, 0)),
                          std::string(textOf(e, 1)),
                          std::string(textOf(e, 2)),
                          std::string(textOf(e, 3)),
                          std::string(textOf(e, 4)),
                          e.images};
}

// Member names and roles are short: a length past 4 GiB cannot occur.
RecallEntry pack(const sdk::Event& ev, base::SystemTime now) {
  RecallEntry e;
  e.at = now;
  e.seq = ev.MsgSeq;
  e.random = ev.MsgRandom;
  const std::string* parts[4] = {&ev.Sender.UserID, &ev.Sender.Nickname, &ev.Sender.Card, &ev.Sender.Role};
  std::string content = ev.Text();
  size_t total = content.size();
  for (const std::string* p : parts) total += p->size();
  // One reservation for the exact total avoids regrowing the string while the parts are added.
  e.texts.reserve(total);
  for (size_t i = 0; i < 4; ++i) {
    e.lengths[i] = static_cast<uint32_t>(parts[i]->size());
    e.texts += *parts[i];
  }
  e.texts += content;
  e.images = imageSegments(ev.Message);
  return e;
}

}  // namespace

// Gives, for example, 10001|20002|30003. recalledMessage searches by the first two parts and their
// separators, so the order must stay.
std::string recallHistoryKey(std::string_view self_id, std::string_view group_id, std::string_view member) {
  std::string k;
  k.reserve(self_id.size() + group_id.size() + member.size() + 2);
  k.append(self_id).append("|").append(group_id).append("|").append(member);
  return k;
}

void recordRecallMessage(Manager& m, const sdk::Event& ev) {
  // Both numbers must be non-zero here, although a recall notice may later match on just one of
  // them.
  if (ev.SelfID.empty() || ev.GroupID.empty() || ev.Sender.UserID.empty() || ev.MsgSeq == 0 || ev.MsgRandom == 0) {
    return;
  }
  auto now = m.now();
  RecallEntry entry = pack(ev, now);
  std::string key = recallHistoryKey(ev.SelfID, ev.GroupID, ev.Sender.UserID);
  auto& st = m.commandsState();
  // Must run before the shard lock below is taken, since the sweep locks that same shard too.
  sweepQuiet(st, now);
  auto& sh = shardOf(st, ev.SelfID, ev.GroupID);
  std::lock_guard lock(sh.mu);
  auto& list = sh.history[key];
  // The sweep runs at most once a minute, so this list may still hold entries that have expired
  // since.
  age(list, now);
  list.push_back(std::move(entry));
  while (list.size() > kRecallHistoryMax) list.pop_front();
}

std::optional<RecallMessageRef> recalledMessage(Manager& m, const sdk::Event& ev) {
  if (ev.SelfID.empty() || ev.GroupID.empty()) return std::nullopt;
  // The closing separator keeps group 20002 from also matching keys of group 200021.
  std::string prefix = ev.SelfID + "|" + ev.GroupID + "|";
  auto now = m.now();
  auto& sh = shardOf(m.commandsState(), ev.SelfID, ev.GroupID);
  std::lock_guard lock(sh.mu);
  for (auto& [key, list] : sh.history) {
    if (!key.starts_with(prefix)) continue;
    age(list, now);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!ev.UserID.empty() && ev.UserID != textOf(*it, 0)) continue;
      // Either number is enough, and a zero in the notice means unknown and matches nothing.
      // Walking from the back returns the member's newest match.
      if ((ev.MsgSeq != 0 && ev.MsgSeq == it->seq) || (ev.MsgRandom != 0 && ev.MsgRandom == it->random)) {
        return unpack(*it);
      }
    }
  }
  return std::nullopt;
}

std::vector<RecallMessageRef> recentRecallMessages(Manager& m, std::string_view self_id, std::string_view group_id,
                                                   std::string_view member, int64_t limit) {
  // A negative limit must stop here; cast to size_t below it would become a huge count.
  if (limit <= 0) return {};
  auto now = m.now();
  auto& sh = shardOf(m.commandsState(), self_id, group_id);
  std::lock_guard lock(sh.mu);
  // find, unlike the index operator, adds no empty key for a member who was never recorded.
  auto it = sh.history.find(recallHistoryKey(self_id, group_id, member));
  if (it == sh.history.end()) return {};
  age(it->second, now);
  std::vector<RecallMessageRef> out;
  size_t n = std::min(static_cast<size_t>(limit), it->second.size());
  out.reserve(n);
  for (auto r = it->second.rbegin(); out.size() < n; ++r) out.push_back(unpack(*r));
  return out;
}

void forgetRecalledMessages(Manager& m, std::string_view self_id, std::string_view group_id,
                            std::string_view member, const std::vector<RecallMessageRef>& messages) {
  if (messages.empty()) return;
  std::set<std::pair<uint64_t, uint64_t>> gone;
  for (const auto& r : messages) gone.emplace(r.seq, r.random);
  auto& sh = shardOf(m.commandsState(), self_id, group_id);
  std::lock_guard lock(sh.mu);
  auto it = sh.history.find(recallHistoryKey(self_id, group_id, member));
  if (it == sh.history.end()) return;
  // Both numbers must match for removal. A list emptied here keeps its key until a later sweep
  // erases it.
  std::erase_if(it->second, [&](const RecallEntry& r) { return gone.contains({r.seq, r.random}); });
}

size_t recallHistoryKeys(Manager& m) {
  size_t n = 0;
  for (auto& sh : m.commandsState().recall) {
    // Shards are locked one after another, so with writers running the sum is no snapshot; keys
    // with emptied lists count as well.
    std::lock_guard lock(sh.mu);
    n += sh.history.size();
  }
  return n;
}

}  // namespace plugin::services
