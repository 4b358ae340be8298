// Internals shared by the store's source files. Not for use outside the
// store: it pulls in <nlohmann/json.hpp>.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "datastore/store.h"
#include "datastore/store_state.h"

namespace datastore::internal {

using nlohmann::json;

// Depth of store callbacks (mutate/match/rules) running on this thread. The
// lock is not reentrant: a store call from inside one would deadlock.
extern thread_local constinit int t_callback_depth;

class CallbackScope {
 public:
  CallbackScope() { ++t_callback_depth; }
  ~CallbackScope() { --t_callback_depth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Every public operation starts with this.
#define DATASTORE_ENTRY() \
  assert(::datastore::internal::t_callback_depth == 0 && "store called from inside a store callback")

// The shared empty object that stands for absent values.
const JsonPtr& emptyObject();

inline JsonPtr share(json v) { return std::make_shared<const json>(std::move(v)); }

// A new row of module created and updated at moment: every operation that
// appends a row builds it here.
Item newRow(std::string id, std::string_view module, JsonPtr values, base::SystemTime moment);

// Sets the row at index to values with updated_at moment, or appends a new
// row of module with new_id when there is no index.
void putRow(Rows& rows, std::string_view module, std::optional<size_t> index, std::string new_id, JsonPtr values,
            base::SystemTime moment);

// The rows of a collection (an empty list when there is none).
const Rows& rowsOf(const State& state, std::string_view collection);

// rows (a private copy) in the order Items answers for the collection.
std::vector<Item> inItemsOrder(std::string_view collection, std::vector<Item> rows);

// The lookups below go through each chunk's cached hashes, so they cost a
// probe per chunk rather than a look at every row.
// Position of the first row with exactly this id.
std::optional<size_t> rowIndex(const Rows& rows, std::string_view id);
// How many rows have exactly this id.
size_t countId(const Rows& rows, std::string_view id);
// Positions of the rows whose values' group_id and qq read (as storeString)
// as these texts, in stored order.
std::vector<size_t> memberRows(const Rows& rows, std::string_view group_id, std::string_view qq);

// Encoded texts of rows and settings documents from earlier saves. Values
// are immutable, so a text stays right for as long as the value it was made
// from is alive and the row's other members are unchanged; both are checked
// on every use. Not thread-safe: the store uses it under ckpt_mu_.
class EncodeCache {
 public:
  // The row as it appears inside its collection's list.
  base::Result<std::string_view> Row(const Item& item);
  // A settings document as it appears after its key.
  base::Result<std::string_view> Settings(const JsonPtr& doc);
  // The entries of one chunk of a member held apart (datastore/settings_split.h),
  // as they appear inside it.
  using SplitChunk = std::vector<std::pair<std::string, json>>;
  base::Result<std::string_view> Chunk(const std::shared_ptr<const SplitChunk>& chunk);
  // Ends one encoding pass: drops entries no longer used once there are more
  // than a few.
  void EndPass();

 private:
  struct Entry {
    std::weak_ptr<const json> value;
    std::string id;
    std::string module;
    base::SystemTime created_at;
    base::SystemTime updated_at;
    std::string text;
    uint64_t pass = 0;
  };
  std::unordered_map<const json*, Entry> rows_;
  std::unordered_map<const json*, Entry> docs_;
  struct ChunkEntry {
    std::weak_ptr<const SplitChunk> chunk;
    std::string text;
    uint64_t pass = 0;
  };
  std::unordered_map<const SplitChunk*, ChunkEntry> chunks_;
  uint64_t pass_ = 1;
  size_t used_ = 0;
};

// Encodes the document in the data file's form into out (its capacity is
// kept for the next call); cache may be null.
base::Status encodeState(const State& state, EncodeCache* cache, std::string& out);
base::Result<std::string> encodeState(const State& state, EncodeCache* cache = nullptr);

// Parses text into state, which holds the starting values (members absent
// from the text keep them). The text's shape must match the document's; a
// mismatch is a parse error. Numbers become doubles, invalid UTF-8 U+FFFD,
// null values maps empty objects.
base::Status decodeState(std::string_view text, State& state);

// Text as the file will hold it: invalid UTF-8 replaced by U+FFFD.
std::string clean(std::string_view s);
// The same, trimmed of Unicode white space.
std::string trimmed(std::string_view s);

// Whether a row scoped by its "self_id" and "groups" may be changed from
// this bot and group: an empty bot or group list admits any.
enum class RowScope { kInScope, kOtherBot, kOtherGroup };
RowScope rowScope(const json& values, std::string_view self_id, std::string_view group_id);

// The rows that match does not pick, in order; *removed counts the others.
// match runs under a CallbackScope.
Rows keepUnmatched(const Rows& rows, const ItemMatcher& match, int* removed);

// The message for values that hold NaN or an infinity.
inline constexpr const char* kNonFiniteMessage = "数值无效：不能保存 NaN 或无穷大";

}  // namespace datastore::internal
