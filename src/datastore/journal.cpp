#include "datastore/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

#include "base/file.h"
#include "base/json.h"
#include "datastore/settings_split.h"
#include "datastore/store_internal.h"

namespace datastore::internal {

namespace {

namespace fs = std::filesystem;

constexpr size_t kFramePrefix = 8;
// A record larger than this is damage, not data (the whole document is far
// smaller).
constexpr uint32_t kMaxFrame = 1u << 30;

std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

bool sameRow(const Item& a, const Item& b) {
  return a.values == b.values && a.id == b.id && a.module == b.module && a.created_at == b.created_at &&
         a.updated_at == b.updated_at;
}

bool sameLog(const OperationLog& a, const OperationLog& b) {
  return a.detail == b.detail && a.id == b.id && a.action == b.action && a.module == b.module &&
         a.created_at == b.created_at;
}

// What a collection's record holds: rows to put (in place by id, or appended)
// and ids to delete; or, when the change cannot be told that way (duplicate
// ids, rows moved), the whole collection.
struct RowsDiff {
  bool replace = false;
  std::vector<const Item*> put;
  std::vector<std::string> deleted;
};

RowsDiff diffRows(const Rows& before, const Rows& after) {
  const RowsDiff whole{true, {}, {}};
  // Chunks both lists share at the front and at the back hold the same rows
  // at the same places: only the rows between them can differ, so the usual
  // change (a row edited or appended) looks at one chunk, not at every row.
  const size_t nb = before.ChunkCount(), na = after.ChunkCount();
  size_t front = 0;
  while (front < nb && front < na && before.SameChunk(front, after, front)) ++front;
  size_t back = 0;
  while (back < nb - front && back < na - front && before.SameChunk(nb - 1 - back, after, na - 1 - back)) ++back;
  const size_t lo = before.ChunkStart(front);
  const size_t before_hi = before.ChunkStart(nb - back);
  const size_t after_hi = after.ChunkStart(na - back);

  RowsDiff d;
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(before_hi - lo);
  for (size_t i = lo; i < before_hi; ++i) {
    if (!index.emplace(before[i].id, i).second) return whole;
  }
  std::vector<bool> kept(before_hi - lo, false);
  std::unordered_set<std::string_view> seen;
  std::vector<const Item*> added;
  size_t last = 0;
  bool any = false;
  for (size_t i = lo; i < after_hi; ++i) {
    const Item& row = after[i];
    if (!seen.insert(row.id).second) return whole;
    auto it = index.find(row.id);
    if (it == index.end()) {
      // Replay appends new rows at the end: no kept row may follow them.
      if (back > 0) return whole;
      added.push_back(&row);
      d.put.push_back(&row);
      continue;
    }
    // Kept rows must stay in their old order and before every new row.
    if (!added.empty() || (any && it->second < last)) return whole;
    last = it->second;
    any = true;
    kept[it->second - lo] = true;
    if (!sameRow(before[it->second], row)) d.put.push_back(&row);
  }
  for (size_t i = lo; i < before_hi; ++i) {
    if (!kept[i - lo]) d.deleted.push_back(before[i].id);
  }
  // Replay finds rows by id in the whole collection: each id the record
  // names must name one row only, and a new one none before.
  for (const Item* row : d.put) {
    if (countId(after, row->id) != 1) return whole;
  }
  for (const Item* row : added) {
    if (countId(before, row->id) != 0) return whole;
  }
  for (const Item* row : d.put) {
    if (std::find(added.begin(), added.end(), row) == added.end() && countId(before, row->id) != 1) return whole;
  }
  for (const auto& id : d.deleted) {
    if (countId(before, id) != 1 || countId(after, id) != 0) return whole;
  }
  return d;
}

}  // namespace

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = makeCrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

void appendFrame(std::string& out, char kind, std::string_view body) {
  std::string payload;
  payload.reserve(body.size() + 1);
  payload.push_back(kind);
  payload.append(body);
  putU32(out, static_cast<uint32_t>(payload.size()));
  putU32(out, crc32(payload));
  out.append(payload);
}

namespace {

// Whether the bytes at pos have a frame's shape, its checksum aside. Every
// body is JSON, so a frame starts with a known kind and '{': random bytes
// rarely pass.
bool frameShapeAt(std::string_view text, size_t pos) {
  if (text.size() - pos < kFramePrefix + 2) return false;
  const uint32_t len = getU32(text.data() + pos);
  if (len < 2 || len > kMaxFrame || text.size() - pos - kFramePrefix < len) return false;
  const std::string_view payload = text.substr(pos + kFramePrefix, len);
  return (payload[0] == kFrameHeader || payload[0] == kFrameCheckpoint || payload[0] == kFrameChange) &&
         payload[1] == '{';
}

// Whether a whole frame that checks starts at pos.
bool frameAt(std::string_view text, size_t pos) {
  return frameShapeAt(text, pos) &&
         crc32(text.substr(pos + kFramePrefix, getU32(text.data() + pos))) == getU32(text.data() + pos + 4);
}

// Whether the bytes from pos to the end, where no frame that checks starts,
// are what a crash during the last append leaves: the start of one frame
// that runs past the end, or a tail the filesystem grew but never filled
// (zeros). A complete frame that fails its checksum, or a length that no
// append writes, is damage: bytes that were once committed.
bool tornTail(std::string_view text, size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.find_first_not_of('\0') == std::string_view::npos) return true;
  if (rest.size() < kFramePrefix) return true;
  const uint32_t len = getU32(rest.data());
  return len != 0 && len <= kMaxFrame && rest.size() - kFramePrefix < len;
}

// Whether the bytes from pos to end are one frame whose length field alone
// is wrong: the checksum it carries matches the bytes after the prefix.
bool repairedFrameAt(std::string_view text, size_t pos, size_t end) {
  if (end - pos < kFramePrefix + 2 || end - pos - kFramePrefix > kMaxFrame) return false;
  const std::string_view payload = text.substr(pos + kFramePrefix, end - pos - kFramePrefix);
  return (payload[0] == kFrameHeader || payload[0] == kFrameCheckpoint || payload[0] == kFrameChange) &&
         payload[1] == '{' && crc32(payload) == getU32(text.data() + pos + 4);
}

}  // namespace

