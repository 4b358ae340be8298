/*
 * Builds the default JSON configuration of a group and lifts stored notice texts that still match
 * an older default to the current one. The builders are layered: the group configuration takes its
 * switches, texts and modules from the two smaller builders, so a default changed there reaches it
 * too. The migration first repairs the join texts, then compares each stored text with its older
 * default in a normalised form and overwrites it on a match. A text that differs in any other way
 * counts as the user's own and is kept.
 */
#include "suite/group_defaults.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "suite/template_variables.h"

namespace suite {
namespace {

using nlohmann::json;

// An explicit array matters because empty braces in a JSON initializer give null, which would be
// written as null instead of [].
json emptyList() { return json::array(); }

// One left-to-right pass: at each position the first matching key is
// replaced and the scan continues after it; replaced text is not rescanned.
// None of the callers' keys is a prefix of another, so the first match is
// the only one.
std::string replaceOnePass(std::string_view text,
                           const std::vector<std::pair<std::string_view, std::string_view>>& table) {
  // Keys must not be empty: an empty key would match without moving i, and the loop would never
  // end. The callers' keys all start with an ASCII character (Q or LF), so a match cannot begin
  // inside a multi-byte UTF-8 character.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [from, to] : table) {
      // Near the end of the text substr returns fewer bytes than the key has, so the comparison
      // fails there without reading past the end.
      if (text.substr(i, from.size()) == from) {
        out.append(to);
        i += from.size();
        matched = true;
        break;
      }
    }
    // Copies a single byte, not a character; the remaining bytes of a multi-byte character follow
    // in the next rounds, so the text comes through intact.
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

// The separator depends on what has been written so far, not on the line's position: "a", "" gives
// "a" plus LF, but "", "a" gives just "a". The first line should therefore not be empty.
std::string joinedLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

// The current default of a join-switch text key (empty when it has none).
std::string currentDefaultText(std::string_view key) {
  // Each key returned by legacyDefaultNoticeTemplates needs a branch in this function. The
  // migration stores the result unchecked, so a key falling through to the end would have its
  // notice replaced by an empty text.
  if (key == "welcome_content" || key == "join_email_content") return std::string(kDefaultJoinNotice);
  if (key == "kick_content") return std::string(kDefaultKickNotice);
  if (key == "admin_set_content") return std::string(kDefaultAdminSetNotice);
  if (key == "leave_content" || key == "leave_email_content") return std::string(kDefaultLeaveNotice);
  if (key == "admin_unset_content") return std::string(kDefaultAdminUnsetNotice);
  return {};
}

}  // namespace

// The texts are copied from the header constants, and the join and leave notices each serve two
// keys, one for the group message and one for the e-mail. voice_content starts empty, and it has
// no entry in the older defaults either.
json DefaultJoinSwitchSettings() {
  return json{
      {"join_welcome", true},
      {"join_private", false},
      {"join_email", false},
      {"leave_email", false},
      {"leave_tip", true},
      {"join_voice", false},
      {"kick_tip", true},
      {"admin_set_tip", true},
      {"admin_unset_tip", true},
      {"welcome_content", std::string(kDefaultJoinNotice)},
      {"voice_content", ""},
      {"kick_content", std::string(kDefaultKickNotice)},
      {"admin_set_content", std::string(kDefaultAdminSetNotice)},
      {"leave_content", std::string(kDefaultLeaveNotice)},
      {"leave_email_content", std::string(kDefaultLeaveNotice)},
      {"admin_unset_content", std::string(kDefaultAdminUnsetNotice)},
      {"join_email_content", std::string(kDefaultJoinNotice)},
  };
}

// The outer keys must agree with kFeatureModuleIDs in the header; nothing ties the two together at
// compile time. Numbers go through the integer helper so that they are all stored as signed 64-bit
// JSON integers.
json DefaultFeatureModuleSettings() {
  const auto integer = [](int64_t v) { return json(v); };
  json m = json::object();
  m["lists"] = json{{"leave_blacklist", false}, {"kick_blacklist", false}};
  m["media-policy"] = json{
      {"recall_image", false},    {"recall_redpacket", false},    {"recall_ark", false},
      {"recall_sign", false},     {"recall_link", false},         {"recall_number", false},
      {"kick_recall", false},     {"leave_recall", false},        {"qr_monitor", false},
      {"qr_recall", false},       {"qr_mute", false},             {"qr_kick", false},
      {"qr_mute_seconds", integer(600)}, {"action", "warn"},      {"mute_seconds", integer(600)},
  };
  // exempt_qqs is a single text, whereas notify_qqs, skip_qqs and bot_qqs in other modules are
  // arrays. {minutes} and {question} in the prompt are stored literally and are not filled in
  // here.
  m["review"] = json{
      {"action", "ignore"},
      {"reject_reason", ""},
      {"level_check_enabled", false},
      {"min_level", integer(0)},
      {"captcha_enabled", false},
      {"captcha_mode", "arithmetic"},
      {"timeout_minutes", integer(5)},
      {"max_errors", integer(3)},
      {"mute_minutes", integer(5)},
      {"exempt_qqs", ""},
      {"captcha_prompt", "请在 {minutes} 分钟内回答验证题：{question}"},
  };
  m["anti-spam"] = json{
      {"enabled", false},      {"window_seconds", integer(5)}, {"max_messages", integer(3)},
      {"action", "warn"},      {"mute_minutes", integer(10)},
  };
  m["command-cooldown"] = json{{"enabled", false}, {"seconds", integer(3)}};
  m["entertainment"] = json{{"enabled", false}, {"cooldown_seconds", integer(60)}};
  m["qa"] = json{{"skip_qqs", emptyList()}, {"cooldown_seconds", integer(0)}};
  m["feedback-settings"] = json{{"enabled", false}, {"notify_qqs", emptyList()}};
  // sign_points is the text "1" while title_cost beside it is a number, so a reader of these
  // settings cannot treat both the same way.
  m["points"] = json{{"sign_in", false}, {"sign_points", "1"}, {"title_cost", integer(100)}};
  m["advertising"] = json{
      {"mute_minutes", integer(10)},
      {"warning_mute_minutes", integer(10)},
      {"warning_threshold", integer(3)},
      {"warning_action", "mute"},
  };
  m["behavior"] = json{{"silent", false}, {"quote_reply", false}};
  m["recall-notice"] = json{
      {"enabled", false},      {"anti_recall_enabled", false}, {"notify_qqs", emptyList()},
      {"skip_admins", true},   {"skip_whitelist", true},
  };
  m["points-store"] = json{{"enabled", false}};
  m["self-recall"] = json{{"enabled", false}, {"delay_seconds", integer(30)}, {"bot_qqs", emptyList()}};
  m["hourly"] = json{
      {"enabled", false}, {"mode", "text"}, {"rest_hours", emptyList()}, {"voice_base_url", ""}};
  m["voice-system"] = json{
      {"enabled", false},
      {"random_insult", true},
      {"green_tea", true},
      {"coquetry", true},
      {"random_meme", true},
      {"random_song", true},
      {"voice_directory", ""},
      {"insult_resources", emptyList()},
      {"green_tea_resources", emptyList()},
      {"coquetry_resources", emptyList()},
      {"meme_resources", emptyList()},
      {"song_resources", emptyList()},
  };
  m["inactive-members"] = json{
      {"inactive_days", integer(30)},
      {"query_limit", integer(10)},
      {"cleanup_limit", integer(10)},
      {"notification", "以下成员已长时间未发言，请及时参与群聊"},
      {"exclude_admins", true},
      {"require_second_confirmation", true},
  };
  m["webmaster-tools"] = json{
      {"enabled", true},    {"icp_query", true},   {"super_ping", true},
      {"ping", true},       {"block_check", true}, {"index_query", true},
      {"timeout_seconds", integer(15)}, {"api_endpoint", ""},
  };
  m["mantou"] = json{
      {"join_enabled", false},
      {"join_value", integer(1)},
      {"join_limit", integer(0)},
      {"join_prompt", ""},
      {"invite_enabled", false},
      {"invite_count", integer(1)},
      {"invite_value", integer(1)},
      {"invite_limit", integer(0)},
      {"invite_prompt", ""},
      {"sign_enabled", false},
      {"coin_exchange_enabled", false},
      {"sign_value", integer(1)},
      {"sign_limit", integer(0)},
      {"sign_prompt", ""},
      {"exchange_points", integer(100)},
      {"exchange_mantou", integer(1)},
  };
  // forbidden_words is one text, not an array, so its empty default is "" rather than [].
  m["card-management"] = json{
      {"rename_notice", false},
      {"forbidden_words", ""},
      {"violation_action", "mute"},
      {"mute_seconds", integer(600)},
      {"like_enabled", false},
      {"max_like_count", integer(10)},
  };
  m["speech"] = json{
      {"group_recall", false},
      {"group_mute", false},
      {"target_recall_qqs", emptyList()},
      {"target_mute_qqs", emptyList()},
      {"target_mute_minutes", integer(1)},
  };
  return m;
}

// The switch values end up in two places, under features or templates and again under modules, as
// separate copies. Changing one later does not change the other.
json DefaultGroupConfiguration() {
  const json switches = DefaultJoinSwitchSettings();
  json config = json::object();
  // The names differ between the two sides, for example leave_tip becomes leave_notice and
  // admin_set_tip becomes admin_promote_notice. join_private, join_email and leave_email have no
  // feature entry and are found only under modules. at() throws on a missing key, so a switch
  // renamed in one place fails at once instead of yielding null.
  config["features"] = json{
      {"join_welcome", switches.at("join_welcome")},
      {"leave_notice", switches.at("leave_tip")},
      {"join_voice", switches.at("join_voice")},
      {"kick_notice", switches.at("kick_tip")},
      {"admin_promote_notice", switches.at("admin_set_tip")},
      {"admin_demote_notice", switches.at("admin_unset_tip")},
  };
  json modules = DefaultFeatureModuleSettings();
  // Added after the feature modules, which have no key of this name, so 21 entries become 22.
  modules[std::string(kJoinSwitchesKey)] = switches;
  config["modules"] = std::move(modules);
  config["templates"] = json{
      {"admin_promote", switches.at("admin_set_content")},
      {"admin_demote", switches.at("admin_unset_content")},
      {"join_email", switches.at("join_email_content")},
      {"join_welcome", switches.at("welcome_content")},
      {"join_voice", switches.at("voice_content")},
      {"kick_notice", switches.at("kick_content")},
      {"leave_notice", switches.at("leave_content")},
      {"leave_email", switches.at("leave_email_content")},
  };
  return config;
}

// These texts are matching patterns for the migration, so editing one stops stored copies of that
// default from being recognised. The keys are views of string literals and stay valid after the
// call.
std::vector<std::pair<std::string_view, std::string>> legacyDefaultNoticeTemplates() {
  const std::string leave = joinedLines({"===退群提醒===", "用户：{target_name}（{target_id}）",
                                         "该成员已离开本群", "时间：{datetime}"});
  return {
      {"welcome_content",
       joinedLines({"@{target_id}，欢迎加入 {group_name}", "群号码：{group_id}",
                    "你是第 {member_count} 位成员", "审核人：{operator_name}", "{datetime}"})},
      {"kick_content",
       joinedLines({"===被踢提醒===", "操作人：{operator_name}", "用户：{target_name}（{target_id}）",
                    "管理员已将该成员移出本群", "时间：{datetime}"})},
      {"admin_set_content",
       joinedLines({"===上管提醒===", "QQ：@{target_id}", "恭喜您成为群管理员", "时间：{datetime}"})},
      {"leave_content", leave},
      {"leave_email_content", leave},
      {"admin_unset_content",
       joinedLines({"===下管提醒===", "QQ：@{target_id}", "该成员已被取消群管理员", "时间：{datetime}"})},
      {"join_email_content",
       joinedLines({"{target_name}（{target_id}）已加入 {group_name}", "群号码：{group_id}",
                    "当前群人数：{member_count}", "审核人：{operator_name}", "{datetime}"})},
  };
}

// The steps depend on each other. Line ends come first because most labels are matched together
// with the LF before them; colons come next because the blank is removed only after a full-width
// one. For example "\r\n时间: x" becomes "\n时间: x", then "\n时间： x", then "\n时间：x". The result is for
// comparing only and is not stored.
std::string comparableDefaultNoticeTemplate(std::string_view text) {
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  // QQ has no leading LF in its key, so it matches anywhere, even in the middle of a line. The
  // other labels need the LF and are left alone inside a line or at the very start of the text.
  s = replaceOnePass(s, {
                            {"QQ:", "QQ："},
                            {"\n昵称:", "\n昵称："},
                            {"\n状态:", "\n状态："},
                            {"\n用户:", "\n用户："},
                            {"\n操作人:", "\n操作人："},
                            {"\n时间:", "\n时间："},
                        });
  for (std::string_view label : {"QQ：", "\n昵称：", "\n状态：", "\n用户：", "\n操作人：", "\n时间："}) {
    s = base::ReplaceAll(s, std::string(label) + " ", label);
  }
  return std::string(base::TrimSpace(NormalizeTemplateVariables(s)));
}

// Converting to display form first lets one set of patterns cover the different spellings of the
// variables.
bool repairMislabelledJoinQQVariable(json& settings) {
  if (!settings.is_object()) return false;
  static constexpr std::string_view kRepaired = "QQ：{目标QQ}\n昵称：{目标昵称}";
  bool changed = false;
  for (const char* key : {"welcome_content", "join_email_content"}) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) continue;
    const std::string display = DisplayTemplateVariables(it->get_ref<const std::string&>());
    // Both lines must be present, adjacent and written in the same colon style; a full-width QQ
    // line followed by a half-width 昵称 line is not matched. Text around the pair is kept as the
    // display form has it.
    std::string repaired = replaceOnePass(display, {
                                                       {"QQ：{触发用户昵称}\n昵称：{目标昵称}", kRepaired},
                                                       {"QQ: {触发用户昵称}\n昵称: {目标昵称}", kRepaired},
                                                       {"QQ:{触发用户昵称}\n昵称:{目标昵称}", kRepaired},
                                                   });
    // The comparison is with the display form, not the stored text. Otherwise a text that merely
    // spells its variables differently would be rewritten and reported as changed.
    if (repaired == display) continue;
    *it = std::move(repaired);
    changed = true;
  }
  return changed;
}

// A second run on the result changes nothing, since the current defaults match neither the older
// ones nor the mislabelled pair. It can therefore be run repeatedly on the same settings.
bool migrateDefaultJoinNoticeTemplates(json& settings) {
  if (!settings.is_object()) return false;
  // The result seeds the flag, so a repair is reported even when no older default is found
  // afterwards.
  bool changed = repairMislabelledJoinQQVariable(settings);
  for (const auto& [key, older] : legacyDefaultNoticeTemplates()) {
    auto it = settings.find(std::string(key));
    if (it == settings.end() || !it->is_string()) continue;
    // Both sides are normalised, because the older text is held with canonical variables while the
    // stored one may use other names. The whole text must match; a single added letter keeps it as
    // it is.
    if (comparableDefaultNoticeTemplate(it->get_ref<const std::string&>()) !=
        comparableDefaultNoticeTemplate(older)) {
      continue;
    }
    *it = currentDefaultText(key);
    changed = true;
  }
  return changed;
}

}  // namespace suite
