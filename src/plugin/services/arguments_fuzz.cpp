// libFuzzer target for the command argument readers. Input: the first line
// is the argument text, each further non-empty line one mention; the size
// picks the range of the whole-number reader. Built by the fuzz build (make
// fuzz); every test run replays tests/fuzz/command_arguments.
// Checks: no crash; cuts never split a UTF-8 sequence; pairs are trimmed
// and non-blank; a target is a valid QQ number or the first mention; an
// amount is non-zero; numbers stay in their range; refusals use the two
// documented texts.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "plugin/services/arguments.h"
#include "sdk/event.h"

namespace {

namespace cmd = plugin::services;

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmedNonBlank(const std::string& s) { return !s.empty() && base::TrimSpace(s) == s; }

bool validTarget(const std::string& qq, const std::vector<std::string>& mentions) {
  if (!mentions.empty() && qq == mentions[0]) return true;
  return sdk::NumericID(qq).has_value();
}

bool knownRefusal(const std::string& m) { return m == cmd::kTargetOneOnly || m == cmd::kTargetInvalid; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view text = input.substr(0, nl);
  std::vector<std::string> mentions;
  for (size_t at = nl; at != std::string_view::npos && mentions.size() < 4;) {
    const size_t next = input.find('\n', at + 1);
    std::string_view line =
        input.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (!line.empty()) mentions.emplace_back(line);
    at = next;
  }
  const bool utf8 = base::IsValidUTF8(text);
  auto keepsUTF8 = [&](std::string_view s) { check(!utf8 || base::IsValidUTF8(s)); };

  for (auto split : {cmd::splitPair, cmd::splitQuestionAnswerPair}) {
    const cmd::Pair p = split(text);
    if (p.ok) {
      check(trimmedNonBlank(p.left) && trimmedNonBlank(p.right));
      keepsUTF8(p.left);
      keepsUTF8(p.right);
    } else {
      check(p.left.empty() && p.right.empty());
    }
  }

  const auto exact = cmd::exactTargetArgument(text, mentions);
  if (exact) {
    check(validTarget(*exact, mentions));
  } else {
    check(knownRefusal(exact.error().message()));
  }

  const cmd::OptionalTarget opt = cmd::optionalExactTargetArgument(text, mentions);
  check(opt.given != cmd::noCommandArguments(text, mentions));
  if (opt.given && opt.error.empty()) check(exact && opt.qq == *exact);
  if (!opt.error.empty()) check(knownRefusal(opt.error) && opt.qq.empty());

  for (bool with_note : {false, true}) {
    const cmd::ListTarget lt = cmd::listTargetArgument(text, mentions, with_note);
    if (lt.error.empty()) {
      check(validTarget(lt.qq, mentions));
    } else {
      check(knownRefusal(lt.error) && lt.qq.empty());
    }
    keepsUTF8(lt.note);
    if (!with_note) check(lt.note.empty());
  }

  const std::string first = cmd::firstTarget(text, mentions);
  check(first.empty() || validTarget(first, mentions));

  const cmd::TargetAmount ta = cmd::targetAndAmount(text, mentions);
  if (ta.ok) check(ta.amount != 0 && ta.qq == first);

  const std::string_view stripped = cmd::stripLeadingSigns(text);
  check(stripped.data() + stripped.size() == text.data() + text.size());
  keepsUTF8(stripped);

  static constexpr int64_t kHighs[] = {0, 1, 100, std::numeric_limits<int32_t>::max(),
                                       std::numeric_limits<int64_t>::max()};
  const int64_t high = kHighs[size % 5];
  const int64_t low = (size / 5) % 2 == 0 ? 0 : high;
  if (auto n = cmd::wholeNumberInRange(text, low, high)) check(*n >= low && *n <= high);
  return 0;
}
