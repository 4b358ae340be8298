// The managed-mode environment and the choice of the framework endpoint:
// config.json, then the current service stored in the data file (its token
// from the secret store), then the host framework's environment variables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/config.h"

namespace base {
class Logger;
}
namespace datastore {
class Store;
}
namespace secretstore {
class Store;
}

namespace app {

// The variable's value trimmed; empty when unset or blank.
std::string envValue(const char* name);

// The -config value made absolute and cleaned; a blank value gives
// config.json beside the running executable.
base::Result<std::filesystem::path> resolveConfigPath(const std::string& value);

// VELMORA_PLUGIN_ADMIN_HOST and _PORT (both or neither) move the console to
// that address and switch it and its login on. Only the record changes.
base::Status applyManagedWebAdmin(config::Config& cfg);

// Trimmed contents of the file named by the variable; empty when it is unset.
base::Result<std::string> managedSecret(const char* variable);
// VELMORA_PLUGIN_WS_URL, checked and in canonical form, or address unchanged.
base::Result<std::string> managedSDKURL(const std::string& address);
// VELMORA_PLUGIN_TOKEN, else the contents of VELMORA_PLUGIN_TOKEN_FILE, else
// token unchanged.
base::Result<std::string> managedRuntimeToken(const std::string& token);

// The WebSocket address of a stored service record's values; the port is a
// whole number or its text (base::ReadLooseInteger) from 1 to 65535.
base::Result<std::string> storedServiceURL(const nlohmann::json& values);

struct Endpoint {
  std::string url;
  std::string token;  // never logged
};

// The whole choice. store and secrets are null without the console. Marks an
// unusable current service record "配置错误" and moves a token named by the
// record's token_env into the secret store. A stored token that cannot be
// read (other than "not configured") is logged and left as it is: the
// token_env value then serves this run only. Failed saves are logged.
base::Result<Endpoint> resolveEndpoint(const config::Config& cfg, datastore::Store* store, secretstore::Store* secrets,
                                       base::Logger* log = nullptr);

}  // namespace app
