// The data file's encoding: the document's shape, member order, times and
// numbers exactly as the file has always held them.
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "datastore/settings_split.h"
#include "datastore/store_internal.h"
#include "datastore/values.h"

namespace datastore::internal {
namespace {

void writeTime(base::JsonWriter& w, base::SystemTime t) { w.String(formatStoreTime(t)); }

// Members go out in this fixed order, and "values" is written even when there is none, as null.
// The text starts at depth 0; callers shift it into place with nested().
void writeItem(base::JsonWriter& w, const Item& item) {
  w.BeginObject();
  w.Key("id").String(item.id);
  w.Key("module").String(item.module);
  w.Key("values");
  if (item.values) {
    w.Value(*item.values);
  } else {
    w.Null();
  }
  w.Key("created_at");
  writeTime(w, item.created_at);
  w.Key("updated_at");
  writeTime(w, item.updated_at);
  w.EndObject();
}

void writeLog(base::JsonWriter& w, const OperationLog& e) {
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("action").String(e.action);
  w.Key("module").String(e.module);
  // A missing, non-object or empty detail drops the member altogether, so an entry read with
  // "detail": {} is written back without it.
  if (e.detail && e.detail->is_object() && !e.detail->empty()) {
    w.Key("detail").Value(*e.detail);
  }
  w.Key("created_at");
  writeTime(w, e.created_at);
  w.EndObject();
}

// ---- decoding ----

base::Error shapeError(const std::string& where, const char* want, const json& got) {
  // `where` is a path such as items.a[2].id, so the message points at the exact value; type_name()
  // gives the kind actually found there.
  return base::Error("数据结构错误: " + where + " 应为" + want + "，实际为 " + got.type_name(),
                     base::ErrorKind::Corrupt);
}

// Numbers become doubles as everywhere the document is read back.
void toDoubles(json& v) {
  // Converts in place, through every nested array and object. Integers beyond 2^53 are rounded:
  // 9007199254740993 becomes 9007199254740992. Text, booleans, nulls and existing doubles stay as
  // they are.
  switch (v.type()) {
    case json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case json::value_t::array:
      for (auto& e : v) toDoubles(e);
      break;
    case json::value_t::object:
      for (auto& [k, e] : v.items()) toDoubles(e);
      break;
    default:
      break;
  }
}

// An object member or null; anything else is a shape error.
const json* objectOrNull(const json& v, const std::string& where, base::Status& st) {
  // Null is returned both for a JSON null and for a wrong type; only `st` tells them apart, so
  // callers must test it before using the result.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) {
    st = base::Fail(shapeError(where, "对象", v));
    return nullptr;
  }
  return &v;
}

// An absent or null member counts as success and leaves `out` at whatever the caller preset. False
// is returned only with `st` filled in, which lets decodeState chain these readers with || and
// return `st`.
bool readText(const json& obj, const char* key, std::string& out, const std::string& where,
              base::Status& st) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    st = base::Fail(shapeError(where + "." + key, "文本", *it));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Follows readText's contract: absent or null keeps the preset time. Text that is not an RFC 3339
// time fails, and the message quotes it.
bool readTime(const json& obj, const char* key, base::SystemTime& out, const std::string& where,
              base::Status& st) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    st = base::Fail(shapeError(where + "." + key, "时间文本", *it));
    return false;
  }
  // Instants beyond what SystemTime holds clamp: the zero time
  // "0001-01-01T00:00:00Z" reads as SystemTime::min().
  auto parsed = base::ParseRFC3339(it->get_ref<const std::string&>(), base::TimeRange::Clamp);
  if (!parsed) {
    st = base::Fail(base::Error("数据结构错误: " + where + "." + key + " 不是 RFC 3339 时间: " +
                                    it->get<std::string>(),
                                base::ErrorKind::Corrupt));
    return false;
  }
  out = *parsed;
  return true;
}

// A values / detail map: an object (numbers as doubles) or null.
bool readMap(json& obj, const char* key, JsonPtr& out, const std::string& where, base::Status& st) {
  // With no map in the file `out` keeps its preset, which decodeState sets to an empty object for
  // an item's values.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) {
    st = base::Fail(shapeError(where + "." + key, "对象", *it));
    return false;
  }
  // Numbers must be converted before sharing, since the shared value is const from then on. The
  // move empties this member of the parsed document, so it can be read only once.
  toDoubles(*it);
  out = share(std::move(*it));
  return true;
}

