// config.json: the operator's hand-edited configuration. The record is read
// once at start-up and travels by value; edits take effect at the next start.
//
// Default member values are the defaults of a new file and of every key a file
// leaves out. Field names follow the file's keys (sdk.host is SDK.Host).
// Everything here is a plain value or a pure function: safe from any thread,
// except that Load/Save on one path are not serialised against each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

// The framework service address used when no service is stored.
struct SDK {
  std::string Host = "127.0.0.1";  // IP address or host name: no scheme, path or port
  int64_t Port = 3001;
};

// Automatic handling of join requests.
struct AutoApprove {
  bool Enabled = false;
  std::vector<std::string> GroupIDs;     // empty: every group
  std::vector<std::string> RejectWords;  // lower case; a comment holding one is rejected
  std::string RejectReason = "申请内容不符合入群要求";
  bool ApproveInvite = false;  // key approve_bot_invites
};

// Welcome message for new members; "{at}" and "{user_id}" are filled in.
struct Welcome {
  bool Enabled = false;
  std::vector<std::string> GroupIDs;
  std::string Message = "欢迎 {at} 加入本群";
};

// Keyword moderation of group messages.
struct Moderation {
  bool Enabled = false;
  std::vector<std::string> GroupIDs;
  std::vector<std::string> ForbiddenWords;  // lower case
  int64_t MuteDurationSec = 600;            // key mute_duration_seconds; 0: no mute
  bool RecallMessage = true;
};

// The web console (and with it the data store and the secret store).
struct WebAdmin {
  bool Enabled = true;
  bool RequireLogin = true;
  std::string Host = "127.0.0.1";
  int64_t Port = 18082;
  std::string DataFile = "data/suite.json";  // relative: from config.json's directory
};

// The update check of the self-update.
struct Updates {
  bool Enabled = true;
  std::string ManifestURL = "https://update.zever-udizavaver.example/updates/update-manifest.json";
  int64_t CheckIntervalMinutes = 60;
  bool AutoInstall = false;
};

struct AdminLogin {
  std::string username;
  std::string password;
};

struct Config {
  config::SDK SDK;
  std::vector<std::string> BotUINs;        // empty: every bot
  std::vector<std::string> SuperAdmins;
  std::vector<std::string> EnabledGroups;  // empty: every group
  std::string CommandPrefix;
  config::AutoApprove AutoApprove;
  config::Welcome Welcome;
  config::Moderation Moderation;
  config::WebAdmin WebAdmin;
  config::Updates Updates;
  std::string LogLevel = "info";

  // True when bot_uins is empty or holds exactly that text (no trimming).
  bool BotEnabled(std::string_view bot) const;
  // True when enabled_groups is empty or holds exactly that text.
  bool GroupEnabled(std::string_view group) const;
  // SDKWebSocketURL of sdk.host and sdk.port.
  std::string SDKURL() const;
  // The trimmed VELMORA_PLUGIN_TOKEN; the token never lives in config.json.
  std::string SDKToken() const;
  // From ZEVER_UDIZAVAVER_ADMIN_USERNAME ("admin" when blank) and
  // ZEVER_UDIZAVAVER_ADMIN_PASSWORD, trimmed, read at each call.
  AdminLogin AdminCredentials() const;
  // "host:port", the host in brackets when it holds ":".
  std::string WebAddress() const;
  // First failing rule, with the file's key path in the message.
  base::Status Validate() const;

  // Trims texts, lower-cases log_level, turns an interval of 0 into 60, and
  // sorts and de-duplicates the id and word lists. Load and Save call it.
  void normalize();
};

// Reads, decodes over the defaults, normalises and validates. A missing or
// broken file is replaced by a good path+".bak" (a broken one is kept as
// path+".corrupt"). Errors: "读取配置文件: …", "配置文件不存在 <path>: …"
// (kind NotFound through the wrapping), "解析配置文件: …", "恢复配置文件备份: …".
base::Result<Config> Load(const std::filesystem::path& path);

struct LoadOrCreateResult {
  Config config;
  bool created = false;  // true when this call wrote the defaults
};
// Load; when the file (and a usable backup) is missing, Save the defaults.
base::Result<LoadOrCreateResult> LoadOrCreate(const std::filesystem::path& path);

// Normalises and validates a copy (a validation error comes back unchanged),
// then replaces the file atomically (mode 0600, previous file kept as .bak).
base::Status Save(const std::filesystem::path& path, const Config& cfg);

// Trims, drops one enclosing pair of brackets and checks the host. Error:
// "框架地址必须是有效的 IP 或域名，不能包含 ws://、路径或端口".
base::Result<std::string> NormalizeSDKHost(std::string_view host);

// "ws://host:port/", an IPv6 host in brackets.
std::string SDKWebSocketURL(std::string_view host, int64_t port);

// An absolute path cleaned; a relative one joined to base and cleaned.
std::filesystem::path ResolvePath(const std::filesystem::path& base, const std::filesystem::path& path);

// A config.json feature applies to a group when it is enabled and its group
// list is empty or holds the group exactly.
bool InScope(bool enabled, const std::vector<std::string>& group_ids, std::string_view group);

}  // namespace config
