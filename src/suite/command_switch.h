// The one reading of a command or menu row's switch. The menu renderer marks
// a row "（已停用）" by it and the command dispatcher and the custom menus run
// a row only by it, so a menu never shows a command as usable that the bot
// refuses, or the other way round. Pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace suite {

// The switch test of a loose value: on for true, a number other than 0, or
// exactly (no trimming, no case folding) one of the texts "true", "1",
// "enabled", "开启"; off for everything else (null, lists and objects
// included).
bool SwitchValueOn(const nlohmann::json& value);

// A row's switch: on when the values object has no `enabled` member at all,
// otherwise SwitchValueOn of that member (a present null is off). A values
// argument that is no object counts as a row without `enabled`.
bool RowSwitchedOn(const nlohmann::json& values);

}  // namespace suite