JournalScan scanJournal(std::string_view text) {
  JournalScan scan;
  auto take = [&](size_t pos, size_t size) {
    const std::string_view payload = text.substr(pos + kFramePrefix, size - kFramePrefix);
    scan.frames.push_back({payload[0], payload.substr(1), pos, size});
    scan.good_bytes = pos + size;
  };
  bool torn = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (frameAt(text, pos)) {
      take(pos, kFramePrefix + getU32(text.data() + pos));
      pos = scan.good_bytes;
      continue;
    }
    // Bytes up to the next frame that checks.
    size_t next = pos + 1;
    while (next + kFramePrefix < text.size() && !frameAt(text, next)) ++next;
    if (next + kFramePrefix >= text.size()) next = text.size();
    if (next == text.size() && tornTail(text, pos)) {
      torn = true;
      break;
    }
    if (repairedFrameAt(text, pos, next)) {
      scan.repaired.push_back(pos);
      take(pos, next - pos);
    } else {
      const bool one = frameShapeAt(text, pos) && kFramePrefix + getU32(text.data() + pos) == next - pos;
      scan.damage.push_back({pos, next - pos, one});
    }
    pos = next;
  }
  if (!scan.damage.empty() || !scan.repaired.empty()) {
    scan.tail = JournalScan::kDamaged;
  } else if (torn) {
    scan.tail = JournalScan::kTorn;
  }
  return scan;
}

std::string encodeMark(uint64_t seq, std::string_view sha256_hex) {
  return json{{"seq", seq}, {"sha256", std::string(sha256_hex)}}.dump();
}