// Standalone text moved down by levels of nesting: every line after the
// first gains the indentation (texts hold no raw line feeds; JSON escapes them).
std::string nested(std::string text, size_t levels) {
  // The first line gets no padding because the caller has already indented it or written its key
  // there. With levels = 3 the pad is 6 spaces, so a member indented by 2 in the standalone text
  // ends up at 8.
  const std::string pad(levels * 2, ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.append(text, start, nl + 1 - start);
    out.append(pad);
    start = nl + 1;
  }
  out.append(text, start, std::string::npos);
  return out;
}

// Depth of a row inside the document: root, items, the collection's list.
constexpr size_t kRowDepth = 3;
// Depth of a settings document: root, settings.
constexpr size_t kSettingsDepth = 2;
// Depth of a member of a settings document, and of an entry of a member held
// apart.
constexpr size_t kSettingsMemberDepth = kSettingsDepth + 1;
constexpr size_t kSplitEntryDepth = kSettingsDepth + 2;

}  // namespace

// Entries are found by the address of the values object, so items sharing one object, such as
// emptyObject(), take turns in a single slot. The returned view points into that slot and lasts
// only until it is rewritten or erased: copy the text before the next call.
base::Result<std::string_view> EncodeCache::Row(const Item& item) {
  const json* key = item.values.get();
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    Entry& e = it->second;
    // An address may be reused once its value is freed. Locking the weak reference proves the
    // cached value is still alive and is this very object; the other fields are compared because
    // they can change while the values pointer stays the same.
    if (e.value.lock().get() == key && e.id == item.id && e.module == item.module &&
        e.created_at == item.created_at && e.updated_at == item.updated_at) {
      // Counts an entry only on its first use in a pass, so used_ is the number of distinct
      // entries in play, which EndPass sets its limit by.
      if (e.pass != pass_) ++used_;
      e.pass = pass_;
      return std::string_view(e.text);
    }
  }
  base::JsonWriter w(2);
  writeItem(w, item);
  auto text = w.Finish(false);
  if (!text) return base::Fail(text.error());
  Entry& e = rows_[key];
  // This has to look at the old pass number, before the assignment below overwrites it. The new
  // entry refers to the values weakly, so the cache does not keep them alive.
  if (e.pass != pass_) ++used_;
  e = Entry{item.values, item.id, item.module, item.created_at, item.updated_at, nested(std::move(*text), kRowDepth),
            pass_};
  return std::string_view(e.text);
}

// Identity of the document is the whole test here, as its text depends on nothing else. `doc` must
// not be null, because a miss dereferences it.
base::Result<std::string_view> EncodeCache::Settings(const JsonPtr& doc) {
  const json* key = doc.get();
  auto it = docs_.find(key);
  if (it != docs_.end() && it->second.value.lock().get() == key) {
    if (it->second.pass != pass_) ++used_;
    it->second.pass = pass_;
    return std::string_view(it->second.text);
  }
  auto text = base::WriteJSON(*doc, 2);
  if (!text) return base::Fail(text.error());
  Entry& e = docs_[key];
  if (e.pass != pass_) ++used_;
  e = Entry{};
  e.value = doc;
  e.text = nested(std::move(*text), kSettingsDepth);
  e.pass = pass_;
  return std::string_view(e.text);
}

// The text is already at its final depth: each entry begins with a line feed and 8 spaces, as in
// "\n        \"a\": true". Commas stand only between entries, so the caller adds those between
// chunks and the enclosing braces.
base::Result<std::string_view> EncodeCache::Chunk(const std::shared_ptr<const SplitChunk>& chunk) {
  const SplitChunk* key = chunk.get();
  auto it = chunks_.find(key);
  if (it != chunks_.end() && it->second.chunk.lock().get() == key) {
    if (it->second.pass != pass_) ++used_;
    it->second.pass = pass_;
    return std::string_view(it->second.text);
  }
  std::string text;
  bool first = true;
  for (const auto& [k, v] : *chunk) {
    if (!first) text.push_back(',');
    first = false;
    text.push_back('\n');
    text.append(kSplitEntryDepth * 2, ' ');
    base::AppendJSONString(text, k);
    text.append(": ");
    auto value = base::WriteJSON(v, 2);
    if (!value) return base::Fail(value.error());
    text.append(nested(std::move(*value), kSplitEntryDepth));
  }
  ChunkEntry& e = chunks_[key];
  if (e.pass != pass_) ++used_;
  e = ChunkEntry{chunk, std::move(text), pass_};
  return std::string_view(e.text);
}

