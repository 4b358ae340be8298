/*
 * Finds which configured command a message calls and what its arguments are. The prefix and menu
 * names come from a cache that is rebuilt when the menus or runtime settings change. The text then
 * loses its prefix, is refused if it equals a menu name, and is tried against the commands in
 * their given order until a trigger matches with a valid boundary behind it. The boundary rules
 * keep a short trigger from swallowing ordinary words or longer commands, with looser rules for
 * commands that take free text.
 */
#include "plugin/services/resolve.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/arguments.h"
#include "plugin/services/configured.h"
#include "suite/command_switch.h"

namespace plugin::services {
namespace {

// First code point of each run of ten Unicode Nd digits beyond Latin-1
// (Unicode 14).
constexpr std::array<char32_t, 65> kDigitZeros = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
    0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
    0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
    0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0,
    0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// The full-width signs take three bytes each in UTF-8, so they are compared as strings and removed
// by their size, never as one char.
constexpr std::string_view kFullPlus = "＋";
constexpr std::string_view kFullHash = "＃";

// Decodes the code point at the start of s (U+FFFD and one byte when the
// bytes are no valid sequence).
char32_t firstRune(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  // The lead byte gives the sequence length; a continuation byte in this place gives 0 and is
  // rejected.
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < static_cast<size_t>(n)) return 0xFFFD;
  // Keeps the payload bits of the lead byte, four of them for a three-byte sequence. The
  // full-width plus, EF BC 8B, goes from 0xF to 0x3FC to 0xFF0B.
  char32_t c = b & (0xFF >> (n + 1));
  for (int i = 1; i < n; ++i) {
    auto x = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if ((x & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (x & 0x3F);
  }
  return c;
}

bool signOrDigit(char32_t c) {
  return c == U'+' || c == U'#' || c == U'\uFF0B' || c == U'\uFF03' || isDecimalDigit(c);
}

bool startsWithPlusOrHash(std::string_view s) {
  // Accepts the two plus signs and no hash; the refusal-reason check removes exactly one of these
  // two forms after this test.
  return s.starts_with("+") || s.starts_with(kFullPlus);
}

// Commands whose argument may follow the trigger directly, with no sign, digit or space between
// them. They are compared with the canonical name, so a renamed trigger keeps the rule.
constexpr std::array<std::string_view, 17> kFreeText = {
    "加撤回词",     "加禁言词",     "加警告词",     "加踢人词",     "删撤回词",     "删禁言词",
    "删警告词",     "删踢人词",     "设置上管提示", "设置下管提示", "设置入群私聊", "设置入群邮件",
    "设置新人欢迎", "设置新人语音", "设置被踢提示", "设置退群提示", "设置退群邮件"};

constexpr std::array<std::string_view, 6> kQuestionAnswer = {"精确问",     "模糊问",     "正则问",
                                                             "全局精确问", "全局模糊问", "全局正则问"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::string_view stripLeading(std::string_view s, bool hashes_too) {
  // Removes a whole run of signs, in mixed widths too. Hashes go only on request, because in
  // question and answer commands a hash can separate the two halves.
  for (;;) {
    if (s.starts_with("+") || (hashes_too && s.starts_with("#"))) {
      s.remove_prefix(1);
    } else if (s.starts_with(kFullPlus)) {
      s.remove_prefix(kFullPlus.size());
    } else if (hashes_too && s.starts_with(kFullHash)) {
      s.remove_prefix(kFullHash.size());
    } else {
      return s;
    }
  }
}

}  // namespace

bool isDecimalDigit(char32_t c) {
  // Within Latin-1 only ASCII digits count, so superscript digits are refused.
  if (c <= 0xFF) return c >= U'0' && c <= U'9';
  // Finds the last run starting at or below c, which requires the table to stay sorted. U+0665 is
  // 5 past 0x660 and passes; U+066A is 10 past it and fails.
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return false;
  return c - *(it - 1) < 10;
}

// With trigger 禁言, the text 禁言10 passes and 禁言列表 fails, leaving it to a longer trigger. After a
// space, 禁言 10 passes, while 禁言 列表 needs a mention in the message.
bool validCommandBoundary(std::string_view text, std::string_view trigger, bool mentions) {
  if (text == trigger) return true;
  if (!text.starts_with(trigger) || text.size() == trigger.size()) return false;
  std::string_view rest = text.substr(trigger.size());
  char32_t c = firstRune(rest);
  if (signOrDigit(c)) return true;
  if (!base::IsUnicodeSpace(c)) return false;
  rest = base::TrimSpace(rest);
  if (rest.empty() || mentions) return true;
  return signOrDigit(firstRune(rest));
}

bool validLegacyQuestionAnswerBoundary(std::string_view canonical, std::string_view rest) {
  rest = base::TrimSpace(stripLeading(rest, false));
  if (rest.empty() || !oneOf(kQuestionAnswer, canonical)) return false;
  // A cheap test for a possible separator, a hash of either width or 答, before the pair is really
  // split.
  if (rest.find('#') == std::string_view::npos && rest.find(kFullHash) == std::string_view::npos &&
      rest.find("答") == std::string_view::npos) {
    return false;
  }
  return services::splitQuestionAnswerPair(rest).ok;
}

bool validConfiguredCommandBoundary(std::string_view text, bool mentions, const ConfiguredCommand& cmd) {
  if (validCommandBoundary(text, cmd.Trigger, mentions)) return true;
  // A text without the trigger leaves rest empty, and each rule below fails on an empty rest.
  std::string_view rest = text.starts_with(cmd.Trigger) ? text.substr(cmd.Trigger.size()) : std::string_view{};
  rest = base::TrimSpace(rest);
  if (validLegacyQuestionAnswerBoundary(cmd.Canonical, rest)) return true;
  if (!rest.empty() && oneOf(kFreeText, cmd.Canonical)) return true;
  if (cmd.Canonical == "设置被邀") {
    // These words must be the whole remainder; anything added after them makes the text no
    // command.
    if (rest == "同意" || rest == "拒绝" || rest == "不处理" || rest == "忽略" || rest == "有授权同意") return true;
    constexpr std::string_view kReason = "拒绝理由";
    if (rest.starts_with(kReason)) {
      std::string_view after = rest.substr(kReason.size());
      // 拒绝理由+人满 passes. Without the plus, with nothing after it, or with a space right after it,
      // the text is refused.
      if (!startsWithPlusOrHash(after)) return false;
      after.remove_prefix(after.starts_with("+") ? 1 : kFullPlus.size());
      return !after.empty() && !base::IsUnicodeSpace(firstRune(after));
    }
  }
  return false;
}

std::string commandPrefix(const Manager& m) {
  if (const auto& store = m.suiteStore()) {
    std::string p = str(store->Settings("command-runtime"), "prefix");
    // An empty stored prefix counts as not set, so the configured one applies; if that is empty
    // too, commands need no prefix.
    if (!p.empty()) return p;
  }
  return std::string(base::TrimSpace(m.config().CommandPrefix));
}

std::string commandUsage(const Manager& m, std::string_view trigger, std::string_view suffix) {
  std::string out = commandPrefix(m);
  out += base::TrimSpace(trigger);
  out += base::TrimSpace(suffix);
  return out;
}

std::optional<ConfiguredCommand> resolveAgainst(std::string_view text, bool mentions, std::string_view prefix,
                                                const std::vector<std::string>& menu_names,
                                                const std::vector<ConfiguredCommand>& commands) {
  text = base::TrimSpace(text);
  if (!prefix.empty()) {
    if (!text.starts_with(prefix)) return std::nullopt;
    text = base::TrimSpace(text.substr(prefix.size()));
  }
  if (text.empty()) return std::nullopt;
  for (const auto& name : menu_names) {
    // A menu name wins over a command trigger of the same text, so the menu can answer it. Only an
    // exact match counts; with arguments added the text is still tried as a command.
    if (name == text) return std::nullopt;
  }
  for (const auto& cmd : commands) {
    if (!text.starts_with(cmd.Trigger)) continue;
    // A failed boundary moves on to the next command instead of ending the search. The first
    // command that passes wins, so the order of the list matters where several could accept the
    // text.
    if (!validConfiguredCommandBoundary(text, mentions, cmd)) continue;
    ConfiguredCommand out = cmd;
    std::string_view args = base::TrimSpace(text.substr(cmd.Trigger.size()));
    // With prefix . and trigger 禁言, the text .禁言 +10 leaves +10 here and the argument 10.
    out.Arguments = std::string(base::TrimSpace(stripLeading(args, true)));
    return out;
  }
  return std::nullopt;
}

namespace {

std::shared_ptr<const services::ResolveInputs> resolveInputs(Manager& m, datastore::Store& store) {
  // Kept while the menus and the runtime settings stay.
  const uint64_t stamp = store.Stamp(datastore::kMenuCollection);
  datastore::JsonPtr runtime = store.SettingsDoc("command-runtime");
  auto& st = m.commandsState();
  std::lock_guard lock(st.resolveInputsMu);
  // The runtime document is compared as a pointer, not by content, which keeps the check cheap for
  // every message.
  if (st.resolveInputs && st.resolveInputsStamp == stamp && st.resolveRuntime == runtime) return st.resolveInputs;
  // A fresh object is built instead of changing the cached one, because earlier callers may still
  // be reading that without the lock.
  auto in = std::make_shared<services::ResolveInputs>();
  uint64_t rev = 0;
  for (const auto& row : store.Items(datastore::kMenuCollection, &rev)) {
    const auto& v = row.Values();
    // Rows switched off do not reserve their name, so a command with the same trigger can resolve.
    if (!suite::RowSwitchedOn(v)) continue;
    std::string name = str(v, "command");
    if (!name.empty()) in->menuNames.push_back(std::move(name));
  }
  if (runtime) in->storedPrefix = str(*runtime, "prefix");
  st.resolveInputs = std::move(in);
  // The stored stamp is the revision delivered with the rows, not the one read earlier, so a menu
  // change in between cannot label rows with the wrong revision.
  st.resolveInputsStamp = rev;
  st.resolveRuntime = std::move(runtime);
  return st.resolveInputs;
}

}  // namespace

std::optional<ConfiguredCommand> resolveConfiguredCommand(Manager& m, std::string_view text,
                                                          const std::vector<std::string>* mentions) {
  const auto& store = m.suiteStore();
  if (!store) return std::nullopt;
  auto inputs = resolveInputs(m, *store);
  std::string prefix = inputs->storedPrefix;
  // The fallback prefix is read from the configuration on each call and is not part of the cached
  // inputs.
  if (prefix.empty()) prefix = std::string(base::TrimSpace(m.config().CommandPrefix));
  // A null list counts as no mentions, which applies the stricter boundary rule.
  bool mentioned = mentions != nullptr && !mentions->empty();
  return resolveAgainst(text, mentioned, prefix, inputs->menuNames, *services::configuredCommands(m));
}

}  // namespace plugin::services
