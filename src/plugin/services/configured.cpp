/*
 * Builds the command list and the prompt table from the store's rows and keeps each in the
 * manager's shared state. Both functions follow one path: read the collection's stamp, take the
 * view's own lock, return the kept view if its stamp is equal, else rebuild and publish a new one.
 * The lock is held through the rebuild, so callers arriving together wait for one result instead
 * of each reading the rows.
 */
#include "plugin/services/configured.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/collections.h"
#include "datastore/store.h"
#include "plugin/loose_values.h"
#include "plugin/manager.h"
#include "suite/command_switch.h"

namespace plugin::services {

std::shared_ptr<const CommandList> configuredCommands(Manager& m) {
  const auto& store = m.suiteStore();
  if (!store) return std::make_shared<const CommandList>();
  // Kept while the collection's rows stay.
  const uint64_t stamp = store->Stamp(datastore::kCommandCollection);
  auto& st = m.commandsState();
  std::lock_guard lock(st.commandConfigMu);
  if (st.commandConfig && st.commandConfigStamp == stamp) return st.commandConfig;
  auto list = std::make_shared<CommandList>();
  uint64_t rev = 0;
  for (const auto& row : store->Items(datastore::kCommandCollection, &rev)) {
    const auto& v = row.Values();
    std::string trigger = str(v, "custom_command");
    std::string canonical = str(v, "original_command");
    // A row lacking either word could not be matched or resolved, so it is left out of the list.
    if (trigger.empty() || canonical.empty()) continue;
    list->push_back({std::move(canonical), std::move(trigger), "", str(v, "permission"), suite::RowSwitchedOn(v)});
  }
  // A walk from the front meets 禁言列表 before its own beginning 禁言. The sort must be stable to keep
  // the store's order among equal lengths.
  std::stable_sort(list->begin(), list->end(), [](const ConfiguredCommand& a, const ConfiguredCommand& b) {
    return base::RuneCount(a.Trigger) > base::RuneCount(b.Trigger);
  });
  st.commandConfig = std::move(list);
  // Keeps the revision that came with the rows, not the stamp read earlier: an edit between the
  // two reads is already in the list, and the older stamp would force a needless rebuild.
  st.commandConfigStamp = rev;
  return st.commandConfig;
}

std::shared_ptr<const PromptTable> configuredPrompts(Manager& m) {
  const auto& store = m.suiteStore();
  if (!store) return std::make_shared<const PromptTable>();
  const uint64_t stamp = store->Stamp(datastore::kPromptCollection);
  auto& st = m.commandsState();
  std::lock_guard lock(st.promptConfigMu);
  if (st.promptConfig && st.promptConfigStamp == stamp) return st.promptConfig;
  auto table = std::make_shared<PromptTable>();
  uint64_t rev = 0;
  // Rows come newest first; each overwrites, so the oldest row of a key stands.
  for (const auto& row : store->Items(datastore::kPromptCollection, &rev)) {
    const auto& v = row.Values();
    std::string key = str(v, "command");
    if (key.empty()) continue;
    (*table)[key] = {str(v, "prompt"), suite::RowSwitchedOn(v)};
  }
  st.promptConfig = std::move(table);
  // As for the commands, the revision delivered with the rows is what the next call compares with.
  st.promptConfigStamp = rev;
  return st.promptConfig;
}

}  // namespace plugin::services