void EncodeCache::EndPass() {
  // A text not used by this pass belongs to a value no longer in the
  // document: it never serves again. Such texts go once there are more than
  // a few, so the cache stays about the size of one encoding.
  size_t stale = 0, stale_bytes = 0;
  auto count = [&](const auto& entries) {
    for (const auto& [key, e] : entries) {
      if (e.pass == pass_) continue;
      ++stale;
      stale_bytes += e.text.size();
    }
  };
  count(rows_);
  count(docs_);
  count(chunks_);
  // Either limit triggers the sweep. With 800 entries used, up to 800 / 8 + 256 = 356 stale ones
  // are tolerated, provided their texts total no more than 256 KiB.
  if (stale > used_ / 8 + 256 || stale_bytes > (size_t{256} << 10)) {
    std::erase_if(rows_, [&](const auto& kv) { return kv.second.pass != pass_; });
    std::erase_if(docs_, [&](const auto& kv) { return kv.second.pass != pass_; });
    std::erase_if(chunks_, [&](const auto& kv) { return kv.second.pass != pass_; });
  }
  // From here every remaining entry counts as unused until touched again. An encoding that fails
  // returns before reaching EndPass, so the next one continues in the same pass and what the
  // failed one touched still counts as used.
  ++pass_;
  used_ = 0;
}

// One shared instance, safe to hand out widely because it is const. Values taken from it all have
// the same address, which matters to EncodeCache::Row.
const JsonPtr& emptyObject() {
  static const JsonPtr kEmpty = std::make_shared<const json>(json::object());
  return kEmpty;
}

std::string clean(std::string_view s) {
  return base::IsValidUTF8(s) ? std::string(s) : base::SanitizeUTF8(s);
}

// Trims first and repairs afterwards, so only the text that is kept gets checked for valid UTF-8.
std::string trimmed(std::string_view s) { return clean(base::TrimSpace(s)); }

// Writes one settings document from its opening brace on; the caller has already written its key.
// For whole members a, c and split members b, c the result is a, b, c, with c taken from the split
// side.
base::Status appendSplitSettings(const SettingsValue& v, EncodeCache& cache, std::string& out) {
  // The members held whole and those held apart, merged in key order.
  static const json::object_t kNone;
  const json::object_t& whole = v.Base() && v.Base()->is_object() ? v.Base()->get_ref<const json::object_t&>() : kNone;
  static const std::map<std::string, SplitEntries, std::less<>> kNoSplit;
  const auto& split = v.Split() ? v.Split()->members : kNoSplit;
  auto w = whole.begin();
  auto s = split.begin();
  bool first = true;
  out.push_back('{');
  while (w != whole.end() || s != split.end()) {
    // On equal names the split side wins, since neither is less than the other. Once one side runs
    // out, the other supplies the rest.
    const bool take_split = s != split.end() && (w == whole.end() || !(w->first < s->first));
    const std::string& name = take_split ? s->first : w->first;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('\n');
    out.append(kSettingsMemberDepth * 2, ' ');
    base::AppendJSONString(out, name);
    out.append(": ");
    if (!take_split) {
      // Members held whole are encoded anew each time; only the chunks of split members go through
      // the cache.
      auto text = base::WriteJSON(w->second, 2);
      if (!text) return base::Fail(text.error());
      out.append(nested(std::move(*text), kSettingsMemberDepth));
      ++w;
      continue;
    }
    // Must run before `s` advances, as it compares both current names. Without it a name held on
    // both sides would be written twice.
    if (w != whole.end() && w->first == s->first) ++w;  // never both; the split one holds it
    const SplitEntries& entries = s->second;
    ++s;
    if (entries.empty()) {
      out.append("{}");
      continue;
    }
    out.push_back('{');
    for (size_t i = 0; i < entries.ChunkCount(); ++i) {
      // The comma relies on each chunk holding at least one entry; an empty chunk would leave a
      // comma with nothing beside it.
      if (i > 0) out.push_back(',');
      auto text = cache.Chunk(entries.ChunkAt(i));
      if (!text) return base::Fail(text.error());
      out.append(*text);
    }
    out.push_back('\n');
    out.append(kSettingsMemberDepth * 2, ' ');
    out.push_back('}');
  }
  if (!first) {
    out.push_back('\n');
    out.append(kSettingsDepth * 2, ' ');
  }
  out.push_back('}');
  return base::Ok();
}

