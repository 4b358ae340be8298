#include "plugin/services/speech_stats.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/commands_state.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

std::string groupIndex(std::string_view bot, std::string_view group) {
  std::string k(bot);
  k += '|';
  k += group;
  return k;
}

// The shard of a "bot|group" index.
size_t speechShardOf(std::string_view index) {
  const size_t bar = std::min(index.find('|'), index.size());
  return groupShardHash(index.substr(0, bar), index.substr(std::min(bar + 1, index.size()))) % kSpeechShards;
}

SpeechShard& shardOf(CommandsState& st, std::string_view index) { return st.speechShards[speechShardOf(index)]; }

base::SystemTime fromLocal(std::tm tm) {
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<base::SystemTime::duration>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

std::tm localMidnight(base::SystemTime t) {
  std::tm tm = base::LocalTime(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return tm;
}

bool parseTwoOrMore(std::string_view s, int& out) {
  auto v = base::ParseWholeText(s, {.min = std::numeric_limits<int>::min(), .max = std::numeric_limits<int>::max()});
  if (v) out = static_cast<int>(*v);
  return v.has_value();
}

// "YYYY-MM-DD" as the local midnight of that day.
bool parseLocalDate(std::string_view date, base::SystemTime& out) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int y = 0, mo = 0, d = 0;
  if (!parseTwoOrMore(date.substr(0, 4), y) || !parseTwoOrMore(date.substr(5, 2), mo) ||
      !parseTwoOrMore(date.substr(8, 2), d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  out = fromLocal(tm);
  return true;
}

// Splits "qq|date" of one group's table.
bool splitMemberKey(std::string_view key, std::string_view& qq, std::string_view& date) {
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  qq = key.substr(0, bar);
  date = key.substr(bar + 1);
  return date.find('|') == std::string_view::npos;
}

// Sums per member over the period; the date of each key is parsed once per
// distinct date text.
template <class F>
void forEachInPeriod(const TextMap<int64_t>& table, const speechPeriod& period, F&& f) {
  std::map<std::string_view, bool, std::less<>> inside;
  for (const auto& [key, count] : table) {
    std::string_view qq, date;
    if (!splitMemberKey(key, qq, date)) continue;
    auto it = inside.find(date);
    if (it == inside.end()) {
      base::SystemTime day;
      bool ok = parseLocalDate(date, day) && day >= period.start && day < period.end;
      it = inside.emplace(date, ok).first;
    }
    if (it->second) f(qq, count);
  }
}

// Notes a count of the shard (its lock held) for the next write.
void markDirty(SpeechShard& shard, std::string_view index, std::string_view member) {
  auto d = shard.dirty.find(index);
  if (d == shard.dirty.end()) d = shard.dirty.emplace(std::string(index), TextSet{}).first;
  if (!d->second.contains(member)) d->second.emplace(member);
}

void queueFlush(Manager& m);
void scheduleRetry(Manager& m);

// Whether the three numbers of "bot|group|qq|date" are in their one form;
// when not, *out is the key with them put so, or empty when one is no number.
bool canonicalSpeechKey(std::string_view key, size_t first, size_t second, std::string& out) {
  const size_t third = key.find('|', second + 1);
  if (third == std::string_view::npos) return true;  // no date: never counted, kept as it was
  const std::string_view parts[] = {key.substr(0, first), key.substr(first + 1, second - first - 1),
                                    key.substr(second + 1, third - second - 1)};
  bool same = true;
  std::string numbers[3];
  for (int i = 0; i < 3; ++i) {
    numbers[i] = sdk::CanonicalID(parts[i]);
    if (numbers[i].empty()) {
      out.clear();
      return false;
    }
    same = same && numbers[i] == parts[i];
  }
  if (same) return true;
  out = numbers[0] + "|" + numbers[1] + "|" + numbers[2] + std::string(key.substr(third));
  return false;
}

// The messages counted in put (new counts by key) that the data file's
// counts lack.
unsigned long unwrittenMessages(const datastore::Store& store, const nlohmann::json& put) {
  const datastore::JsonPtr doc = store.SettingsDoc(kSpeechSettingsKey);
  const nlohmann::json* stored = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("counts");
    if (it != doc->end() && it->is_object()) stored = &*it;
  }
  double n = 0;
  for (const auto& [key, count] : put.items()) {
    const double had = stored ? num(*stored, key) : 0;
    const double now = count.is_number() ? count.get<double>() : 0;
    if (std::isfinite(had) && now > had) n += now - had;
  }
  return static_cast<unsigned long>(std::min(n, 1e18));
}

// Writes the counts changed since the last write (always, when always is
// set: the time of the write changes even without a count). The last write
// (last) closes every shard as it takes its counts, so that no count comes
// after it.
void flushSpeech(Manager& m, bool always, bool last = false) {
  const auto& store = m.suiteStore();
  if (!store) return;
  auto& st = m.commandsState();
  std::lock_guard writer(st.speechFlushMu);
  // Both cleared before any shard is read: every count this write misses
  // is counted towards the next one, which it queues once there are
  // kSpeechWriteEvery.
  st.speechUnwritten.store(0);
  st.speechFlushPending.store(false);
  // Each shard's changed keys are taken with their counts under its lock, so
  // every count written is one the table held, and a later count marks its
  // key again for the next write.
  std::array<TextMap<TextSet>, kSpeechShards> taken;
  nlohmann::json put = nlohmann::json::object();
  std::vector<std::string> removed;
  for (size_t i = 0; i < kSpeechShards; ++i) {
    SpeechShard& shard = st.speechShards[i];
    std::unique_lock lk(shard.mu);
    if (last) shard.closed = true;
    if (shard.dirty.empty()) continue;
    taken[i].swap(shard.dirty);
    for (const auto& [index, members] : taken[i]) {
      auto g = shard.groups.find(std::string_view(index));
      for (const auto& member : members) {
        std::string key = index + "|" + member;
        const TextMap<int64_t>::const_iterator c =
            g == shard.groups.end() ? TextMap<int64_t>::const_iterator() : g->second.find(std::string_view(member));
        if (g != shard.groups.end() && c != g->second.end()) {
          put[std::move(key)] = c->second;
        } else {
          removed.push_back(std::move(key));
        }
      }
    }
  }
  if (last) st.speechClosed = true;
  if (put.empty() && removed.empty() && !always) return;
  const size_t changed = put.size() + removed.size();
  const size_t stale = st.speechStale.size();
  removed.insert(removed.end(), st.speechStale.begin(), st.speechStale.end());
  base::Status saved = store->PatchRuntimeSettings(kSpeechSettingsKey, "counts", put, removed,
                                                   {{"updated_at", base::FormatRFC3339(m.now())}});
  if (saved) {
    st.speechStale.erase(st.speechStale.begin(), st.speechStale.begin() + static_cast<std::ptrdiff_t>(stale));
    return;
  }
  // Still to write: the keys go back, and a later write sends them with
  // whatever their counts are then.
  for (size_t i = 0; i < kSpeechShards; ++i) {
    if (taken[i].empty()) continue;
    SpeechShard& shard = st.speechShards[i];
    std::unique_lock lk(shard.mu);
    for (const auto& [index, members] : taken[i]) {
      for (const auto& member : members) markDirty(shard, index, member);
    }
  }
  if (st.speechClosed) {
    // No retry comes after the last write: say what the file lacks, in
    // counted messages (and member counts whose clearing it lacks).
    constexpr std::string_view kLost = "发言统计最后一次写入失败，计数未写入数据文件";
    const unsigned long messages = unwrittenMessages(*store, put);
    const auto cleared = static_cast<unsigned long>(changed - put.size());
    if (cleared == 0) {
      m.logger().Error(kLost, {{"messages", messages}, {"error", saved.error()}});
    } else {
      m.logger().Error(kLost, {{"messages", messages}, {"cleared", cleared}, {"error", saved.error()}});
    }
    return;
  }
  if (!st.speechFlushPending.exchange(true)) scheduleRetry(m);
}

// The write, on a background worker: the counting event's worker does not
// wait for the journal.
void queueFlush(Manager& m) {
  std::weak_ptr<Manager> weak = m.weak_from_this();
  if (!m.queueBackgroundTask("发言统计写入", [weak] {
        if (auto mgr = weak.lock()) flushSpeechStats(*mgr);
      })) {
    // Closed: Close writes the table itself.
    m.commandsState().speechFlushPending.store(false);
  }
}

// A failed write is tried again after a pause, without waiting for more
// messages.
void scheduleRetry(Manager& m) {
  std::weak_ptr<Manager> weak = m.weak_from_this();
  services::CommandsState* st = &m.commandsState();
  uint64_t id = m.afterInBackground(
      kSpeechRetryDelay, "发言统计写入",
      [weak] {
        if (auto mgr = weak.lock()) flushSpeechStats(*mgr);
      },
      // Later counts queue the write again.
      [st] { st->speechFlushPending.store(false); });
  if (id == 0) {
    // Closed: Close writes the table itself.
    m.commandsState().speechFlushPending.store(false);
  }
}

}  // namespace

speechPeriod speechPeriodOf(SpeechPeriodKind kind, base::SystemTime now) {
  std::tm start = localMidnight(now);
  std::tm end = start;
  switch (kind) {
    case SpeechPeriodKind::Today:
      end.tm_mday += 1;
      break;
    case SpeechPeriodKind::LastSevenDays:
      start.tm_mday -= 6;
      end.tm_mday += 1;
      break;
    case SpeechPeriodKind::ThisMonth:
      start.tm_mday = end.tm_mday = 1;
      end.tm_mon += 1;
      break;
    case SpeechPeriodKind::ThisYear:
      start.tm_mday = end.tm_mday = 1;
      start.tm_mon = end.tm_mon = 0;
      end.tm_year += 1;
      break;
  }
  return {fromLocal(start), fromLocal(end)};
}

std::string speechKey(std::string_view bot, std::string_view group, std::string_view qq, base::SystemTime t) {
  std::string k = groupIndex(base::TrimSpace(bot), base::TrimSpace(group));
  k += '|';
  k += base::TrimSpace(qq);
  k += '|';
  k += base::FormatLocalDate(t);
  return k;
}

void recordSpeechFor(Manager& m, std::string_view bot, std::string_view group, std::string_view qq) {
  bot = base::TrimSpace(bot);
  group = base::TrimSpace(group);
  qq = base::TrimSpace(qq);
  if (bot.empty() || group.empty() || qq.empty()) return;
  // Both keys are built in buffers each thread reuses; the tables are looked
  // up by view and copy a key only when it is new.
  thread_local std::string index;
  index.assign(bot);
  index += '|';
  index += group;
  // The local date changes rarely; formatting it takes the C library's zone
  // lock, so each thread keeps the last one it made.
  thread_local int64_t lastSecond = INT64_MIN;
  thread_local std::string lastDate;
  base::SystemTime now = m.now();
  if (int64_t second = base::UnixSeconds(now); second != lastSecond) {
    lastDate = base::FormatLocalDate(now);
    lastSecond = second;
  }
  thread_local std::string member;
  member.assign(qq);
  member += '|';
  member += lastDate;
  auto& st = m.commandsState();
  SpeechShard& shard = shardOf(st, index);
  {
    std::unique_lock lk(shard.mu);
    if (shard.closed) return;
    auto g = shard.groups.find(std::string_view(index));
    if (g == shard.groups.end()) g = shard.groups.emplace(index, TextMap<int64_t>{}).first;
    auto c = g->second.find(std::string_view(member));
    if (c == g->second.end()) {
      g->second.emplace(member, 1);
    } else {
      ++c->second;
    }
    markDirty(shard, index, member);
  }
  // After the count: a writer that cleared the tally before reading this
  // shard either saw the count or leaves it to the next write, which this
  // tally queues.
  if (st.speechUnwritten.fetch_add(1) + 1 >= kSpeechWriteEvery && m.suiteStore() &&
      !st.speechFlushPending.exchange(true))
    queueFlush(m);
}

void recordSpeech(Manager& m, const sdk::Event& ev) {
  std::string qq = base::Trimmed(ev.Sender.UserID);
  if (qq.empty()) qq = base::Trimmed(ev.UserID);
  recordSpeechFor(m, ev.SelfID, ev.GroupID, qq);
}

int64_t speechCount(Manager& m, std::string_view bot, std::string_view group, std::string_view qq,
                    const speechPeriod& period) {
  auto& st = m.commandsState();
  std::string index = groupIndex(bot, group);
  int64_t sum = 0;
  SpeechShard& shard = shardOf(st, index);
  std::shared_lock lk(shard.mu);
  auto it = shard.groups.find(std::string_view(index));
  if (it == shard.groups.end()) return 0;
  forEachInPeriod(it->second, period, [&](std::string_view who, int64_t count) {
    if (qq.empty() || who == qq) sum += count;
  });
  return sum;
}

std::pair<int64_t, std::vector<speechRank>> speechRanks(Manager& m, std::string_view bot, std::string_view group,
                                                        const speechPeriod& period) {
  auto& st = m.commandsState();
  std::string index = groupIndex(bot, group);
  std::unordered_map<std::string, int64_t> per;
  int64_t total = 0;
  {
    SpeechShard& shard = shardOf(st, index);
    std::shared_lock lk(shard.mu);
    auto it = shard.groups.find(std::string_view(index));
    if (it != shard.groups.end()) {
      forEachInPeriod(it->second, period, [&](std::string_view who, int64_t count) {
        // Only a number is anybody: a line of the ranking may become a
        // mention of it.
        if (sdk::CanonicalID(who) != who) return;
        per[std::string(who)] += count;
        total += count;
      });
    }
  }
  std::vector<speechRank> ranks;
  ranks.reserve(per.size());
  for (auto& [qq, count] : per) ranks.push_back({qq, count});
  std::sort(ranks.begin(), ranks.end(), [](const speechRank& a, const speechRank& b) {
    return a.count != b.count ? a.count > b.count : a.qq < b.qq;
  });
  return {total, std::move(ranks)};
}

std::string formatSpeechSummary(std::string_view title, std::string_view bot, std::string_view group,
                                int64_t total, const std::vector<speechRank>& ranks) {
  std::string out(title);
  out += "\n群号：" + std::string(group);
  out += "\n总发言：" + std::to_string(total);
  out += "\n发言账号：" + std::to_string(ranks.size()) + "（包含机器人）";
  out += "\n─────────────";
  if (ranks.empty()) {
    out += "\n暂无发言记录";
    return out;
  }
  std::string_view self = base::TrimSpace(bot);
  size_t shown = std::min(ranks.size(), kSpeechRankLines);
  for (size_t i = 0; i < shown; ++i) {
    out += "\n" + std::to_string(i + 1) + ". " + ranks[i].qq;
    if (ranks[i].qq == self) out += "（机器人）";
    out += "：" + std::to_string(ranks[i].count);
  }
  if (ranks.size() > shown) out += "\n其余 " + std::to_string(ranks.size() - shown) + " 个账号未展示";
  return out;
}

std::string speechPeriodSummary(Manager& m, std::string_view title, std::string_view bot, std::string_view group,
                                const speechPeriod& period) {
  auto [total, ranks] = speechRanks(m, bot, group, period);
  return formatSpeechSummary(title, bot, group, total, ranks);
}

void clearSpeechFor(Manager& m, std::string_view bot, std::string_view group, std::string_view qq) {
  auto& st = m.commandsState();
  std::string index = groupIndex(base::TrimSpace(bot), base::TrimSpace(group));
  std::string prefix = base::Trimmed(qq) + "|";
  {
    SpeechShard& shard = shardOf(st, index);
    std::unique_lock lk(shard.mu);
    auto it = shard.groups.find(std::string_view(index));
    if (it != shard.groups.end()) {
      for (auto c = it->second.begin(); c != it->second.end();) {
        if (!base::StartsWith(c->first, prefix)) {
          ++c;
          continue;
        }
        markDirty(shard, index, c->first);
        c = it->second.erase(c);
      }
      if (it->second.empty()) shard.groups.erase(it);
    }
  }
  flushSpeech(m, true);
}

void loadSpeechStats(Manager& m) {
  const auto& store = m.suiteStore();
  if (!store) return;
  nlohmann::json settings = store->Settings(kSpeechSettingsKey);
  if (!settings.is_object()) return;
  auto counts = settings.find("counts");
  if (counts == settings.end() || !counts->is_object()) return;
  auto& st = m.commandsState();
  std::vector<std::string> stale;
  size_t renamed = 0;
  for (const auto& [key, value] : counts->items()) {
    // bot|group|qq|date: the first two parts index the group's table.
    auto first = key.find('|');
    auto second = first == std::string::npos ? std::string::npos : key.find('|', first + 1);
    if (second == std::string::npos) {
      stale.push_back(key);  // never counted by any query
      continue;
    }
    double v = num(*counts, key);
    int64_t n = std::isfinite(v) ? int64_t(std::trunc(std::clamp(v, -9.2e18, 9.2e18))) : 0;
    std::string_view index = std::string_view(key).substr(0, second);
    std::string_view member = std::string_view(key).substr(second + 1);
    // A key an older release wrote with a number in another form ("020035",
    // a marker) counts under the number, or not at all when there is none.
    std::string canonical;
    if (!canonicalSpeechKey(key, first, second, canonical)) {
      stale.push_back(key);
      ++renamed;
      if (canonical.empty()) continue;
      index = std::string_view(canonical).substr(0, canonical.find('|', canonical.find('|') + 1));
      member = std::string_view(canonical).substr(index.size() + 1);
    }
    SpeechShard& shard = shardOf(st, index);
    std::unique_lock lk(shard.mu);
    auto g = shard.groups.find(index);
    if (g == shard.groups.end()) g = shard.groups.emplace(std::string(index), TextMap<int64_t>{}).first;
    // Two forms of one number add up.
    if (auto c = g->second.find(member); c != g->second.end()) {
      c->second += n;
      markDirty(shard, index, member);
      continue;
    }
    g->second.emplace(std::string(member), n);
    if (!canonical.empty()) {
      markDirty(shard, index, member);
      continue;
    }
    // Writes send only changed counts: one the table holds otherwise than
    // the file (a text, a fraction) is written at the next write.
    if (!value.is_number() || value.get<double>() != static_cast<double>(n)) markDirty(shard, index, member);
  }
  if (renamed > 0) {
    m.logger().Warn("发言统计中无效的 QQ/群号已修正", {{"field", "counts"}, {"keys", renamed}});
  }
  if (!stale.empty()) {
    std::lock_guard writer(st.speechFlushMu);
    st.speechStale.insert(st.speechStale.end(), stale.begin(), stale.end());
  }
}

void flushSpeechStats(Manager& m) { flushSpeech(m, false); }

void closeSpeechStats(Manager& m) { flushSpeech(m, false, true); }

}  // namespace plugin::services
