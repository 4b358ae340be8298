// The data file's journal: every committed change is one appended record,
// so the cost of a change follows what it changes, not the size of the
// document; the whole document is written back later, off the request path,
// as a checkpoint.
//
// File layout: frames of [u32 length][u32 CRC-32][kind][body], little
// endian, length and checksum over kind + body. The first frame is a header
// naming the checkpoint the records follow (its sequence number and the
// SHA-256 of the data file's text); a checkpoint frame names a later data
// file the same way before it is written; change frames carry their sequence
// number and what changed. A checkpoint is known by the hash of its text, so
// the data file keeps its format and the .bak can be matched as well.
//
// Internal to the store; not thread-safe (the store holds its journal lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datastore/store.h"

namespace datastore::internal {

inline constexpr char kFrameHeader = 'H';
inline constexpr char kFrameCheckpoint = 'C';
inline constexpr char kFrameChange = 'R';

uint32_t crc32(std::string_view data);
std::string sha256Hex(std::string_view data);

// Appends one frame of kind with body to out.
void appendFrame(std::string& out, char kind, std::string_view body);

struct JournalFrame {
  char kind = 0;
  std::string_view body;  // into the scanned text
  size_t offset = 0;      // where the frame starts in the text
  size_t size = 0;        // of the whole frame as it stands in the text
};

// Every frame of a journal's text that checks, and the bytes between them
// that do not. A frame whose length field alone is damaged still counts:
// its checksum covers exactly the bytes up to the next frame that checks.
struct JournalScan {
  enum Tail {
    kClean,    // every byte belongs to a frame that checks
    kTorn,     // only the end is no whole frame: the last append cut short, or zeros a power cut left
    kDamaged,  // bytes that were committed once no longer check (see damage and repaired)
  };
  // Bytes no frame that checks holds, other than a torn end.
  struct Damage {
    size_t offset = 0;
    size_t size = 0;
    bool one_frame = false;  // they have the shape of one whole frame; only its checksum fails
  };
  std::vector<JournalFrame> frames;  // in file order
  std::vector<Damage> damage;
  std::vector<size_t> repaired;  // offsets of the frames found with a damaged length field
  Tail tail = kClean;
  size_t good_bytes = 0;  // end of the last frame that checks: where a torn end is cut
};
JournalScan scanJournal(std::string_view text);

// Body of a header or checkpoint frame, and its reader.
std::string encodeMark(uint64_t seq, std::string_view sha256_hex);
base::Status decodeMark(std::string_view body, uint64_t& seq, std::string& sha256_hex);

// Body of the change record from before to after (sequence seq). Rows and
// settings documents are compared by identity (values are immutable), so an
// unchanged one costs a pointer compare.
base::Result<std::string> encodeChange(const State& before, const State& after, uint64_t seq);
// Applies a change record to state; seq is the record's sequence number.
// On error state may be partly changed (the caller drops it).
base::Status applyChange(std::string_view body, State& state, uint64_t& seq);
// The sequence number of a change record without applying it.
base::Result<uint64_t> changeSeq(std::string_view body);

// The open journal file. Appends go through one descriptor opened for
// appending; a failed append is cut off again so that later records never
// follow a torn one.
class JournalFile {
 public:
  explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Bytes in the file (0 before the first append).
  uint64_t Size() const { return size_; }

  // Opens the file as it is for appending (Size then counts its bytes).
  base::Status Open() { return openForAppend(); }
  // Writes bytes at the end and makes them durable; on failure the file is
  // cut back to its old length (or, failing that, the next append retries
  // the cut first).
  base::Status Append(std::string_view bytes);
  // Replaces the file with header_frame + the bytes from offset to the end,
  // atomically (temporary file, fsync, rename, directory fsync). An empty
  // tail leaves an empty file instead, without header.
  base::Status Rewrite(std::string_view header_frame, uint64_t offset);
  // Replaces the file with text, atomically as Rewrite does.
  base::Status Replace(std::string_view text);
  // Cuts the file to nothing and makes that durable.
  base::Status Truncate();
  // Cuts the file to its first size bytes and makes that durable.
  base::Status CutTo(uint64_t size);
  void Close();

 private:
  base::Status openForAppend();
  base::Status cutBack();

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool broken_ = false;  // a failed append could not be cut off yet
  bool dir_synced_ = false;
};

}  // namespace datastore::internal