// On failure `out` is left holding a partial document and must not be used. Without a cache, a
// local one serves this call and is dropped at the end.
base::Status encodeState(const State& state, EncodeCache* cache, std::string& out) {
  // The document's frame is laid out here, into a buffer the caller reuses
  // (a fresh multi-megabyte string per save costs more in page faults than
  // the encoding itself); every value, row and entry is written by JsonWriter.
  EncodeCache local;
  if (cache == nullptr) cache = &local;
  out.clear();
  // Starts a new line and writes the name; the comma before it is the caller's job, since only the
  // caller knows whether a member came earlier.
  auto key = [&](size_t depth, std::string_view k) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
    base::AppendJSONString(out, k);
    out.append(": ");
  };
  // An empty container closes on the same line, giving {} or []; otherwise the closing mark goes
  // on its own line at the container's depth.
  auto close = [&](size_t depth, char c, bool empty) {
    if (!empty) {
      out.push_back('\n');
      out.append(depth * 2, ' ');
    }
    out.push_back(c);
  };

  out.append("{\n  \"version\": ");
  out.append(std::to_string(state.version));
  out.push_back(',');
  key(1, "settings");
  out.push_back('{');
  bool first = true;
  for (const auto& [name, doc] : state.settings) {
    if (!first) out.push_back(',');
    first = false;
    key(2, name);
    // A settings value holding nothing is written as null, which decodeState reads back as an
    // empty object.
    if (!doc) {
      out.append("null");
      continue;
    }
    // Split documents need the merge, because Base() alone would leave out the members held apart.
    if (doc.Split()) {
      if (auto st = appendSplitSettings(doc, *cache, out); !st) return st;
      continue;
    }
    auto text = cache->Settings(doc.Base());
    if (!text) return base::Fail(text.error());
    out.append(*text);
  }
  close(1, '}', state.settings.empty());
  out.push_back(',');

  key(1, "items");
  out.push_back('{');
  first = true;
  for (const auto& [name, rows] : state.items) {
    if (!first) out.push_back(',');
    first = false;
    key(2, name);
    out.push_back('[');
    bool first_row = true;
    for (const Item& row : rows) {
      if (!first_row) out.push_back(',');
      first_row = false;
      out.push_back('\n');
      out.append(kRowDepth * 2, ' ');
      // A row without values has no address to be cached under, so it is encoded afresh.
      if (row.values) {
        auto text = cache->Row(row);
        if (!text) return base::Fail(text.error());
        out.append(*text);
      } else {
        base::JsonWriter w(2);
        writeItem(w, row);
        auto text = w.Finish(false);
        if (!text) return base::Fail(text.error());
        out.append(nested(std::move(*text), kRowDepth));
      }
    }
    close(2, ']', rows.empty());
  }
  close(1, '}', state.items.empty());
  out.push_back(',');

  key(1, "logs");
  // Keeps null apart from an empty list, as the file had it. Once there is any entry the list is
  // written, whatever logs_null says.
  if (state.logs_null && state.logs.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first_log = true;
    for (const OperationLog& entry : state.logs) {
      if (!first_log) out.push_back(',');
      first_log = false;
      out.append("\n    ");
      base::JsonWriter w(2);
      writeLog(w, entry);
      auto text = w.Finish(false);
      if (!text) return base::Fail(text.error());
      out.append(nested(std::move(*text), 2));
    }
    close(1, ']', state.logs.empty());
  }
  // With no migrations the member is left out entirely, so a file that had "migrations": {} loses
  // it on the next save.
  if (!state.migrations.empty()) {
    out.push_back(',');
    key(1, "migrations");
    base::JsonWriter w(2);
    w.BeginObject();
    for (const auto& [name, flag] : state.migrations) w.Key(name).Bool(flag);
    w.EndObject();
    auto text = w.Finish(false);
    if (!text) return base::Fail(text.error());
    out.append(nested(std::move(*text), 1));
  }
  out.append("\n}");
  // Reached only after the whole document has been written: ending the pass earlier would make
  // texts still needed look stale.
  cache->EndPass();
  return base::Ok();
}

// Allocates a new string per call, but on failure hands back only the error, never partial text.
base::Result<std::string> encodeState(const State& state, EncodeCache* cache) {
  std::string out;
  if (auto st = encodeState(state, cache, out); !st) return base::Fail(st.error());
  return out;
}

