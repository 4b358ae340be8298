// Template rendering: fills the variables of a configured text for an event
// (the event, the group record and, only when the text asks for them, the
// framework's group and member lists), turns "【换行】" into line breaks and
// leaves mention markers for the reply and send paths. Rendering never fails:
// a failed lookup leaves its default value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/services/member_names.h"

namespace plugin::services {

// The sign-in figures of a reward template, from the economy's ledgers. The
// wiring (dispatch/wiring.cpp) sets them, so the services never call up; an
// unset one reads as zero.
struct CheckinFigures {
  int64_t rank = 1;
  int64_t total_days = 0;
  int64_t month_days = 0;
};
struct RewardLedgers {
  using Balance = std::function<int64_t(Manager&, std::string_view bot, std::string_view group, std::string_view qq)>;
  Balance mantouBalance;
  Balance coinBalance;
  std::function<CheckinFigures(Manager&, std::string_view bot, std::string_view group, std::string_view qq,
                               std::string_view date)>
      checkinStats;
};

inline constexpr std::string_view kUnknownGroupName = "未知群";
inline constexpr std::string_view kUnknownValue = "未知";

// extra values (under any name form of a variable) override every other
// value; the mention values follow the final ids.
std::string renderEventTemplate(Manager& m, const base::ContextPtr& ctx, std::string_view text,
                                const TemplateValues* extra, const sdk::Event& ev);
// Values other than the mention values lose any marker character: they come
// from members and the framework, never from the operator.
std::string renderTemplateText(std::string_view text, const TemplateValues& values);
TemplateValues baseEventTemplateValues(const sdk::Event& ev, base::SystemTime now);
// The sign-in and reward values of the event's member (amount, balance,
// invite_count, coin_*, mantou_*, checkin_*); nothing unless the event has a
// group and a member, a data store is attached and the text names one of
// them. Reads the store only.
std::optional<TemplateValues> contextualRewardTemplateValues(Manager& m, std::string_view text,
                                                             const sdk::Event& ev);
std::string omitUnavailableJoinOperatorLines(std::string_view text, const sdk::Event& ev);
bool hasAnyTemplateToken(std::string_view text, const std::vector<std::string_view>& tokens);
std::string groupName(Manager& m, std::string_view group_id);
std::string expand(std::string_view text, const sdk::Event& ev, base::SystemTime now);
std::string expandTime(std::string_view text, base::SystemTime t);

}  // namespace plugin::services
