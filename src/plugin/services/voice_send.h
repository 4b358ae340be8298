// Sending a voice into a group, the one way every feature does it.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"
#include "sdk/actions.h"

namespace plugin::services {

// Uploads the resource (a local path or an http(s) address) as a group voice
// and sends it through the group send path. A silent group gets nothing (no
// reference, no error). On success the bot's speech is counted and its recall
// scheduled.
base::Result<sdk::MessageRef> sendGroupVoice(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                             std::string_view group_id, std::string_view resource);
// Whether the text names an audio file by its extension (.aac .amr .flac
// .m4a .mp3 .ogg .opus .silk .wav, any case); of an address only its path.
bool isAudioResource(std::string_view text);
// The new-member voice of the join handling: with join_voice on in the
// "join-switches" settings given, sends voice_content when it is audio; a
// failure is logged ("发送入群语音失败"). Silent groups get nothing.
void sendJoinVoice(Manager& m, const base::ContextPtr& ctx, const nlohmann::json& join_switches,
                   std::string_view self_id, std::string_view group_id, std::string_view user_id);
// Marks an error of sendGroupVoice raised by the upload: no message was sent.
struct VoiceUploadFailure : base::ErrorDetail {};
bool voiceUploadFailed(const base::Error& err);

}  // namespace plugin::services
