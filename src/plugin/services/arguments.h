// The shared reading of a command's argument text and mentions: pairs split
// at a hash sign, one target member given as a QQ number or a mention, an
// optional target, a target with a note, a target with an amount. The
// argument text is what resolution left after the trigger (trimmed, leading
// plus and hash signs removed); mentions are the distinct mentioned QQ
// numbers in message order. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plugin::services {

inline constexpr std::string_view kTargetOneOnly = "目标成员参数只能填写一个 QQ 或一个 @成员";
inline constexpr std::string_view kTargetInvalid = "目标成员 QQ 无效";

struct Pair {
  std::string left;
  std::string right;
  bool ok = false;
};

// At the first "#", else at the first "＃", when both halves are non-blank;
// else the first blank-separated field and the rest.
Pair splitPair(std::string_view text);
// At "#", "＃", then "答"; no blank fallback, so a question may hold blanks.
Pair splitQuestionAnswerPair(std::string_view text);

// Exactly one target: one valid QQ number as the whole text, or exactly one
// mention and no text. Errors carry the two refusal texts above.
base::Result<std::string> exactTargetArgument(std::string_view text, const std::vector<std::string>& mentions);
// The text is blank and nobody is mentioned.
bool noCommandArguments(std::string_view text, const std::vector<std::string>& mentions);

struct OptionalTarget {
  std::string qq;
  bool given = false;
  std::string error;  // empty when fine
};
// No target at all, or exactly one.
OptionalTarget optionalExactTargetArgument(std::string_view text, const std::vector<std::string>& mentions);

struct ListTarget {
  std::string qq;
  std::string note;
  std::string error;  // empty when fine
};
// The target of the list commands, with an optional note after "#"/"＃" (or
// the whole text as note when exactly one member is mentioned).
ListTarget listTargetArgument(std::string_view text, const std::vector<std::string>& mentions, bool with_note);

// The first mention, else the first piece of the text cut at ASCII blanks,
// "#", "+" and "＋" when it is a valid QQ number; else empty.
std::string firstTarget(std::string_view text, const std::vector<std::string>& mentions);

struct TargetAmount {
  std::string qq;
  int64_t amount = 0;
  bool ok = false;
};
// A target followed by exactly one non-zero signed 64-bit amount.
TargetAmount targetAndAmount(std::string_view text, const std::vector<std::string>& mentions);

// The text trimmed, leading "+" and "＋" removed, trimmed again.
std::string_view stripPlus(std::string_view s);
// Leading "+", "＋", "#", "＃" removed (the caller trims).
std::string_view stripLeadingSigns(std::string_view s);

// A trimmed decimal with at most one leading sign, within [low, high] (low
// at least 0); nothing for anything else, a minus sign or an overflow.
std::optional<int64_t> wholeNumberInRange(std::string_view text, int64_t low, int64_t high);

}  // namespace plugin::services
