// What the commands that edit a bot's stored rows by group share: the black
// and white lists (lists/) and the monitor words (moderation_words.h).
//
// Thread-safe; no lock of its own.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/fwd.h"

namespace datastore {
class Store;
}

namespace plugin::services {

// The store for a command on the bot's rows of the event's group (local) or
// of all its groups. Answers the event and gives null when the group's own
// rows are asked for outside a group (the answer is outside_group) or when
// the store is not ready; otherwise first stamps the group's legacy rows
// without a bot with the event's bot. The store outlives the manager's
// handling of the event.
datastore::Store* rowCommandStore(Manager& m, const base::ContextPtr& ctx, const sdk::Event& ev, bool local,
                                  std::string_view outside_group);

// The outcome of a store write, for actionReply.
template <class T>
base::Status statusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

}  // namespace plugin::services
