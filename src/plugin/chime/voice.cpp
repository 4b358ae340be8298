/*
 * Answers the voice commands typed in a group: playing a clip from a pack, the switches, the
 * new-member voice, and the two chime commands that need a clip address. handleBatch7VoiceCommand
 * compares the canonical word with its branches and returns true once the word is handled, even if
 * the reply was a refusal. A pack word leads through kVoiceCategories to packCommand, which reads
 * the group's settings, has randomVoiceResource draw from voiceResources and sends the pick. No
 * lists are cached, so edited settings and new files count from the next command on.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/text.h"
#include "plugin/chime/links.h"
#include "plugin/chime/local.h"
#include "plugin/framework.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/reply.h"
#include "plugin/services/send_path.h"
#include "plugin/services/speech_stats.h"
#include "plugin/services/voice_send.h"
#include "sdk/event.h"

namespace plugin::chime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kVoiceModule = "voice-system";
constexpr std::string_view kJoinSwitches = "join-switches";

// Keyed by command word; in byte order of the words, the order 语音包 lists.
constexpr std::array<std::pair<std::string_view, VoiceCategory>, 5> kVoiceCategories = {{
    {"撒娇语音", {"coquetry_resources", "coquetry", "撒娇语音", "coquetry"}},
    {"绿茶语音", {"green_tea_resources", "green-tea", "绿茶语音", "green_tea"}},
    {"随机唱歌", {"song_resources", "song", "随机唱歌", "random_song"}},
    {"随机梗音", {"meme_resources", "meme", "随机梗音", "random_meme"}},
    {"随机骂人", {"insult_resources", "insult", "随机骂人", "random_insult"}},
}};

// A mention counts as an argument, so a command word followed by one gets the format reply.
bool noArguments(const sdk::Event& ev, const ConfiguredCommand& cmd) {
  return base::TrimSpace(cmd.Arguments).empty() && ev.Mentions().empty();
}

// A new-member voice given in a chat: an http(s) address, or a file that
// really lies inside the group's voice directory (its resolved path).
std::optional<std::string> chatVoiceResource(Manager& m, const sdk::Event& ev, std::string_view text) {
  const std::string resource(base::TrimSpace(text));
  if (!services::isAudioResource(resource)) return std::nullopt;
  const std::string lower = base::AsciiLower(resource);
  // An address is returned as typed and needs no voice directory; the scheme may be in any case.
  if (lower.starts_with("http://") || lower.starts_with("https://")) return resource;
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kVoiceModule);
  const std::string root(base::TrimSpace(str(settings, "voice_directory")));
  // With no root, or a root that is itself a web address, there is no local folder to hold the
  // file, so a path is refused.
  if (root.empty() || base::AsciiLower(root).starts_with("http://") || base::AsciiLower(root).starts_with("https://")) {
    return std::nullopt;
  }
  char resolved_root[PATH_MAX];
  char resolved[PATH_MAX];
  // realpath resolves links and ".." and fails on a path that does not exist, so the comparison
  // below works on real locations. Both the root and the file must already exist.
  if (!::realpath(root.c_str(), resolved_root) || !::realpath(resource.c_str(), resolved)) return std::nullopt;
  std::string base_dir(resolved_root);
  // The closing slash makes the prefix end at a folder name: root /data/voice must not match
  // /data/voice2/a.mp3. A root of "/" already has it.
  if (!base_dir.ends_with("/")) base_dir += "/";
  std::string path(resolved);
  // The name is tested again after resolving, because a link called a.mp3 may point to a file of
  // another kind.
  if (!path.starts_with(base_dir) || !services::isAudioResource(path)) return std::nullopt;
  std::error_code ec;
  // Refuses a directory with an audio name. The error_code form reports a failed lookup as false
  // instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

void packCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                 const VoiceCategory& category) {
  const json settings = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kVoiceModule);
  if (!boolv(settings, "enabled")) {
    services::replyCommand(m, ctx, "语音系统提示", "本群还没有开启语音系统", {}, ev);
    return;
  }
  // A pack switch that is absent counts as on; only one that is present and false blocks the pack.
  if (auto it = settings.find(category.switchKey); it != settings.end() && !asBool(*it)) {
    services::reply(m, ctx, std::string(category.label) + "已在网页配置中关闭", ev);
    return;
  }
  auto resource = randomVoiceResource(settings, category);
  if (!resource) {
    const std::string reason = resource.error().message();
    services::replyCommand(m, ctx, "语音包不存在", reason, {{"reason", reason}}, ev);
    return;
  }
  // Success needs no reply, as the voice message is the answer.
  if (auto sent = services::sendGroupVoice(m, ctx, ev.SelfID, ev.GroupID, *resource); !sent) {
    services::reply(m, ctx, "语音发送失败：" + sent.error().message(), ev);
  }
}

}  // namespace

const VoiceCategory* voiceCategoryFor(std::string_view command) {
  // Must bind by reference: the returned pointer then refers to the static table and stays valid,
  // where a copy would die with the loop.
  for (const auto& [word, category] : kVoiceCategories) {
    if (word == command) return &category;
  }
  return nullptr;
}

std::vector<std::string> voiceResources(const json& settings, const VoiceCategory& category) {
  std::vector<std::string> out;
  // Both sources pass through here: trimmed, kept only if they are audio resources, and compared
  // as exact text. A file that is configured and also found in the folder appears once if both
  // spellings agree.
  auto add = [&out](std::string_view candidate) {
    std::string r(base::TrimSpace(candidate));
    if (services::isAudioResource(r) && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  };
  if (auto it = settings.find(category.setting); it != settings.end()) {
    for (const std::string& entry : stringsAny(*it)) add(entry);
  }
  const std::string root(base::TrimSpace(str(settings, "voice_directory")));
  if (!root.empty() && !root.starts_with("http://") && !root.starts_with("https://")) {
    const fs::path dir = fs::path(root) / category.directory;
    std::error_code ec;
    // A missing or unreadable folder sets ec and the loop does not run, leaving the configured
    // entries. An error midway ends the listing with what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status does not follow links, so a real subdirectory is skipped while a link goes
      // on to the audio check.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
      add((dir / it->path().filename()).string());
    }
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> randomVoiceResource(const json& settings, const VoiceCategory& category) {
  const std::vector<std::string> resources = voiceResources(settings, category);
  if (resources.empty()) {
    const std::string root(base::TrimSpace(str(settings, "voice_directory")));
    // The hint names the folder to fill, or puts a label in place of an unset root.
    // lexically_normal only tidies the text and does not touch the disk.
    const std::string where =
        (fs::path(root.empty() ? std::string("语音资源根目录") : root) / category.directory).lexically_normal().string();
    return base::Fail("没有找到" + std::string(category.label) + "语音包，请在网页配置资源路径或 " + where + " 目录",
                      base::ErrorKind::NotFound);
  }
  // Rejection sampling keeps every resource equally likely.
  const uint64_t n = resources.size();
  // The limit is a multiple of n, so each remainder is hit equally often. On the scale of one byte
  // with n = 10: 255 % 10 is 5, the limit is 250, and draws of 250 to 255 are repeated. n is not
  // zero, since an empty list returned above.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    auto bytes = base::CryptoRandomBytes(8);
    if (!bytes) return base::Fail("选择语音资源失败：" + bytes.error().message());
    uint64_t v = 0;
    std::memcpy(&v, bytes->data(), sizeof v);
    if (v < limit) return resources[v % n];
  }
}

std::string voicePackageStatus(const json& settings) {
  const std::string root(base::TrimSpace(str(settings, "voice_directory")));
  std::string out = std::string("语音系统：") + (boolv(settings, "enabled") ? "已开启" : "已关闭");
  out += "\n资源目录：" + (root.empty() ? std::string("未配置") : root);
  for (const auto& [word, category] : kVoiceCategories) {
    // Counts what a draw would choose from, whether or not the pack is switched on. Each call
    // lists the folders anew.
    out += "\n" + std::string(category.label) + "：" + std::to_string(voiceResources(settings, category).size()) +
           " 个";
  }
  return out;
}

bool handleBatch7VoiceCommand(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev,
                              const ConfiguredCommand& cmd) {
  if (ev.GroupID.empty()) return false;
  const std::string& c = cmd.Canonical;
  if (c == "语音包") {
    if (!noArguments(ev, cmd)) {
      services::reply(m, ctx, "格式：语音包", ev);
      return true;
    }
    services::reply(m, ctx,
                    voicePackageStatus(services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kVoiceModule)), ev);
    return true;
  }
  if (c == "开启语音系统" || c == "关闭语音系统") {
    const bool on = c == "开启语音系统";
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kVoiceModule,
                                                     [on](json& o) { o["enabled"] = on; });
    services::commandActionReply(m, ctx, c, st, on ? "语音系统已开启" : "语音系统已关闭", ev);
    return true;
  }
  if (c == "开启入群语音" || c == "关闭入群语音") {
    const bool on = c == "开启入群语音";
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kJoinSwitches,
                                                     [on](json& o) { o["join_voice"] = on; });
    services::commandActionReply(m, ctx, c, st, on ? "入群语音已开启" : "入群语音已关闭", ev);
    return true;
  }
  if (c == "设置新人语音") {
    // A mention, a name that is not audio and a file outside the voice directory all end in the
    // same format reply.
    auto resource = ev.Mentions().empty() ? chatVoiceResource(m, ev, cmd.Arguments) : std::nullopt;
    if (!resource) {
      services::reply(m, ctx, "格式：设置新人语音+音频文件路径或 http(s) 地址", ev);
      return true;
    }
    // Stores the resolved path for a local file, not the text that was typed.
    auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kJoinSwitches,
                                                     [&](json& o) { o["voice_content"] = *resource; });
    services::commandActionReply(m, ctx, c, st, "新人语音资源已更新", ev);
    return true;
  }
  if (const VoiceCategory* category = voiceCategoryFor(c)) {
    if (!noArguments(ev, cmd)) {
      services::reply(m, ctx, "格式：" + cmd.Trigger, ev);
      return true;
    }
    packCommand(m, ctx, ev, *category);
    return true;
  }
  if (c == "切换报时语音" || c == "测试整点报时") {
    if (!noArguments(ev, cmd)) {
      services::reply(m, ctx, "格式：" + c, ev);
      return true;
    }
    const json hourly = services::groupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kHourlyModule);
    // Built before either command acts. For 切换报时语音 it serves only as a check: the mode stays as it
    // was when no clip address can be formed.
    auto address = builtInHourlyVoiceResource(localHour(m.now()), {str(hourly, "voice_base_url")});
    if (c == "切换报时语音") {
      if (!address) {
        services::reply(m, ctx, "无法开启语音报时：" + address.error().message(), ev);
        return true;
      }
      // The address itself is not saved; chimeGroup builds it again for the hour being chimed.
      auto st = services::updateGroupModuleSettingsFor(m, ev.SelfID, ev.GroupID, kHourlyModule,
                                                       [](json& o) { o["mode"] = "voice"; });
      services::commandActionReply(m, ctx, c, st, "整点报时已切换为语音模式", ev);
      return true;
    }
    if (!address) {
      services::reply(m, ctx, "报时语音测试失败：" + address.error().message(), ev);
      return true;
    }
    // Sends the clip of the current local hour, whatever the group's chime mode is.
    if (auto sent = services::sendGroupVoice(m, ctx, ev.SelfID, ev.GroupID, *address); !sent) {
      services::reply(m, ctx, "报时语音测试失败：" + sent.error().message(), ev);
    }
    return true;
  }
  return false;
}

}  // namespace plugin::chime
