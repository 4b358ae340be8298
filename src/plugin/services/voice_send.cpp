/*
 * Sends an audio file or address into a group as a voice message, in two stages: upload, then the
 * common group send path. The resource is first judged by its extension alone, which for an
 * address means the extension of its path, so a query does not get in the way. An upload error is
 * tagged with a detail type so that callers can tell it from a send error through
 * voiceUploadFailed. sendJoinVoice builds on this for new members and only logs what goes wrong.
 */
#include "plugin/services/voice_send.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"

namespace plugin::services {
namespace {

using nlohmann::json;

// Lower case with the dot, because isAudioResource lowers the extension before comparing.
constexpr std::array<std::string_view, 9> kAudioExtensions = {".aac", ".amr",  ".flac", ".m4a", ".mp3",
                                                              ".ogg", ".opus", ".silk", ".wav"};

// The character rule of URL schemes: a letter first, then also digits, plus, minus and dot.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The path of the text read as an address (URL reference), or nullopt when it
// does not read as one or has no path: then the whole text counts.
std::optional<std::string_view> addressPath(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  std::string_view rest = s;
  size_t colon = s.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; scheme && i < colon; ++i) scheme = isSchemeChar(s[i], i == 0);
  // A drive path also looks like a scheme: in "C:\music\a.mp3" the "C" passes, but no slash
  // follows the colon, so nullopt is returned and the caller judges the whole text, finding
  // ".mp3".
  if (scheme) {
    rest = s.substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!rest.starts_with("/")) {
      return std::nullopt;  // opaque: no path
    }
  } else if (colon != std::string_view::npos) {
    // A colon in the first segment of a relative reference does not parse.
    size_t slash = s.find('/');
    if (slash == std::string_view::npos || colon < slash) return std::nullopt;
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // A percent sign must start a two-digit hex escape. A local file called "100%.mp3" fails this,
    // counts as no address, and is still recognized by its full name.
    if (i + 2 >= rest.size() || !base::IsHexDigit(rest[i + 1]) || !base::IsHexDigit(rest[i + 2])) return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

// Looks for the attached detail type, not at the message or kind, which are those of the original
// upload error.
bool voiceUploadFailed(const base::Error& err) { return err.As<VoiceUploadFailure>() != nullptr; }

bool isAudioResource(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return false;
  if (auto path = addressPath(s)) s = *path;
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  size_t sep = s.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "/v1.2/song" has no extension. Both
  // slash kinds count, since a local path may use either.
  if (sep != std::string_view::npos && sep > dot) return false;
  const std::string ext = base::AsciiLower(s.substr(dot));
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

base::Result<sdk::MessageRef> sendGroupVoice(Manager& m, const base::ContextPtr& ctx, std::string_view self_id,
                                             std::string_view group_id, std::string_view resource) {
  // Comes before the resource check, so a silent group gets the empty reference as a success even
  // for an unsupported resource.
  if (services::groupSilent(m, self_id, group_id)) return sdk::MessageRef{};
  if (!isAudioResource(resource)) {
    return base::Fail("语音资源必须是支持的音频文件路径或 http(s) 地址", base::ErrorKind::InvalidArgument);
  }
  // The framework's two steps, so that a failed upload (nothing sent) can be
  // told from a failed send.
  auto segment = m.sdk().UploadGroupVoice(ctx, self_id, group_id, base::TrimSpace(resource));
  if (!segment) {
    const base::Error& e = segment.error();
    // Message and kind are carried over unchanged; only the detail is new, so code that prints or
    // sorts errors sees no difference.
    return base::Fail(base::Error(e.message(), e.kind(), std::make_shared<VoiceUploadFailure>()));
  }
  return services::sendGroupSegmentsWithRef(m, ctx, self_id, group_id, {std::move(*segment)});
}

void sendJoinVoice(Manager& m, const base::ContextPtr& ctx, const json& join_switches, std::string_view self_id,
                   std::string_view group_id, std::string_view user_id) {
  if (services::groupSilent(m, self_id, group_id) || !boolv(join_switches, "join_voice")) return;
  const std::string resource(base::TrimSpace(str(join_switches, "voice_content")));
  // sendGroupVoice would refuse this as well, but as an error. Checked here, an empty or
  // unsupported setting ends quietly instead of logging a failure at every join.
  if (!isAudioResource(resource)) return;
  // The error goes no further than the log, so the join handling that called this carries on.
  if (auto sent = sendGroupVoice(m, ctx, self_id, group_id, resource); !sent) {
    m.logger().Warn("发送入群语音失败", {{"group_id", group_id}, {"user_id", user_id}, {"error", sent.error()}});
  }
}

}  // namespace plugin::services
