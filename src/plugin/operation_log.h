// Audit entries of the actions the bot takes on its own.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace datastore {
class Store;
}

namespace plugin {
class Manager;

// Appends the entry to the data store's operation log. Nobody waits on the
// result of an automatic action, so a failed save (which drops the entry) is
// logged at warn with the entry itself. Thread-safe as the store is.
void appendOperationLog(Manager& m, datastore::Store& store, std::string_view action, std::string_view module,
                        const nlohmann::json& detail);

}  // namespace plugin
