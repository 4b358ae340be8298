// The moderation steps of the group message pipeline that look at pictures,
// group cards and who speaks, and their group commands:
//  - QR codes in pictures ("media-policy": qr_monitor, qr_recall, qr_mute,
//    qr_kick, qr_mute_seconds, mute_seconds);
//  - forbidden words in group cards and announced renames
//    ("card-management": forbidden_words, violation_action, mute_seconds,
//    rename_notice);
//  - the speech policy ("speech": group_recall, group_mute,
//    target_recall_qqs, target_mute_qqs, target_mute_minutes).
// The commands check no permission: the dispatcher has applied it.
//
// Every function runs on the event's worker within its deadline and is safe
// from any thread; the card memory has its own lock (State::cardMu), held
// only while one entry or one group's entries change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"

namespace plugin::moderation {

using services::ConfiguredCommand;

// ---- QR codes ----

// The eight QR switches; true when the canonical name is one of them.
bool handleBatch15QRCodeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
// settings: the effective "media-policy" settings of the event's bot and
// group. True when a QR code was found and dealt with (the pipeline stops),
// whatever the actions achieved; false in every other case, failed scans
// included.
bool qrCodePolicy(Manager& m, const base::ContextPtr& ctx, const nlohmann::json& settings, const sdk::Event& ev);
// Whether qrCodePolicy may download pictures for ev under settings: a
// member's group message with a picture address while monitoring is on.
// Cheap (no store, no framework), so the intake can keep such messages off
// the shard workers.
bool qrCodeMayDownload(const nlohmann::json& settings, const sdk::Event& ev);
// Exempt by the program's own records: plugin owner or admin, configured
// super admin, manager role on the event, a "managers" row of this bot and
// group, or the group record's owner or deputy.
bool qrCodeLocallyProtected(Manager& m, const sdk::Event& ev);
// The role, trimmed and lower-cased, is exactly "member" or "0".
bool qrCodeOrdinaryRole(std::string_view role);

// ---- group cards ----

bool handleCardWordCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                           const ConfiguredCommand& cmd);
// Remembers the sender's card and announces a change when rename_notice is on.
void trackCardChange(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// True when it punished (or tried to punish) the sender for a forbidden card.
bool cardWordModeration(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);
// Whether an element, trimmed, equals the trimmed word without regard to case.
bool containsFold(const std::vector<std::string>& list, std::string_view word);
// The elements that do not equal the word in that sense, unchanged, in order.
std::vector<std::string> deleteFold(const std::vector<std::string>& list, std::string_view word);

// ---- speech policy ----

bool handleSpeechPolicyCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                               const ConfiguredCommand& cmd);
// True when the sender is restricted and not exempt (the message is taken,
// whatever the recall and mute achieved). Sends nothing to the group.
bool speechPolicy(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev);

// ---- shared by the steps above ----

// A duration read from settings with num, cut to whole units; NaN, infinite
// and values beyond 2^53 count as absent (0).
int64_t wholeUnits(double value);

}  // namespace plugin::moderation