// A member missing from the text leaves that part of `state` as it was; one that is present
// replaces it. A failure part way through leaves the earlier parts already replaced, so `state`
// should not be used after an error.
base::Status decodeState(std::string_view text, State& state) {
  auto parsed = base::ParseJSON(text, base::kMaxFileJSONDepth);
  if (!parsed) return base::Fail(parsed.error());
  json& doc = *parsed;
  if (doc.is_null()) return base::Ok();  // a null document changes nothing
  if (!doc.is_object()) return base::Fail(shapeError("文档", "对象", doc));
  base::Status st;

  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    // is_number_integer() also holds for unsigned values, so those are ruled out here and
    // range-checked below. Fractions such as 1.5 and values above 9223372036854775807 are refused.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      state.version = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      state.version = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return base::Fail(shapeError("version", "整数", *it));
    }
  }

  if (auto it = doc.find("settings"); it != doc.end()) {
    const json* obj = objectOrNull(*it, "settings", st);
    if (!st) return st;
    // Cleared only after the type check, so a wrong type leaves the old settings in place, while
    // an explicit null empties them.
    state.settings.clear();
    if (obj) {
      for (auto& [key, v] : it->items()) {
        if (v.is_null()) {
          state.settings[key] = emptyObject();
          continue;
        }
        if (!v.is_object()) return base::Fail(shapeError("settings." + key, "对象", v));
        toDoubles(v);
        state.settings[key] = holdSettings(std::move(v));
      }
    }
  }

  if (auto it = doc.find("items"); it != doc.end()) {
    const json* obj = objectOrNull(*it, "items", st);
    if (!st) return st;
    state.items.clear();
    if (obj) {
      for (auto& [name, list] : it->items()) {
        // Creating the entry before the null check keeps the collection's name: "a": null becomes
        // an empty collection and is written back as [].
        Rows& rows = state.items[name];
        if (list.is_null()) continue;
        if (!list.is_array()) return base::Fail(shapeError("items." + name, "列表", list));
        for (size_t i = 0; i < list.size(); ++i) {
          json& row = list[i];
          const std::string where = "items." + name + "[" + std::to_string(i) + "]";
          Item item;
          // Preset so that a row with missing or null values gets an empty object. A null row is
          // kept as well, as an item with default fields, so later rows hold their positions.
          item.values = emptyObject();
          if (!row.is_null()) {
            if (!row.is_object()) return base::Fail(shapeError(where, "对象", row));
            // Reading stops at the first bad member, whose error is in `st`. The item is added
            // only once all five have been read.
            if (!readText(row, "id", item.id, where, st) ||
                !readText(row, "module", item.module, where, st) ||
                !readMap(row, "values", item.values, where, st) ||
                !readTime(row, "created_at", item.created_at, where, st) ||
                !readTime(row, "updated_at", item.updated_at, where, st)) {
              return st;
            }
          }
          rows.push_back(std::move(item));
        }
      }
    }
  }

  if (auto it = doc.find("logs"); it != doc.end()) {
    state.logs.clear();
    // Remembered so that encodeState can write null again. When the file has no "logs" member,
    // neither the list nor this flag is touched.
    state.logs_null = it->is_null();
    if (!it->is_null()) {
      if (!it->is_array()) return base::Fail(shapeError("logs", "列表", *it));
      for (size_t i = 0; i < it->size(); ++i) {
        json& e = (*it)[i];
        const std::string where = "logs[" + std::to_string(i) + "]";
        OperationLog entry;
        // A null entry becomes a default one instead of being skipped, so the number and order of
        // entries stay the same.
        if (!e.is_null()) {
          if (!e.is_object()) return base::Fail(shapeError(where, "对象", e));
          if (!readText(e, "id", entry.id, where, st) ||
              !readText(e, "action", entry.action, where, st) ||
              !readText(e, "module", entry.module, where, st) ||
              !readMap(e, "detail", entry.detail, where, st) ||
              !readTime(e, "created_at", entry.created_at, where, st)) {
            return st;
          }
        }
        state.logs.push_back(std::move(entry));
      }
    }
  }

  if (auto it = doc.find("migrations"); it != doc.end()) {
    const json* obj = objectOrNull(*it, "migrations", st);
    if (!st) return st;
    state.migrations.clear();
    if (obj) {
      for (const auto& [name, v] : it->items()) {
        if (v.is_null()) {
          // A null flag reads as false and is written back as false; anything else that is not a
          // boolean is an error.
          state.migrations[name] = false;
        } else if (v.is_boolean()) {
          state.migrations[name] = v.get<bool>();
        } else {
          return base::Fail(shapeError("migrations." + name, "布尔值", v));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace datastore::internal