base::Status decodeMark(std::string_view body, uint64_t& seq, std::string& sha256_hex) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  const json& doc = *parsed;
  auto s = doc.find("seq");
  auto h = doc.find("sha256");
  if (!doc.is_object() || s == doc.end() || !s->is_number_unsigned() || h == doc.end() || !h->is_string()) {
    return base::Fail("日志检查点记录格式无效", base::ErrorKind::Corrupt);
  }
  seq = s->get<uint64_t>();
  sha256_hex = h->get<std::string>();
  return base::Ok();
}

base::Result<std::string> encodeChange(const State& before, const State& after, uint64_t seq) {
  json meta = json::object();
  meta["seq"] = seq;
  State part;
  part.version = after.version;
  part.migrations = after.migrations;
  part.logs_null = after.logs_null;

  json deleted_settings = json::array();
  json merged = json::object();
  SharedMap<SettingsValue>::Diff(
      before.settings, after.settings,
      [&](const std::string& key, const SettingsValue& doc) {
        // A document that keeps large members apart records only the
        // entries of those members that changed.
        if (doc.Split()) {
          auto old = before.settings.find(key);
          if (old != before.settings.end()) {
            json removed;
            SettingsValue change = settingsChange(old->second, doc, &removed);
            if (!removed.empty()) {
              merged[key] = std::move(removed);
              part.settings[key] = std::move(change);
              return;
            }
          }
        }
        part.settings[key] = doc;
      },
      [&](const std::string& key) { deleted_settings.push_back(key); });
  if (!deleted_settings.empty()) meta["settings_deleted"] = std::move(deleted_settings);
  if (!merged.empty()) meta["settings_merged"] = std::move(merged);

  json dropped = json::array();
  json replaced = json::array();
  json deleted_rows = json::object();
  for (const auto& [name, rows] : before.items) {
    if (!after.items.contains(name)) dropped.push_back(name);
  }
  static const Rows kNone;
  for (const auto& [name, rows] : after.items) {
    auto it = before.items.find(name);
    const bool existed = it != before.items.end();
    const Rows& old = existed ? it->second : kNone;
    RowsDiff d = existed ? diffRows(old, rows) : RowsDiff{true, {}, {}};
    if (d.replace) {
      replaced.push_back(name);
      part.items.emplace(name, rows);
      continue;
    }
    if (!d.deleted.empty()) deleted_rows[name] = d.deleted;
    if (d.put.empty()) continue;
    std::vector<Item> out;
    out.reserve(d.put.size());
    for (const Item* row : d.put) out.push_back(*row);
    part.items.emplace(name, std::move(out));
  }
  if (!dropped.empty()) meta["collections_dropped"] = std::move(dropped);
  if (!replaced.empty()) meta["collections_replaced"] = std::move(replaced);
  if (!deleted_rows.empty()) meta["rows_deleted"] = std::move(deleted_rows);

  // The log is the old one cut at the front plus new entries: find how many
  // old entries the new list starts with.
  const auto& a = after.logs;
  const auto& b = before.logs;
  size_t kept = 0;
  bool found = a.empty();
  if (!found) {
    for (size_t added = 0; added <= a.size() && !found; ++added) {
      const size_t k = a.size() - added;
      if (k > b.size()) continue;
      if (k == 0) {
        found = true;
        kept = 0;
        break;
      }
      if (!sameLog(a[k - 1], b.back()) || !sameLog(a[0], b[b.size() - k])) continue;
      if (a.EqualRange(0, b, b.size() - k, k, sameLog)) {
        found = true;
        kept = k;
      }
    }
  }
  meta["logs_kept"] = kept;
  {
    std::vector<OperationLog> fresh;
    fresh.reserve(a.size() - kept);
    for (size_t i = kept; i < a.size(); ++i) fresh.push_back(a[i]);
    part.logs = std::move(fresh);
  }

  std::string doc;
  if (auto st = encodeState(part, nullptr, doc); !st) return base::Fail(st.error());
  std::string body = meta.dump();
  body.push_back('\n');
  body.append(doc);
  return body;
}

