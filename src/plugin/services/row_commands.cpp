/*
 * Gates row-editing commands: the group check comes first, then the store check, and only a
 * command passing both claims legacy rows.
 */
#include "plugin/services/row_commands.h"

#include "base/text.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/services/legacy_scope.h"
#include "plugin/services/reply.h"
#include "sdk/event.h"

namespace plugin::services {

datastore::Store* rowCommandStore(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, bool local,
                                  std::string_view outside_group) {
  if (local && base::TrimSpace(ev.GroupID).empty()) {
    reply(m, ctx, outside_group, ev);
    return nullptr;
  }
  const auto& store = m.suiteStore();
  if (!store) {
    reply(m, ctx, "操作失败：群管配置存储尚未就绪", ev);
    return nullptr;
  }
  // Claiming precedes the return, so the caller already sees the group's old rows under this bot.
  claimLegacyScopedItems(m, ev.SelfID, ev.GroupID);
  return store.get();
}

}  // namespace plugin::services
