// The critical-event spool: critical events (bot offline, group and friend
// notices) that the memory queues could not take wait here, in memory and in
// the file sdk-event-spool.json, which survives reconnections and restarts.
//
// One spool per process; it outlives connections. The list in memory is the
// truth; a writer thread of the spool's own rewrites the file after every
// change, so neither the reading task nor the replay task ever waits for file
// I/O. A spooled event leaves the spool (and the file) only after its handler
// has run: the replay marks it in flight when it queues it, the shard worker
// removes it after dispatch (or the callback's EventHold when released), and
// a connection that ends with it still queued hands it back for the next
// connection's replay.
//
// File: one compact JSON array of event objects, oldest first, under the
// Event field names; the literal null when empty. Companion files: ".tmp"
// (new content before the move), ".bak" (previous content), ".corrupt" (an
// unreadable file set aside).
//
// Thread-safe: every method may be called from any thread. mu_ guards the list
// and is never held across file I/O or together with another lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "sdk/event.h"

namespace sdk {

inline constexpr size_t kSpoolLimit = 1000;

// One spooled event and its id (unique within the process).
struct SpooledEvent {
  uint64_t id = 0;
  Event event;
};

class EventSpool {
 public:
  struct OpenResult {
    std::shared_ptr<EventSpool> spool;  // never null: disabled when unusable
    std::optional<base::Error> error;   // logged by the caller as a warning
  };

  // Opens the spool at path (an empty path gives a disabled spool):
  //  - a missing or empty file, or null: empty spool, no error;
  //  - unreadable: disabled spool, "读取 SDK 事件缓冲: <cause>";
  //  - undecodable: the file moved to ".corrupt"; the ".bak" used when it
  //    decodes and can be written back ("SDK 事件缓冲损坏，已从上一份恢复并保留为
  //    <path>.corrupt"), else empty ("SDK 事件缓冲损坏，已保留为 <path>.corrupt:
  //    <cause>");
  //  - more than 1000 events: the newest 1000 kept and written back; when that
  //    write fails, a disabled spool and the write error.
  // Opening reads and writes synchronously (start-up); later writes go to the
  // writer thread, which retries a failed write after 1 s, doubling up to
  // 30 s, by clock (the real clock when null).
  static OpenResult Open(const std::filesystem::path& path, base::LoggerPtr log,
                         std::shared_ptr<const base::Clock> clock = nullptr);
  // A spool that never holds an event and writes nothing.
  static std::shared_ptr<EventSpool> Disabled();

  // Writes a pending change, then stops the writer thread.
  ~EventSpool();
  EventSpool(const EventSpool&) = delete;
  EventSpool& operator=(const EventSpool&) = delete;

  bool enabled() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  struct AppendResult {
    bool added = false;
    uint64_t discarded = 0;                        // 0 or 1: an old event lost at the limit
    std::shared_ptr<const Event> discarded_event;  // that event, when one was
  };
  // Adds the event at the end. At 1000 one old event makes room: one in
  // flight or held when there is one (it leaves the spool early but is
  // handled all the same), else one still waiting, which is lost and
  // counted as discarded. Of either, the oldest of the new event's own
  // group (bot and group, or bot and user for a private event) when it has
  // one here, so that a group's flood displaces its own events before any
  // other group's; else the oldest. Never waits for the file; a disabled
  // spool adds nothing.
  AppendResult append(const Event& event);

  // The oldest event that is not in flight, or nullopt.
  std::optional<SpooledEvent> peek() const;
  // Marks an event queued by the replay; peek() passes over it from then on.
  void markInFlight(uint64_t id);
  // Hands every in-flight event back to the replay (a connection ended before
  // they were handled), except held ones.
  void releaseInFlight();
  // Marks an in-flight event as handed on by its callback (EventHold): it
  // stays in the spool until removed, and is never handed back meanwhile.
  void hold(uint64_t id);
  // Ends a hold without removing the event: the replay queues it again.
  void unhold(uint64_t id);
  // Removes a handled event (nothing when it is gone already).
  void remove(uint64_t id);

  // Number of events held, in flight ones included (0 when disabled).
  size_t len() const;
  // Those still waiting for the queues or in them: len() without the
  // events held by a callback, which are on their way to being handled.
  size_t waiting() const;

  // Blocks until the file reflects every change made so far or a write of
  // them failed and the writer pauses before its retry; false then.
  // For shutdown and tests.
  bool Flush();

  // The spool file's text for events (compact; "null" when empty), and its
  // decoding (a Corrupt error when the text is not such a list).
  static base::Result<std::string> Encode(const std::vector<Event>& events);
  static base::Result<std::vector<Event>> Decode(std::string_view text);

 private:
  EventSpool(std::filesystem::path path, base::LoggerPtr log, std::shared_ptr<const base::Clock> clock);
  struct Entry {
    uint64_t id;
    std::shared_ptr<const Event> event;  // shared with the writer's snapshot
    bool in_flight = false;
    bool held = false;  // in flight, handed on by its callback
  };
  void setHeld(uint64_t id, bool held);
  void startWriter();
  void writerLoop();
  base::Status saveEvents(const std::vector<Event>& events);  // no lock held

  const std::filesystem::path path_;
  const base::LoggerPtr log_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;  // wakes the writer and Flush()
  std::deque<Entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t version_ = 0;          // raised by every change of entries_
  uint64_t written_version_ = 0;  // the version the file holds
  bool pausing_ = false;  // the last write failed; the next waits for the retry timer
  uint64_t failed_version_ = 0;   // the newest version whose write failed
  bool pending_append_ = false;  // a change not yet written includes an append
  bool stopping_ = false;
  std::thread writer_;
  // Made by the writer at its first failed write; last, so that it stops
  // before mu_ goes.
  std::unique_ptr<base::TimerQueue> retry_timer_;
};

}  // namespace sdk
