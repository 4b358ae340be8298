// libFuzzer target for the journal's reader: the input is a journal file's
// bytes, as a disk may leave them. Built by the fuzz build (make fuzz);
// every test run replays tests/fuzz/data_journal.
// Checks: no crash; the frames found and the damaged bytes lie inside the
// text, in order, without overlap; a clean tail has neither damage nor
// bytes after the frames; every frame that checks reads or fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datastore/journal.h"
#include "datastore/store_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace datastore::internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JournalScan scan = scanJournal(text);
  size_t end = 0, f = 0, d = 0;
  while (f < scan.frames.size() || d < scan.damage.size()) {
    const bool frame =
        d == scan.damage.size() || (f < scan.frames.size() && scan.frames[f].offset < scan.damage[d].offset);
    const size_t offset = frame ? scan.frames[f].offset : scan.damage[d].offset;
    const size_t length = frame ? scan.frames[f].size : scan.damage[d].size;
    if (offset < end || length == 0 || offset + length > text.size()) std::abort();
    end = offset + length;
    frame ? ++f : ++d;
  }
  if (scan.good_bytes > text.size()) std::abort();
  if (scan.tail == JournalScan::kClean && (!scan.damage.empty() || scan.good_bytes != text.size())) std::abort();
  datastore::State state;
  for (const JournalFrame& frame : scan.frames) {
    uint64_t seq = 0;
    std::string hash;
    if (frame.kind == kFrameChange) {
      (void)changeSeq(frame.body);
      (void)applyChange(frame.body, state, seq);
    } else {
      (void)decodeMark(frame.body, seq, hash);
    }
  }
  return 0;
}
