/*
 * Keeps a bounded list of events in arrival order, held in memory and mirrored to a JSON file so
 * that unfinished ones survive a restart. Opening decodes that file, falls back to its backup or
 * to an empty list, and only then starts the writer thread. Appending and removing change the list
 * under one mutex and raise a version number; the writer sees the version differ from the one last
 * written and replaces the whole file. A replayer peeks at the oldest free event, marks it in
 * flight, and later removes it, holds it or lets it be released. Those marks live in memory only,
 * so a reload offers every stored event again.
 */
#include "sdk/event_spool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/owned_files.h"
#include "base/timer_queue.h"

namespace sdk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The texts of the spool file (its temporary name is set per file).
const base::OwnedFile& spoolFile() {
  static const base::OwnedFile f = base::MakeOwnedFile({
      ".tmp-",
      {.create_dir = "创建 SDK 事件缓冲目录",
       .create_temp = "写入 SDK 事件缓冲",
       .chmod = "写入 SDK 事件缓冲",
       .write = "写入 SDK 事件缓冲",
       .sync = "写入 SDK 事件缓冲",
       .close = "写入 SDK 事件缓冲",
       .check = "备份 SDK 事件缓冲",
       .backup = "备份 SDK 事件缓冲",
       .replace = "替换 SDK 事件缓冲"},
      ".sdk-event-spool-recovery-",
      {.read = "读取 SDK 事件缓冲"},
  });
  return f;
}

// Events of one group of one bot, or of one private chat: those that share
// their shard key.
bool sameConversation(const Event& a, const Event& b) {
  // In a group the sender does not matter: two users of group 500001 under one bot match. With
  // GroupID empty on both sides, UserID and Sender.UserID must both agree as well.
  if (a.SelfID != b.SelfID || a.GroupID != b.GroupID) return false;
  return !a.GroupID.empty() || (a.UserID == b.UserID && a.Sender.UserID == b.Sender.UserID);
}

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(30);

