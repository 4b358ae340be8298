// What the console needs of the plugin manager and of the updater. The
// console declares these; the program's start-up adapts the real components
// to them. The optional ones are found with dynamic_cast on the object handed
// over (status for the manager's, updater for the public release files), so
// one adapter class may offer several.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace webadmin {

struct Request;
struct Response;

// The runtime's status object for the console: "sdk_connected" (bool),
// "version", "online_bots", "overview", ... Safe from any thread.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual nlohmann::json WebStatus() = 0;
};

// Framework accounts; optional (501 "运行时不支持..." when missing).
class AccountController {
 public:
  virtual ~AccountController() = default;
  virtual base::Result<std::vector<nlohmann::json>> FrameworkAccounts(const base::ContextPtr& ctx) = 0;
  virtual base::Result<std::vector<nlohmann::json>> FrameworkGroups(const base::ContextPtr& ctx,
                                                                    const std::string& bot) = 0;
  virtual base::Result<nlohmann::json> OfflineFrameworkAccount(const base::ContextPtr& ctx,
                                                               const std::string& bot) = 0;
  virtual base::Result<nlohmann::json> ReloginFrameworkAccount(const base::ContextPtr& ctx,
                                                               const std::string& bot) = 0;
};

// Switching the framework service; optional.
class ServiceConnector {
 public:
  virtual ~ServiceConnector() = default;
  virtual base::Status ActivateService(const std::string& websocket_url, const std::string& token) = 0;
  virtual base::Status PauseService() = 0;
};

// The inactive-member page's action; optional.
class InactiveMemberController {
 public:
  virtual ~InactiveMemberController() = default;
  virtual base::Result<nlohmann::json> ExecuteInactiveMemberAction(const base::ContextPtr& ctx,
                                                                   const std::string& bot, const std::string& group,
                                                                   const std::string& action, int64_t days,
                                                                   int64_t limit, bool confirmed) = 0;
};

// The update settings as the console's settings body carries them.
struct UpdateSettingsInput {
  bool enabled = false;
  std::string manifest_url;
  int64_t check_interval_minutes = 0;
  bool auto_install = false;
};

// The updater. Status values are the updater's status record in the JSON
// form the console sends.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  virtual base::Result<nlohmann::json> Check(const base::ContextPtr& ctx) = 0;
  virtual base::Result<nlohmann::json> Install(const base::ContextPtr& ctx) = 0;
  virtual nlohmann::json Status() = 0;
  virtual base::Result<nlohmann::json> UpdateSettings(const UpdateSettingsInput& settings) = 0;
};

// Release files for other installations; optional on the updater. Writes the
// whole answer (ServeReleaseFile of content.h does the work).
class PublicUpdateController {
 public:
  virtual ~PublicUpdateController() = default;
  virtual void ServePublicUpdate(const Request& req, Response& resp) = 0;
};

}  // namespace webadmin
