#include "plugin/services/arguments.h"

#include <charconv>

#include "base/numbers.h"
#include "base/text.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

constexpr std::string_view kFullPlus = "＋";
constexpr std::string_view kFullHash = "＃";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Cut at the first sep; both halves must be non-blank.
bool cutAt(std::string_view text, std::string_view sep, Pair& out) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  std::string_view l = text.substr(0, at), r = text.substr(at + sep.size());
  if (blank(l) || blank(r)) return false;
  out = {std::string(base::TrimSpace(l)), std::string(base::TrimSpace(r)), true};
  return true;
}

bool validQQ(std::string_view s) { return sdk::NumericID(s).has_value(); }

}  // namespace

std::string_view stripPlus(std::string_view s) {
  s = base::TrimSpace(s);
  for (;;) {
    if (s.starts_with("+")) {
      s.remove_prefix(1);
    } else if (s.starts_with(kFullPlus)) {
      s.remove_prefix(kFullPlus.size());
    } else {
      break;
    }
  }
  return base::TrimSpace(s);
}

std::optional<int64_t> wholeNumberInRange(std::string_view text, int64_t low, int64_t high) {
  return base::ParseWholeText(text, {.trim = true, .plus = true, .minus = false, .min = low, .max = high});
}

std::string_view stripLeadingSigns(std::string_view s) {
  for (;;) {
    if (s.starts_with("+") || s.starts_with("#")) {
      s.remove_prefix(1);
    } else if (s.starts_with(kFullPlus)) {
      s.remove_prefix(kFullPlus.size());
    } else if (s.starts_with(kFullHash)) {
      s.remove_prefix(kFullHash.size());
    } else {
      return s;
    }
  }
}

Pair splitPair(std::string_view text) {
  text = base::TrimSpace(text);
  Pair out;
  if (cutAt(text, "#", out) || cutAt(text, kFullHash, out)) return out;
  auto fields = base::Fields(text);
  if (fields.size() < 2) return {};
  std::string_view first = fields[0];
  size_t end = static_cast<size_t>(first.data() - text.data()) + first.size();
  return {std::string(first), std::string(base::TrimSpace(text.substr(end))), true};
}

Pair splitQuestionAnswerPair(std::string_view text) {
  text = base::TrimSpace(text);
  Pair out;
  if (cutAt(text, "#", out) || cutAt(text, kFullHash, out) || cutAt(text, "答", out)) return out;
  return {};
}

base::Result<std::string> exactTargetArgument(std::string_view text, const std::vector<std::string>& mentions) {
  text = stripPlus(text);
  if (mentions.empty()) {
    auto fields = base::Fields(text);
    if (fields.size() == 1) {
      if (validQQ(fields[0])) return std::string(fields[0]);
      return base::Fail(std::string(kTargetInvalid), base::ErrorKind::InvalidArgument);
    }
    return base::Fail(std::string(kTargetOneOnly), base::ErrorKind::InvalidArgument);
  }
  if (mentions.size() == 1 && text.empty()) return mentions[0];
  return base::Fail(std::string(kTargetOneOnly), base::ErrorKind::InvalidArgument);
}

bool noCommandArguments(std::string_view text, const std::vector<std::string>& mentions) {
  return blank(text) && mentions.empty();
}

OptionalTarget optionalExactTargetArgument(std::string_view text, const std::vector<std::string>& mentions) {
  if (noCommandArguments(text, mentions)) return {};
  auto r = exactTargetArgument(text, mentions);
  if (!r) return {"", true, r.error().message()};
  return {*r, true, ""};
}

ListTarget listTargetArgument(std::string_view text, const std::vector<std::string>& mentions, bool with_note) {
  text = stripPlus(text);
  std::string_view target = text, note;
  if (with_note) {
    size_t at = text.find('#');
    size_t sep = 1;
    if (at == std::string_view::npos) {
      at = text.find(kFullHash);
      sep = kFullHash.size();
    }
    if (at != std::string_view::npos) {
      target = base::TrimSpace(text.substr(0, at));
      note = base::TrimSpace(text.substr(at + sep));
    } else if (mentions.size() == 1) {
      target = {};
      note = text;
    }
  }
  auto r = exactTargetArgument(target, mentions);
  if (!r) return {"", std::string(note), r.error().message()};
  return {*r, std::string(note), ""};
}

std::string firstTarget(std::string_view text, const std::vector<std::string>& mentions) {
  if (!mentions.empty()) return mentions[0];
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    if (text[i] == ' ' || text[i] == '#' || text[i] == '+') {
      len = 1;
    } else if (text.substr(i).starts_with(kFullPlus)) {
      len = kFullPlus.size();
    }
    if (len > 0) {
      i += len;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '#' && text[j] != '+' &&
           !text.substr(j).starts_with(kFullPlus)) {
      ++j;
    }
    std::string_view piece = text.substr(i, j - i);
    return validQQ(piece) ? std::string(piece) : std::string();
  }
  return {};
}

TargetAmount targetAndAmount(std::string_view text, const std::vector<std::string>& mentions) {
  std::string target = firstTarget(text, mentions);
  if (target.empty()) return {};
  std::string_view rest = base::TrimSpace(text);
  if (rest.starts_with(target)) rest = base::TrimSpace(rest.substr(target.size()));
  while (!rest.empty() && (rest.front() == '#' || rest.front() == '+' || rest.starts_with(kFullPlus))) {
    rest.remove_prefix(rest.front() == '#' || rest.front() == '+' ? 1 : kFullPlus.size());
  }
  auto fields = base::Fields(base::TrimSpace(rest));
  if (fields.size() != 1) return {};
  std::string_view f = fields[0];
  // Checked 64-bit: an overflowing amount does not parse.
  auto v = base::ParseWholeText(f);
  if (!v || *v == 0) return {};
  return {target, *v, true};
}

}  // namespace plugin::services