// The key names and value kinds must stay in step with Reader::event, which reads them back. An
// empty message, an absent RequestExtra or an absent Raw is written as null, and the reader turns
// null back into the empty value.
void writeEvent(base::JsonWriter& w, const Event& ev) {
  w.BeginObject();
  w.Key("PostType").String(ev.PostType);
  w.Key("SelfID").String(ev.SelfID);
  w.Key("GroupID").String(ev.GroupID);
  w.Key("MessageID").String(ev.MessageID);
  w.Key("AltMessage").String(ev.AltMessage);
  w.Key("Message");
  if (ev.Message.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Segment& seg : ev.Message) {
      w.BeginObject();
      w.Key("type").String(seg.Type);
      w.Key("data");
      if (seg.Data.present()) {
        w.Value(seg.Data.json());
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Sender").BeginObject();
  w.Key("UserID").String(ev.Sender.UserID);
  w.Key("Nickname").String(ev.Sender.Nickname);
  w.Key("Card").String(ev.Sender.Card);
  w.Key("Role").String(ev.Sender.Role);
  w.EndObject();
  w.Key("MsgSeq").Uint(ev.MsgSeq);
  w.Key("MsgRandom").Uint(ev.MsgRandom);
  w.Key("NoticeType").String(ev.NoticeType);
  w.Key("SubType").String(ev.SubType);
  w.Key("RequestID").String(ev.RequestID);
  w.Key("RequestType").String(ev.RequestType);
  w.Key("RequestExtra");
  if (ev.RequestExtra.present()) {
    w.Value(ev.RequestExtra.json());
  } else {
    w.Null();
  }
  w.Key("Comment").String(ev.Comment);
  w.Key("UserID").String(ev.UserID);
  w.Key("OperatorID").String(ev.OperatorID);
  w.Key("DurationSec").Int(ev.DurationSec);
  w.Key("Raw");
  if (ev.Raw.present() && !ev.Raw.json().is_null()) {
    w.Value(ev.Raw.json());
  } else {
    w.Null();
  }
  w.EndObject();
}

// Field readers of the stored form: a member of the wrong kind makes the whole
// file undecodable; null leaves a field at its zero value.
struct Reader {
  // Holds the first failure only. The readers carry on after one, so whoever calls event() must
  // check this before using the result, as Decode does.
  std::string err;

  // Treats an absent key and an explicit null alike. The pointer refers into obj and is good only
  // while that document lives.
  const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (err.empty()) err = fmt::format("字段 {} 应为{}", key, want);
  }
  void str(const json& obj, const char* key, std::string& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "字符串");
    out = v->get<std::string>();
  }
  void u64(const json& obj, const char* key, uint64_t& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return;
    // Accepts both integer forms the JSON library may hold, signed or unsigned, as long as the
    // value is not negative. A floating value such as 1.0 fails too.
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      fail(key, "非负整数");
    }
  }
  void i64(const json& obj, const char* key, int64_t& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return;
    // is_number_integer() is also true for unsigned values, so these are split off and checked
    // against INT64_MAX: 9223372036854775808 fails here instead of wrapping to a negative number.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      fail(key, "整数");
    }
  }

  Event event(const json& obj) {
    Event ev;
    str(obj, "PostType", ev.PostType);
    str(obj, "SelfID", ev.SelfID);
    str(obj, "GroupID", ev.GroupID);
    str(obj, "MessageID", ev.MessageID);
    str(obj, "AltMessage", ev.AltMessage);
    if (const json* msg = member(obj, "Message")) {
      if (!msg->is_array()) {
        fail("Message", "数组");
      } else {
        for (const json& s : *msg) {
          Segment seg;
          if (s.is_object()) {
            str(s, "type", seg.Type);
            if (const json* d = member(s, "data")) {
              if (d->is_object()) {
                seg.Data = SharedJson::FromValue(*d);
              } else {
                fail("data", "对象");
              }
            }
          } else if (!s.is_null()) {
            fail("Message", "对象数组");
          }
          // A null element still adds a blank segment, so the later segments keep their positions.
          ev.Message.push_back(std::move(seg));
        }
      }
    }
    if (const json* sender = member(obj, "Sender")) {
      if (!sender->is_object()) {
        fail("Sender", "对象");
      } else {
        str(*sender, "UserID", ev.Sender.UserID);
        str(*sender, "Nickname", ev.Sender.Nickname);
        str(*sender, "Card", ev.Sender.Card);
        str(*sender, "Role", ev.Sender.Role);
      }
    }
    u64(obj, "MsgSeq", ev.MsgSeq);
    u64(obj, "MsgRandom", ev.MsgRandom);
    str(obj, "NoticeType", ev.NoticeType);
    str(obj, "SubType", ev.SubType);
    str(obj, "RequestID", ev.RequestID);
    str(obj, "RequestType", ev.RequestType);
    // Any kind of JSON value is taken here, whereas Raw below must be an object.
    if (const json* extra = member(obj, "RequestExtra")) ev.RequestExtra = SharedJson::FromValue(*extra);
    str(obj, "Comment", ev.Comment);
    str(obj, "UserID", ev.UserID);
    str(obj, "OperatorID", ev.OperatorID);
    i64(obj, "DurationSec", ev.DurationSec);
    if (const json* raw = member(obj, "Raw")) {
      if (raw->is_object()) {
        ev.Raw = SharedJson::FromValue(*raw);
      } else {
        fail("Raw", "对象");
      }
    }
    return ev;
  }
};

base::AtomicReplaceOptions saveOptions(const fs::path& path) {
  base::AtomicReplaceOptions o = spoolFile().save;
  // Works on a copy, so the shared descriptor is untouched. For "sdk-event-spool.json" the
  // temporary name becomes "sdk-event-spool.json.tmp".
  o.temp_name = path.filename().string() + ".tmp";
  return o;
}

// A missing file is an empty spool (its .bak is not consulted); an
// undecodable one is kept as .corrupt, and its .bak used when it decodes.
base::RecoveryOptions readOptions() {
  base::RecoveryOptions o = spoolFile().read;
  o.missing_tries_backup = false;
  o.fresh_when_unusable = true;
  return o;
}

}  // namespace

base::Result<std::string> EventSpool::Encode(const std::vector<Event>& events) {
  if (events.empty()) return std::string("null");
  base::JsonWriter w;
  w.BeginArray();
  for (const Event& ev : events) writeEvent(w, ev);
  w.EndArray();
  return w.Finish();
}

