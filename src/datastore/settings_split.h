// Settings documents held split (see SettingsValue in datastore/store_state.h):
// building them, changing some entries of a large member, telling two
// revisions apart for the journal, and writing them in the file's form.
// Internal to the store; pure functions over immutable values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "datastore/shared_map.h"
#include "datastore/store_state.h"

namespace datastore::internal {

class EncodeCache;

using SplitEntries = SharedMap<nlohmann::json>;

struct SplitMembers {
  // Member name -> its entries, in key order.
  std::map<std::string, SplitEntries, std::less<>> members;
};

// An object member with at least this many entries is held apart.
inline constexpr size_t kSplitMinEntries = 512;

// doc (an object) as a settings value, its large object members held apart.
// When old holds such a member apart too, the new one is built from it, so
// the chunks whose entries did not change stay shared: a rewrite of the
// whole document then journals and encodes what changed.
SettingsValue holdSettings(nlohmann::json doc, const SettingsValue& old = {});

// The whole document as one object (a copy).
nlohmann::json wholeSettings(const SettingsValue& v);

// old with some entries of its object member changed: put's entries set,
// removed's erased, and the top-level members of fields set besides (fields
// never names member; a large object among them is held apart as
// holdSettings would). An absent old starts from an empty document, and a
// member that is not an object from an empty one. The member is held apart
// from then on.
SettingsValue patchSettings(const SettingsValue& old, const std::string& member, const nlohmann::json& put,
                            const std::vector<std::string>& removed, const nlohmann::json& fields);

// The journal's form of a change from before to after when both hold
// members apart: after with each member it shares with before cut down to
// the entries put, and in *removed each such member's erased keys (an
// array). *removed stays empty when no member is shared: the change is then
// the whole document.
SettingsValue settingsChange(const SettingsValue& before, const SettingsValue& after, nlohmann::json* removed);

// Replays settingsChange: change (as read back) onto old, where removed
// names each shared member and its erased keys. Fails on a malformed list.
base::Result<SettingsValue> applySettingsChange(const SettingsValue& old, const SettingsValue& change,
                                                const nlohmann::json& removed);

// Appends a split document as it appears after its key in the data file.
base::Status appendSplitSettings(const SettingsValue& v, EncodeCache& cache, std::string& out);

}  // namespace datastore::internal