base::Result<uint64_t> changeSeq(std::string_view body) {
  const size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return base::Fail("日志记录格式无效", base::ErrorKind::Corrupt);
  auto meta = base::ParseJSON(body.substr(0, nl));
  if (!meta) return base::Fail(meta.error());
  auto s = meta->find("seq");
  if (!meta->is_object() || s == meta->end() || !s->is_number_unsigned()) {
    return base::Fail("日志记录格式无效", base::ErrorKind::Corrupt);
  }
  return s->get<uint64_t>();
}

base::Status applyChange(std::string_view body, State& state, uint64_t& seq) {
  const size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return base::Fail("日志记录格式无效", base::ErrorKind::Corrupt);
  auto parsed = base::ParseJSON(body.substr(0, nl));
  if (!parsed) return base::Fail(parsed.error());
  const json& meta = *parsed;
  auto bad = [] { return base::Fail("日志记录格式无效", base::ErrorKind::Corrupt); };
  if (!meta.is_object()) return bad();
  auto s = meta.find("seq");
  auto kept = meta.find("logs_kept");
  if (s == meta.end() || !s->is_number_unsigned() || kept == meta.end() || !kept->is_number_unsigned()) return bad();
  seq = s->get<uint64_t>();
  auto strings = [&](const char* key, std::vector<std::string>& out) -> bool {
    auto it = meta.find(key);
    if (it == meta.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  std::vector<std::string> settings_deleted, dropped, replaced;
  if (!strings("settings_deleted", settings_deleted) || !strings("collections_dropped", dropped) ||
      !strings("collections_replaced", replaced)) {
    return bad();
  }
  State part;
  if (auto st = decodeState(body.substr(nl + 1), part); !st) return st;
  // Documents recorded by their changed entries, laid onto the stored ones.
  if (auto it = meta.find("settings_merged"); it != meta.end()) {
    if (!it->is_object()) return bad();
    for (const auto& [key, removed] : it->items()) {
      auto change = part.settings.find(key);
      if (change == part.settings.end()) return bad();
      auto stored = state.settings.find(key);
      auto doc = applySettingsChange(stored == state.settings.end() ? SettingsValue() : stored->second, change->second,
                                     removed);
      if (!doc) return base::Fail(doc.error());
      part.settings[key] = std::move(*doc);
    }
  }

  state.version = part.version;
  state.migrations = std::move(part.migrations);
  for (const auto& key : settings_deleted) state.settings.erase(key);
  for (const auto& [key, doc] : part.settings) state.settings[key] = doc;

  for (const auto& name : dropped) state.items.erase(name);
  std::unordered_set<std::string> whole(replaced.begin(), replaced.end());
  if (auto del = meta.find("rows_deleted"); del != meta.end()) {
    if (!del->is_object()) return bad();
    for (const auto& [name, ids] : del->items()) {
      if (!ids.is_array()) return bad();
      auto it = state.items.find(name);
      if (it == state.items.end()) continue;
      std::unordered_set<std::string> gone;
      for (const auto& id : ids) {
        if (!id.is_string()) return bad();
        gone.insert(id.get<std::string>());
      }
      it->second.erase_if([&](const Item& row) { return gone.contains(row.id); });
    }
  }
  for (auto& [name, rows] : part.items) {
    if (whole.contains(name)) {
      state.items[name] = std::move(rows);
      continue;
    }
    auto& target = state.items[name];
    for (const auto& row : rows) {
      if (auto i = rowIndex(target, row.id)) {
        target.Mut(*i) = row;
      } else {
        target.push_back(row);
      }
    }
  }
  for (const auto& name : replaced) {
    if (!part.items.contains(name)) state.items[name];  // an emptied collection
  }

  const size_t keep = kept->get<size_t>();
  if (keep > state.logs.size()) return bad();
  state.logs.erase_front(state.logs.size() - keep);
  for (const auto& e : part.logs) state.logs.push_back(e);
  state.logs_null = part.logs_null && state.logs.empty();
  return base::Ok();
}

// ---- the file ----

JournalFile::~JournalFile() { Close(); }

void JournalFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status JournalFile::openForAppend() {
  if (fd_ >= 0) return base::Ok();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::Fail(base::SystemError("open", path_.string(), errno));
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    int e = errno;
    Close();
    return base::Fail(base::SystemError("seek", path_.string(), e));
  }
  size_ = static_cast<uint64_t>(end);
  return base::Ok();
}

base::Status JournalFile::cutBack() {
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_) != 0) {
    broken_ = true;
    return base::Fail(base::SystemError("truncate", path_.string(), errno));
  }
  broken_ = false;
  return base::Ok();
}

