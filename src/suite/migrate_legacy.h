// Migrations of settings and rows written by earlier releases: the reshaped
// `media-policy`, `review` and `card-management` settings, the per-group
// configuration inside every group record, the old default join voice text,
// task rows without a bot or a single target group, and question-and-answer
// rows whose old `scope` field became two collections.
//
// Each function changes what it is given in place and answers whether it
// changed anything; run again over its own result it answers false. None of
// them writes an audit entry or fails: values of an unexpected type read as
// not set. A non-object argument is left alone (no change).
//
// The *Locked functions work on the store's document and need exclusive
// access to it (the start-up normalisation inside Store::Open). The others
// touch only the object they are given; all are safe to call from any thread
// on objects no other thread uses.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "datastore/store.h"

namespace suite {

// Keys that moved out of the join-switch settings into another module.
struct JoinSwitchKeyMove {
  std::string_view key;          // in the join switches
  std::string_view module;       // destination module (a settings key globally)
  std::string_view destination;  // key in the destination module
};
inline constexpr std::array<JoinSwitchKeyMove, 7> kJoinSwitchKeyMoves = {{
    {"leave_recall", "media-policy", "leave_recall"},
    {"kick_recall", "media-policy", "kick_recall"},
    {"leave_blacklist", "lists", "leave_blacklist"},
    {"kick_blacklist", "lists", "kick_blacklist"},
    {"sign_recall", "media-policy", "recall_sign"},
    {"link_recall", "media-policy", "recall_link"},
    {"target_mute_minutes", "speech", "target_mute_minutes"},
}};

// The template text fields of the join switches.
inline constexpr std::array<std::string_view, 9> kJoinSwitchTemplateFields = {
    "welcome_content",     "private_content",     "voice_content",
    "kick_content",        "admin_set_content",   "leave_content",
    "leave_email_content", "admin_unset_content", "join_email_content",
};

// The old default join voice text, which earlier releases sent by default.
inline constexpr std::string_view kLegacyDefaultJoinVoice = "哥哥加群后不要打广告喔，不然可能会被踢！！！";

// scope_error of a task row put aside.
inline constexpr std::string_view kLegacyTaskScopeMessage =
    "旧任务缺少机器人账号或目标群，已隔离；请清理后在目标群重新创建";

// One `media-policy` settings object (global or a group's): old keys
// removed, `blocked_types` turned into recall switches, `action` repaired,
// missing defaults added.
bool migrateMediaPolicySettings(nlohmann::json& settings);

// One `review` settings object: old keys removed, `enabled` false turned
// into the action "ignore", missing defaults added, a blank action repaired.
bool migrateReviewSettings(nlohmann::json& settings);

// One `card-management` settings object: old keys removed, a "rename"
// violation action made "mute", `mute_seconds` defaulted to 600.
bool migrateCardManagementSettings(nlohmann::json& settings);

// One `join-switches` settings object: a `voice_content` still holding the
// old default join voice text is emptied and `join_voice` switched off.
bool migrateLegacyDefaultJoinVoice(nlohmann::json& settings);

// The values of one group record: `group_settings` and every per-bot map of
// `account_group_settings` brought to the current configuration shape.
bool migrateGroupFeatureSettings(nlohmann::json& values);

// Rows of "scheduled" and "interval" without a bot or exactly one target
// group are switched off and marked "quarantined" with kLegacyTaskScopeMessage.
bool quarantineLegacyTaskScopesLocked(datastore::State& state);

// "qa" / "global-qa" rows: rows switched off by the old `enabled` field are
// dropped, `scope` "全局"/"global" rows move to "global-qa", old fields go.
bool migrateQuestionAnswerRowsLocked(datastore::State& state);

// Whether a question-and-answer row was switched off by its old `enabled`:
// only an explicit off value (false, 0, or "false", "0", "disabled", "关闭"
// trimmed in any case) counts. It asks the opposite question of the switch
// tests, so that a value none of them knows keeps the row instead of
// dropping it.
bool qaRowWasDisabled(const nlohmann::json& values);

// Whether a join e-mail settings object has any of its server or recipient
// keys set. Changes nothing.
bool JoinEmailConfigured(const nlohmann::json& settings);

}  // namespace suite
