// Voice packs and the hourly chime: the group commands of the voice system
// and of the chime, and the chime scan of the task scheduler (the voice send
// every feature uses is services/voice_send.h).
//
// Settings read here: "voice-system" (enabled, the pack switches,
// voice_directory, the pack resource lists), "join-switches" (join_voice,
// voice_content) and "hourly" (enabled, mode, hours, rest_hours,
// voice_base_url, content), each per bot and group.
//
// Every function is safe from any thread; nothing here holds a lock across a
// framework or store call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/fwd.h"
#include "plugin/services/commands_state.h"
#include "sdk/actions.h"

namespace plugin::chime {

using services::ConfiguredCommand;

// ---- voice packs ----

struct VoiceCategory {
  const char* setting;    // settings key of the pack's resource list
  const char* directory;  // subdirectory under voice_directory
  const char* label;      // name shown in replies
  const char* switchKey;  // the pack's switch
};

// The pack of a command word (随机骂人, 绿茶语音, 撒娇语音, 随机梗音, 随机唱歌);
// null for any other word.
const VoiceCategory* voiceCategoryFor(std::string_view command);

// The voice link of the command chain: 语音包, the voice-system and
// new-member-voice switches, 设置新人语音, the five packs, 切换报时语音 and
// 测试整点报时. Nothing outside a group.
bool handleBatch7VoiceCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd);
// The pack's configured resources and the audio files lying directly in its
// subdirectory of voice_directory, each once, in byte order.
std::vector<std::string> voiceResources(const nlohmann::json& settings, const VoiceCategory& category);
// One of voiceResources chosen uniformly with the cryptographic source.
base::Result<std::string> randomVoiceResource(const nlohmann::json& settings, const VoiceCategory& category);
// The text of 语音包.
std::string voicePackageStatus(const nlohmann::json& settings);

// ---- hourly chime: commands and helpers (hourly_commands.cpp) ----

// 切换报时文字 and 设置休息小时.
bool handleHourlyRuntimeCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                                const ConfiguredCommand& cmd);
// The hours of 设置休息小时, sorted, without repeats or leading zeros.
base::Result<std::vector<std::string>> parseRestHours(std::string_view text);
// "<base>/api/public/hourly-voice/<HH>.mp3" from the first candidate (else
// ZEVER_UDIZAVAVER_PUBLIC_URL), trailing slashes removed; only http(s) with
// a host.
base::Result<std::string> builtInHourlyVoiceResource(int hour, const std::vector<std::string>& candidates);

// ---- hourly chime: the scan that sends it (hourly_send.cpp) ----

// The scheduler's third scan: within minutes 0-5 of the local hour of t,
// offers one job per online bot ("hourly-scan/<bot>/<hour text>").
void runHourly(Manager& m, base::SystemTime t);
// What a bot's chime run achieved.
struct HourlyBotOutcome {
  bool listed = false;  // the group list was read
};
// Chimes in every managed group of the bot that wants this hour.
HourlyBotOutcome runHourlyBot(Manager& m, base::SystemTime t, std::string_view bot);
// "2006-01-02 15": the local date and hour of t.
std::string hourlyHourText(base::SystemTime t);

}  // namespace plugin::chime
