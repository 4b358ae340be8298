// Retirement of features that no menu, command or console page offers any
// more: six whole modules, speech points and points transfer inside the
// sign-in settings, self-service titles, and per-group join tips kept as rows
// of their own. Nothing is deleted: settings and rows are switched off and
// marked with `scope_status` and a Chinese `retired_reason`; a legacy join
// tip that can be placed unambiguously moves into the join switches of its
// bot and group, the others are put aside with a reason.
//
// Every function changes what it is given in place and answers whether it
// changed anything; a non-object argument is no change. Run again over its
// own result, each answers false. Nothing here fails or writes an audit
// entry. The *Locked functions need exclusive access to the store's document
// (the start-up normalisation inside Store::Open).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datastore/store.h"

namespace suite {

// Each is a settings key, a collection and a module id inside group
// configurations.
inline constexpr std::array<std::string_view, 6> kRetiredModules = {
    "sequence-reply", "group-send", "message-push", "message-forward", "global-replace", "lottery",
};

inline constexpr std::string_view kRetiredModuleReason =
    "该旧功能已从当前网页和群菜单移除，历史数据仅保留备份，不再执行";
inline constexpr std::string_view kRetiredSpeechPointsReason =
    "旧发言自动加积分没有当前菜单或网页入口，已停用；签到、金币和发言统计不受影响";
inline constexpr std::string_view kRetiredPointsTransferReason =
    "旧积分转让入口已移除，已停用；当前签到金币和管理端积分操作不受影响";
inline constexpr std::string_view kRetiredTitleSelfApplyReason =
    "旧申请头衔入口已移除，已停用；兑换头衔和管理员改头衔不受影响";
inline constexpr std::string_view kLegacyTipMovedReason =
    "旧提示已迁移至账号分群的入群提示配置，原记录保留备份并停用";
inline constexpr std::string_view kLegacyTipQuarantinedReason =
    "旧提示缺少唯一机器人账号、目标群、事件映射或群授权，已隔离；请在对应群的入群提示中重新配置";

// The migration flag set by the first retirement run.
inline constexpr std::string_view kRetiredGhostRuntimeMigration = "retired_ghost_runtime_v1";

// The whole retirement over the document; the first run on a document always
// reports a change (it sets the flag).
bool migrateRetiredGhostRuntimeLocked(datastore::State& state);

// Marks one map: `enabled` false (remembering a previous on state in
// `retired_previous_enabled`), `scope_status` status, `retired_reason` reason.
bool retireGhostValues(nlohmann::json& values, std::string_view status, std::string_view reason);

// Speech points (`enabled`, `speech`) and points transfer (`transfer`) of a
// `points` settings map; untouched unless one of them or `speech_points` is
// present.
bool retireLegacySpeechRewards(nlohmann::json& points);

// `self_apply` of a `titles` settings map or row; untouched when absent.
bool retireLegacyTitleSelfApply(nlohmann::json& titles);

// The group configuration and every per-bot configuration of one group record.
bool retireGhostModulesInAuthorization(nlohmann::json& values);

// The retired modules and the `points` and `titles` modules of one
// configuration's `modules`.
bool retireGhostModulesInGroupConfiguration(nlohmann::json& config);

// Where a legacy tip's event lands in the join switches.
struct LegacyTipDestination {
  std::string switch_key;  // the join switch the tip turns on or off
  std::string text_key;    // the join-switch text that receives its content
};
// The mapping of a tip's `event` (trimmed, lower-cased); none for other texts.
std::optional<LegacyTipDestination> legacyTipDestinationFor(std::string_view event);

// The tip's single target group from `groups` and `group_id`; none unless
// exactly one distinct group results.
std::optional<std::string> uniqueLegacyTipGroup(const nlohmann::json& values);

// Moves the open tips that can be placed unambiguously into their group
// record and puts the others aside.
bool migrateLegacyTipsLocked(std::vector<datastore::Item>& records, std::vector<datastore::Item>& tips);

}  // namespace suite