base::Status JournalFile::Append(std::string_view bytes) {
  if (auto st = openForAppend(); !st) return st;
  if (broken_) {
    if (auto st = cutBack(); !st) return st;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      (void)cutBack();
      return base::Fail(base::SystemError("write", path_.string(), e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd_) != 0) {
    const int e = errno;
    (void)cutBack();
    return base::Fail(base::SystemError("sync", path_.string(), e));
  }
  if (!dir_synced_) {
    // The first append may have created the file: its name must last too.
    const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    if (auto st = base::SyncDir(dir); !st) {
      (void)cutBack();
      return st;
    }
    dir_synced_ = true;
  }
  size_ += bytes.size();
  return base::Ok();
}

base::Status JournalFile::Truncate() {
  if (fd_ < 0) {
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
      size_ = 0;
      return base::Ok();
    }
  }
  if (auto st = openForAppend(); !st) return st;
  if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) {
    return base::Fail(base::SystemError("truncate", path_.string(), errno));
  }
  size_ = 0;
  broken_ = false;
  return base::Ok();
}

base::Status JournalFile::CutTo(uint64_t size) {
  if (auto st = openForAppend(); !st) return st;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fdatasync(fd_) != 0) {
    return base::Fail(base::SystemError("truncate", path_.string(), errno));
  }
  size_ = size;
  return base::Ok();
}

base::Status JournalFile::Rewrite(std::string_view header_frame, uint64_t offset) {
  if (auto st = openForAppend(); !st) return st;
  if (offset >= size_) return Truncate();
  std::string out(header_frame);
  const size_t head = out.size();
  out.resize(head + (size_ - offset));
  {
    const int rfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return base::Fail(base::SystemError("open", path_.string(), errno));
    size_t got = 0;
    while (got < size_ - offset) {
      ssize_t n = ::pread(rfd, out.data() + head + got, size_ - offset - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = n < 0 ? errno : EIO;
        ::close(rfd);
        return base::Fail(base::SystemError("read", path_.string(), e));
      }
      got += static_cast<size_t>(n);
    }
    ::close(rfd);
  }
  return Replace(out);
}

base::Status JournalFile::Replace(std::string_view text) {
  if (auto st = openForAppend(); !st) return st;
  struct stat old_file {};
  if (::fstat(fd_, &old_file) != 0) return base::Fail(base::SystemError("stat", path_.string(), errno));
  base::AtomicReplaceOptions replace;
  replace.temp_name = path_.filename().string() + ".tmp";
  replace.keep_backup = false;
  replace.create_dir = false;
  if (auto st = base::ReplaceFileAtomic(path_, text, replace); !st) {
    // Only the directory's sync fails once the new file is in place; the
    // old records are in it too, so a lost rename only keeps more.
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || (now.st_dev == old_file.st_dev && now.st_ino == old_file.st_ino)) {
      return st;
    }
  }
  // The next append opens the new file.
  Close();
  size_ = text.size();
  broken_ = false;
  return base::Ok();
}

}  // namespace datastore::internal