base::Result<std::vector<Event>> EventSpool::Decode(std::string_view text) {
  std::vector<Event> events;
  // Empty text counts as an empty spool, not as corruption, just like the "null" that Encode
  // writes for no events.
  if (text.empty()) return events;
  auto doc = base::ParseJSON(text, base::kMaxFileJSONDepth);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return events;
  if (!doc->is_array()) return base::Fail("事件缓冲应为 JSON 数组", base::ErrorKind::Corrupt);
  Reader r;
  for (const json& item : *doc) {
    if (item.is_null()) {
      events.emplace_back();
      continue;
    }
    if (!item.is_object()) return base::Fail("事件缓冲的元素应为对象", base::ErrorKind::Corrupt);
    events.push_back(r.event(item));
    // One bad field rejects the whole text; the events read before it are not returned.
    if (!r.err.empty()) return base::Fail(r.err, base::ErrorKind::Corrupt);
  }
  return events;
}

EventSpool::EventSpool(fs::path path, base::LoggerPtr log, std::shared_ptr<const base::Clock> clock)
    : path_(std::move(path)),
      log_(log ? std::move(log) : base::DiscardLogger()),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

// Has an empty path and never gets a writer thread. On such a spool append() reports nothing added
// and Flush() succeeds at once.
std::shared_ptr<EventSpool> EventSpool::Disabled() {
  return std::shared_ptr<EventSpool>(new EventSpool(fs::path(), nullptr, nullptr));
}

// A result can carry both a working spool and an error: after corruption the spool is usable, and
// the error tells what happened to the old contents. A spool that could not be read, or could not
// be trimmed on disk, comes back disabled instead.
EventSpool::OpenResult EventSpool::Open(const fs::path& raw_path, base::LoggerPtr log,
                                       std::shared_ptr<const base::Clock> clock) {
  OpenResult res;
  if (raw_path.empty()) {
    res.spool = Disabled();
    return res;
  }
  const fs::path path = raw_path.lexically_normal();
  std::shared_ptr<EventSpool> spool(new EventSpool(path, log, std::move(clock)));

  std::vector<Event> events;
  std::optional<base::Error> decode_error;  // the file's own, once it was read
  bool file_read = false;
  auto recovered = base::ReadWithRecovery(
      path,
      [&](std::string_view text) -> base::Status {
        // May run a second time, for the backup. file_read makes sure that decode_error keeps the
        // failure of the first text, and events is assigned only by a decode that succeeded.
        auto decoded = Decode(text);
        if (!file_read) {
          file_read = true;
          if (!decoded) decode_error = decoded.error();
        }
        if (!decoded) return base::Fail(decoded.error());
        events = std::move(*decoded);
        return base::Ok();
      },
      readOptions(), log.get());
  const std::string corrupt = path.string() + ".corrupt";
  // No text ever reached the decoder, so what the file holds is unknown. A disabled spool has no
  // writer that could replace it.
  if (!recovered && !file_read) {
    res.spool = Disabled();
    res.error = recovered.error();
    return res;
  }
  if (!recovered || recovered->source == base::RecoverySource::Unusable) {
    // Also when the backup could not be put in place: an empty spool.
    events.clear();
    res.error = base::Error::Wrap(fmt::format("SDK 事件缓冲损坏，已保留为 {}", corrupt),
                                  decode_error.value_or(recovered ? *recovered->file_error : recovered.error()));
  } else if (recovered->source == base::RecoverySource::Backup) {
    res.error = base::Error(fmt::format("SDK 事件缓冲损坏，已从上一份恢复并保留为 {}", corrupt),
                            base::ErrorKind::Corrupt);
  }

  if (events.size() > kSpoolLimit) {
    // Keeps the newest events: with 1003 loaded and a limit of 1000, the first three go. The
    // shortened list is saved right here because version_ has not changed, so the writer would see
    // nothing to do.
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kSpoolLimit));
    if (auto st = spool->saveEvents(events); !st) {
      res.spool = Disabled();
      res.error = st.error();
      return res;
    }
  }
  for (Event& ev : events) {
    // Ids are not stored in the file; they are given out afresh in file order, with nothing in
    // flight. No lock is needed, as no other thread knows the spool yet.
    spool->entries_.push_back(Entry{spool->next_id_++, std::make_shared<const Event>(std::move(ev)), false});
  }
  spool->startWriter();
  res.spool = std::move(spool);
  return res;
}

