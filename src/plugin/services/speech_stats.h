// Speech statistics: per bot, group, member and local day, how many group
// messages the member sent (the bot's own included). Counts live in memory
// and are written to the runtime settings "speech-stats" after every
// kSpeechWriteEvery counted messages (on a background worker), when a
// member's counts are cleared, and at Close: a kill loses fewer than
// kSpeechWriteEvery counts, besides those of a write still under way.
// Counting ends with the write at Close, so none comes after it; when that
// write fails, an error line says how many counts the file lacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "plugin/fwd.h"

namespace plugin::services {

inline constexpr std::string_view kSpeechSettingsKey = "speech-stats";
// The counts are written once this many messages were counted since the
// last write.
inline constexpr int kSpeechWriteEvery = 25;
// A failed write is tried again this long after.
inline constexpr std::chrono::seconds kSpeechRetryDelay{10};
// Ranking lines shown at most.
inline constexpr size_t kSpeechRankLines = 20;

struct speechRank {
  std::string qq;
  int64_t count = 0;
  bool operator==(const speechRank&) const = default;
};

// A half-open local period [start, end).
struct speechPeriod {
  base::SystemTime start;
  base::SystemTime end;
};
enum class SpeechPeriodKind { Today, LastSevenDays, ThisMonth, ThisYear };
speechPeriod speechPeriodOf(SpeechPeriodKind kind, base::SystemTime now);

// "bot|group|qq|YYYY-MM-DD" with the three numbers trimmed.
std::string speechKey(std::string_view bot, std::string_view group, std::string_view qq, base::SystemTime t);

// Counts one message of (bot, group, qq) today; nothing when one is blank.
void recordSpeechFor(Manager& m, std::string_view bot, std::string_view group, std::string_view qq);
// Counts one group message for its sender (else the event's member).
void recordSpeech(Manager& m, const sdk::Event& ev);

// Sum for one member (any member when qq is empty) over the period.
int64_t speechCount(Manager& m, std::string_view bot, std::string_view group, std::string_view qq,
                    const speechPeriod& period);
// Total and the per-member ranking (count descending, then QQ as text).
std::pair<int64_t, std::vector<speechRank>> speechRanks(Manager& m, std::string_view bot, std::string_view group,
                                                        const speechPeriod& period);
// The ranking message: title, group, total, accounts, separator, at most 20
// lines and "其余 N 个账号未展示".
std::string formatSpeechSummary(std::string_view title, std::string_view bot, std::string_view group,
                                int64_t total, const std::vector<speechRank>& ranks);
std::string speechPeriodSummary(Manager& m, std::string_view title, std::string_view bot, std::string_view group,
                                const speechPeriod& period);
// Removes every day's counts of qq in this bot and group and writes at once.
void clearSpeechFor(Manager& m, std::string_view bot, std::string_view group, std::string_view qq);

// Loads "speech-stats" (attach), and writes the counts changed since the last
// write now; a write sends those counts, never the whole table.
void loadSpeechStats(Manager& m);
void flushSpeechStats(Manager& m);
// The last write (Close): ends counting, then writes what changed; a failure
// is logged as an error with the number of counts not written.
void closeSpeechStats(Manager& m);

}  // namespace plugin::services
