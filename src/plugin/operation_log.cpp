/*
 * Tries the store first and writes to the log only on failure; the detail is dumped with invalid
 * UTF-8 replaced, because the default dump would throw on it and lose the warning too.
 */
#include "plugin/operation_log.h"

#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "plugin/manager.h"

namespace plugin {

void appendOperationLog(Manager& m, datastore::Store& store, std::string_view action, std::string_view module,
                        const nlohmann::json& detail) {
  auto st = store.AppendOperationLog(action, module, detail);
  if (st) return;
  m.logger().Warn("操作日志写入失败",
                  {{"action", action},
                   {"module", module},
                   {"detail", detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
                   {"error", st.error()}});
}

}  // namespace plugin