EventSpool::~EventSpool() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that the writer cannot check its condition, miss the change and then
    // sleep through the notification. The join below lets it make a last attempt at pending
    // changes while the members still exist.
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void EventSpool::startWriter() {
  writer_ = std::thread([this] {
    base::RunGuardedLoop("sdk-event-spool-writer", [this] { writerLoop(); }, log_.get());
  });
}

base::Status EventSpool::saveEvents(const std::vector<Event>& events) {
  auto text = Encode(events);
  if (!text) return base::FailWrap("编码 SDK 事件缓冲", text.error());
  return base::ReplaceFileAtomic(path_, *text, saveOptions(path_));
}

// Several changes made during one write are merged. If version_ goes from 5 to 8 while snapshot 5
// is being saved, written_version_ becomes 5 and the next turn writes version 8 once.
void EventSpool::writerLoop() {
  base::Nanos retry_delay = kFirstRetry;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || version_ != written_version_; });
    if (version_ == written_version_) break;  // stopping with nothing pending
    // Taken under the same lock as the snapshot, so the number describes exactly the entries being
    // written.
    const uint64_t version = version_;
    const bool had_append = pending_append_;
    pending_append_ = false;
    std::vector<Event> snapshot;
    snapshot.reserve(entries_.size());
    // Entries in flight or held are saved too: until remove() is called they are not known to be
    // handled, and a restart must bring them back.
    for (const Entry& e : entries_) snapshot.push_back(*e.event);
    // Encoding and disk work run without the lock, so append() and peek() do not wait for them.
    lk.unlock();

    base::Status st = saveEvents(snapshot);
    snapshot.clear();

    if (st) {
      lk.lock();
      written_version_ = std::max(written_version_, version);
      pausing_ = false;
      retry_delay = kFirstRetry;
      cv_.notify_all();
      continue;
    }
    // The events stay in memory and are still replayed; the file catches up
    // at the next successful write.
    if (had_append) {
      log_->Error("关键 SDK 事件写入本地缓冲失败", {base::LogAttr("error", st.error())});
    } else {
      log_->Error("移除已重放 SDK 事件失败，将在下次启动继续恢复", {base::LogAttr("error", st.error())});
    }
    lk.lock();
    // Puts the flag back, so that a failed retry is still logged as a failed append even if only
    // removals came in meanwhile.
    pending_append_ = pending_append_ || had_append;
    // Together with failed_version_ this lets a waiting Flush() return false now instead of
    // sitting through the retry pause.
    pausing_ = true;
    failed_version_ = std::max(failed_version_, version);
    cv_.notify_all();
    if (stopping_) break;  // the final attempt failed; the log says so
    // The pause before the next attempt is due by the injected clock.
    if (!retry_timer_) retry_timer_ = std::make_unique<base::TimerQueue>(clock_, log_.get());
    // The callback needs mu_, which is held here until the wait below releases it, so the pause
    // cannot be ended before the wait begins.
    retry_timer_->After(retry_delay, [this] {
      std::lock_guard relk(mu_);
      pausing_ = false;
      cv_.notify_all();
    });
    // New appends notify cv_ as well but do not shorten the pause. Stopping does: the loop then
    // makes one more attempt and leaves, whether or not it succeeds.
    cv_.wait(lk, [this] { return stopping_ || !pausing_; });
    // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds, since 32 is capped. A
    // successful write resets the delay.
    retry_delay = std::min<base::Nanos>(retry_delay * 2, kMaxRetry);
  }
}

bool EventSpool::Flush() {
  if (!enabled()) return true;
  std::unique_lock lk(mu_);
  const uint64_t target = version_;
  // Waits only for changes made before the call. A failure counts only if it covered them: if
  // version 5 failed and an append has since made it 6, a Flush() for 6 waits for the next
  // attempt.
  cv_.wait(lk, [&] { return written_version_ >= target || (pausing_ && failed_version_ >= target); });
  return written_version_ >= target;
}

EventSpool::AppendResult EventSpool::append(const Event& event) {
  AppendResult res;
  if (!enabled()) return res;
  // The event is copied before the lock is taken, to keep the locked part short.
  auto copy = std::make_shared<const Event>(event);
  {
    std::lock_guard lk(mu_);
    while (entries_.size() >= kSpoolLimit) {
      // An event handed on already (in flight; held ones are too) is handled
      // all the same: it goes before one that still waits, which would be
      // lost. Of either, the new event's own conversation's oldest first.
      auto end = entries_.end();
      auto handed_own = end, handed = end, waiting_own = end;
      // Entries run from oldest to newest, so the first match of each kind is its oldest. The scan
      // can end early at an in-flight entry of the same conversation, because nothing ranks above
      // it.
      for (auto it = entries_.begin(); it != end && handed_own == end; ++it) {
        const bool own = sameConversation(*it->event, event);
        if (it->in_flight) {
          if (own) handed_own = it;
          if (handed == end) handed = it;
        } else if (own && waiting_own == end) {
          waiting_own = it;
        }
      }
      // For example, in a full spool with a waiting event at the front and another conversation's
      // event in flight behind it, the one in flight goes and nothing counts as discarded. Only
      // with none in flight does a waiting event go: the conversation's own oldest, or else the
      // front entry.
      auto victim = handed_own != end    ? handed_own
                    : handed != end      ? handed
                    : waiting_own != end ? waiting_own
                                         : entries_.begin();
      // An evicted in-flight entry is no loss, as its event was already handed over; a later
      // remove() or hold() with its id finds nothing and does nothing.
      if (!victim->in_flight) {
        res.discarded_event = victim->event;
        ++res.discarded;
      }
      entries_.erase(victim);
    }
    // Appending at the back with a growing id keeps the list oldest first, which peek() and the
    // choice of victim above rely on.
    entries_.push_back(Entry{next_id_++, std::move(copy), false});
    ++version_;
    pending_append_ = true;
  }
  // Wakes all waiters because the writer and Flush() callers share this condition variable.
  cv_.notify_all();
  res.added = true;
  return res;
}

// Returns a copy and leaves the entry unmarked, so a second peek() gives the same event until
// markInFlight() or remove() is called.
std::optional<SpooledEvent> EventSpool::peek() const {
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (!e.in_flight) return SpooledEvent{e.id, *e.event};
  }
  return std::nullopt;
}

// The mark is not part of the file, so version_ stays as it is and no write follows. An unknown id
// is ignored.
void EventSpool::markInFlight(uint64_t id) {
  std::lock_guard lk(mu_);
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.in_flight = true;
      return;
    }
  }
}

void EventSpool::releaseInFlight() {
  std::lock_guard lk(mu_);
  // Entries handed over but neither removed nor held become available to peek() again, at their
  // old positions. Held ones stay in flight, since a later stage still answers for them.
  for (Entry& e : entries_) e.in_flight = e.held;
}

void EventSpool::hold(uint64_t id) { setHeld(id, true); }

void EventSpool::unhold(uint64_t id) { setHeld(id, false); }

// A held entry stays in flight: no replay picks it up until it is given back.
void EventSpool::setHeld(uint64_t id, bool held) {
  std::lock_guard lk(mu_);
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.held = held;
      // Giving an entry back clears both flags, so the next peek() can find it again in its
      // original place rather than behind newer events.
      e.in_flight = held;
      return;
    }
  }
}

void EventSpool::remove(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    // The entry may have been evicted by append() already; returning before the version changes
    // avoids a needless write.
    if (it == entries_.end()) return;
    entries_.erase(it);
    // The file loses the event only at the writer's next success. If the process ends before that,
    // the event is replayed after the restart, so handlers may see one twice.
    ++version_;
  }
  cv_.notify_all();
}

// Counts every entry, whether waiting, in flight or held.
size_t EventSpool::len() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t EventSpool::waiting() const {
  std::lock_guard lk(mu_);
  // In-flight entries still count here; only held ones do not. With one entry free, one in flight
  // and one held, len() is 3 and this is 2.
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.held; }));
}

}  // namespace sdk
