// Recovery of Open: the journal's records replayed onto the data file (or,
// when the file does not match the journal, onto its .bak), and whatever is
// damaged kept aside only once what it gave back is durable again.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "datastore/data_file.h"
#include "datastore/journal.h"
#include "datastore/recovery_report.h"
#include "datastore/store_internal.h"
#include "datastore/store_state.h"

namespace datastore {

namespace {

namespace fs = std::filesystem;
using internal::JournalFrame;
using internal::JournalScan;

// The journal's first frame, when it is a header that checks.
struct Header {
  bool ok = false;
  uint64_t seq = 0;
  std::string hash;
  size_t len = 0;  // bytes of the frame
};

Header headerOf(const JournalScan& scan) {
  Header h;
  if (scan.frames.empty() || scan.frames[0].offset != 0 || scan.frames[0].kind != internal::kFrameHeader) return h;
  if (!internal::decodeMark(scan.frames[0].body, h.seq, h.hash)) return h;
  h.ok = true;
  h.len = scan.frames[0].size;
  return h;
}

// Where the journal's records start for a document whose text has hash: the
// checkpoint it holds, and the offset of its mark after the header (0: the
// header's).
struct Placement {
  uint64_t seq = 0;
  uint64_t mark_offset = 0;
};

// A header or mark damaged in a few bytes still tells where the records
// start when the document is the one it named: its bytes are then those of
// the frame that names it, but for the damage.
constexpr size_t kHeaderDamageBytes = 8;
constexpr size_t kFramePrefix = 8;  // length and checksum

// Bytes that no frame that checks holds: a damaged stretch, or the end.
struct Stretch {
  size_t offset = 0;
  size_t size = 0;
};

// The bytes after the last frame that checks, when they are not whole
// frames (damage up to the end, or a torn end).
std::optional<Stretch> tailOf(const JournalScan& scan, size_t journal_size) {
  if (scan.good_bytes >= journal_size) return std::nullopt;
  return Stretch{scan.good_bytes, journal_size - scan.good_bytes};
}

// Every stretch of bytes no frame that checks holds: the damage, and a torn
// end.
std::vector<Stretch> stretchesOf(const JournalScan& scan, size_t journal_size) {
  std::vector<Stretch> out;
  for (const auto& d : scan.damage) out.push_back({d.offset, d.size});
  const auto tail = tailOf(scan, journal_size);
  if (tail && (out.empty() || out.back().offset + out.back().size <= tail->offset)) out.push_back(*tail);
  return out;
}

// A damaged stretch that was a checkpoint mark naming a known document. A
// mark holds nothing else: its damage costs no change, and its bytes are
// known again.
struct KnownMark {
  size_t offset = 0;
  std::string bytes;  // the mark as it was written
  uint64_t seq = 0;
  std::string hash;
};

std::string markFrame(uint64_t seq, std::string_view hash) {
  std::string out;
  internal::appendFrame(out, internal::kFrameCheckpoint, internal::encodeMark(seq, hash));
  return out;
}

// The sequence number of the document the journal holds at offset: that of
// the last record before it, or the header's.
std::optional<uint64_t> seqBefore(const JournalScan& scan, const Header& header, size_t offset) {
  std::optional<uint64_t> seq;
  if (header.ok) seq = header.seq;
  for (const JournalFrame& f : scan.frames) {
    if (f.offset >= offset) break;
    if (f.kind != internal::kFrameChange) continue;
    if (auto s = internal::changeSeq(f.body)) seq = *s;
  }
  return seq;
}

// Whether damaged is the frame expected, damaged in one of its parts only:
// its payload whole (the length or checksum damaged), or its length and
// checksum whole and its payload different in a few bytes. The checksum
// covers the payload as written, so a payload that differs only by damage
// is the one expected; a frame that differs in both parts is not known.
bool damagedCopyOf(std::string_view damaged, std::string_view expected) {
  if (damaged.size() != expected.size() || damaged.size() <= kFramePrefix) return false;
  if (damaged.substr(kFramePrefix) == expected.substr(kFramePrefix)) return true;
  if (damaged.substr(0, kFramePrefix) != expected.substr(0, kFramePrefix)) return false;
  size_t differ = 0;
  for (size_t i = kFramePrefix; i < damaged.size(); ++i) differ += damaged[i] != expected[i] ? 1 : 0;
  return differ <= kHeaderDamageBytes;
}

// The damaged stretches that were the mark naming one of the documents
// hashes names, at the sequence number of the records before them.
std::vector<KnownMark> knownMarks(const JournalScan& scan, std::string_view journal, const Header& header,
                                  const std::vector<std::string>& hashes) {
  std::vector<KnownMark> out;
  for (const Stretch& s : stretchesOf(scan, journal.size())) {
    const auto seq = seqBefore(scan, header, s.offset);
    if (!seq) continue;
    for (const std::string& hash : hashes) {
      std::string expected = markFrame(*seq, hash);
      if (damagedCopyOf(journal.substr(s.offset, s.size), expected)) {
        out.push_back({s.offset, std::move(expected), *seq, hash});
        break;
      }
    }
  }
  return out;
}

bool isKnownMark(const std::vector<KnownMark>& marks, size_t offset) {
  for (const KnownMark& m : marks) {
    if (m.offset == offset) return true;
  }
  return false;
}

std::optional<Placement> placeOn(const JournalScan& scan, std::string_view journal, const Header& header,
                                 std::string_view hash, const std::vector<KnownMark>& marks) {
  std::optional<Placement> at;
  size_t at_offset = 0;
  auto consider = [&](uint64_t seq, size_t offset) {
    if (at && offset < at_offset) return;
    at = Placement{seq, header.ok ? offset - header.len : 0};
    at_offset = offset;
  };
  if (header.ok && header.hash == hash) at = Placement{header.seq, 0};
  for (const JournalFrame& f : scan.frames) {
    uint64_t seq = 0;
    std::string h;
    if (f.kind == internal::kFrameCheckpoint && internal::decodeMark(f.body, seq, h) && h == hash) {
      consider(seq, f.offset);
    }
  }
  for (const KnownMark& m : marks) {
    if (m.hash == hash) consider(m.seq, m.offset);
  }
  if (at || header.ok || scan.frames.empty()) return at;
  const JournalFrame& first = scan.frames[0];
  if (first.kind != internal::kFrameChange || first.offset == 0) return at;
  auto seq = internal::changeSeq(first.body);
  if (!seq || *seq == 0) return at;
  std::string expect;
  internal::appendFrame(expect, internal::kFrameHeader, internal::encodeMark(*seq - 1, hash));
  if (expect.size() != first.offset) return at;
  size_t differ = 0;
  for (size_t i = 0; i < expect.size(); ++i) differ += expect[i] != journal[i] ? 1 : 0;
  if (differ <= kHeaderDamageBytes) at = Placement{*seq - 1, 0};
  return at;
}

// The newest checkpoint a file written whole is known to hold. A mark is
// appended before its write, so a mark alone proves nothing; but once a
// write succeeded, its journal is cut to start with the header and the mark
// of the file before it (the .bak's), so the first mark after those was
// written. A journal without them (begun at a start) proves its header
// alone, and so does a damaged one (the true first mark may be lost in the
// damage). None without a header.
std::optional<uint64_t> provenWritten(const JournalScan& scan, const Header& header) {
  if (!header.ok) return std::nullopt;
  if (scan.tail == JournalScan::kDamaged) return header.seq;
  bool after_base = false;
  for (const JournalFrame& f : scan.frames) {
    uint64_t seq = 0;
    std::string h;
    if (f.kind != internal::kFrameCheckpoint || !internal::decodeMark(f.body, seq, h)) continue;
    if (!after_base) {
      after_base = seq == header.seq && h == header.hash;
    } else if (seq > header.seq) {
      return seq;
    }
  }
  return header.seq;
}

// Whether the journal holds a change after the checkpoint written (all of
// them without one): one that no file known to be written holds.
bool holdsUnwritten(const JournalScan& scan, std::optional<uint64_t> written) {
  for (const JournalFrame& f : scan.frames) {
    if (f.kind != internal::kFrameChange) continue;
    auto seq = internal::changeSeq(f.body);
    if (seq && (!written || *seq > *written)) return true;
  }
  return false;
}

// The change records replayed in sequence onto a document.
struct Replayed {
  uint64_t last_seq = 0;
  uint64_t applied = 0;
  uint64_t kept_aside = 0;                  // records that check but could not be placed
  const char* stop = nullptr;               // why they could not
  std::vector<const JournalFrame*> frames;  // the records applied, in order
};

// Applies every change record after from in sequence: a record the document
// holds already is passed over; the first that does not follow (a record
// missing before it) or does not apply ends the replay, and it and every
// later record are kept aside, never applied out of order. Without from
// (the journal names no checkpoint of the document) every record is kept
// aside.
Replayed replay(const JournalScan& scan, std::optional<uint64_t> from, State& state) {
  Replayed r;
  r.last_seq = from.value_or(0);
  // Records apply in place (a copy of the document per record would cost
  // the chunks each one touches); a record that fails to apply may leave
  // its part done, so the document is then rebuilt from this start.
  const State start = state;
  for (const JournalFrame& f : scan.frames) {
    if (f.kind != internal::kFrameChange) continue;
    if (!from) {
      ++r.kept_aside;
      continue;
    }
    auto seq = internal::changeSeq(f.body);
    if (r.stop) {
      if (!seq || *seq > r.last_seq) ++r.kept_aside;
      continue;
    }
    if (seq && *seq <= r.last_seq) continue;
    uint64_t applied = 0;
    if (!seq) {
      r.stop = "日志中的记录无法读取";
    } else if (*seq != r.last_seq + 1) {
      r.stop = "日志记录的序号不连续";
    } else if (!internal::applyChange(f.body, state, applied)) {
      r.stop = "日志中的记录无法应用";
      state = start;
      for (const JournalFrame* done : r.frames) (void)internal::applyChange(done->body, state, applied);
    }
    if (r.stop) {
      ++r.kept_aside;
      continue;
    }
    r.last_seq = *seq;
    ++r.applied;
    r.frames.push_back(&f);
  }
  return r;
}

void addCause(RecoveryReport& report, std::string_view cause) {
  if (report.cause.find(cause) != std::string::npos) return;
  if (!report.cause.empty()) report.cause += "；";
  report.cause += cause;
}

constexpr const char* kMarkRepaired = "日志中的检查点标记已损坏（数据文件和日志证实其内容，已修复，没有修改丢失）";

// The damage a scan found, in the operator's words. Damaged marks that are
// known are said apart: they cost nothing.
void describeDamage(const JournalScan& scan, size_t journal_size, const std::vector<KnownMark>& marks,
                    RecoveryReport& report) {
  for (const auto& d : scan.damage) {
    if (isKnownMark(marks, d.offset)) {
      addCause(report, "日志中的检查点标记已损坏（数据文件和日志证实其内容，没有修改丢失）");
    } else if (d.offset == 0) {
      addCause(report, "日志头已损坏");
    } else if (d.offset + d.size == journal_size) {
      addCause(report, d.one_frame ? "日志最后一条记录校验失败" : "日志末尾有无法识别的内容");
    } else {
      addCause(report, "日志中间的记录已损坏");
    }
  }
  for (size_t at : scan.repaired) {
    addCause(report,
             at == 0 ? "日志头的长度已损坏（内容完好，已恢复）" : "日志中有记录的长度已损坏（记录本身完好，已恢复）");
  }
}

// Whether damaged bytes may have held a change the document recovered
// lacks. Records follow each other in sequence, so damage that an intact
// record of the document (seq up to last_seq) follows held only older
// ones; damage with none after it may have held the newest, unless it was a
// known mark.
bool damageMayHoldChange(const JournalScan& scan, const std::vector<KnownMark>& marks, bool placed,
                         uint64_t last_seq) {
  for (const auto& d : scan.damage) {
    if (isKnownMark(marks, d.offset)) continue;
    bool older = false;
    for (const JournalFrame& f : scan.frames) {
      if (f.kind != internal::kFrameChange || f.offset < d.offset + d.size) continue;
      auto seq = internal::changeSeq(f.body);
      if (placed && seq && *seq <= last_seq) {
        older = true;
        break;
      }
    }
    if (!older) return true;
  }
  return false;
}

// The journal with its known marks as they were written, the length of
// each frame found by its checksum written again, and a torn end that is
// no known mark cut off: what the journal held before the damage. Only for
// a journal whose damage is all known marks.
std::string repairedJournal(std::string_view journal, const JournalScan& scan, const std::vector<KnownMark>& marks) {
  std::string out(journal);
  for (const KnownMark& m : marks) out.replace(m.offset, m.bytes.size(), m.bytes);
  for (size_t at : scan.repaired) {
    for (const JournalFrame& f : scan.frames) {
      if (f.offset != at) continue;
      std::string frame;
      internal::appendFrame(frame, f.kind, f.body);
      out.replace(f.offset, f.size, frame);
    }
  }
  const auto tail = tailOf(scan, journal.size());
  if (tail && scan.damage.empty() && !isKnownMark(marks, tail->offset)) out.resize(tail->offset);
  return out;
}

// Whether every damaged byte of the journal is a known mark, or a mark
// whose length alone was damaged.
bool onlyMarksDamaged(const JournalScan& scan, const std::vector<KnownMark>& marks) {
  for (const auto& d : scan.damage) {
    if (!isKnownMark(marks, d.offset)) return false;
  }
  for (size_t at : scan.repaired) {
    for (const JournalFrame& f : scan.frames) {
      if (f.offset == at && f.kind != internal::kFrameCheckpoint) return false;
    }
  }
  return true;
}

// The mark of the file, proven by the file and the records around it when
// no intact mark names it and the .bak with every record the journal holds
// rebuilds the file's very text (rebuilt_by: that replay), when the
// journal ends, after the last of those records, in damaged bytes of
// exactly the size of the mark a write of that file appends. A write's mark
// goes to the journal after the last record the file holds and before any
// later one, and no mark that checks names the file: those bytes held that
// mark and nothing else.
std::optional<KnownMark> fileMarkByRebuild(const JournalScan& scan, std::string_view journal,
                                           const Replayed& rebuilt_by, const std::string& file_hash) {
  if (rebuilt_by.stop || rebuilt_by.kept_aside > 0) return std::nullopt;
  const auto tail = tailOf(scan, journal.size());
  if (!tail) return std::nullopt;
  std::string expected = markFrame(rebuilt_by.last_seq, file_hash);
  if (expected.size() != tail->size) return std::nullopt;
  return KnownMark{tail->offset, std::move(expected), rebuilt_by.last_seq, file_hash};
}

}  // namespace

void Store::backupOrLog(std::string_view file_text) {
  const fs::path bak = path_.string() + ".bak";
  auto old = base::ReadFile(bak);
  if (old && *old == file_text) return;
  // A copy, not a second name: an edit of the file in place (or a cut)
  // must not reach the .bak.
  base::AtomicReplaceOptions o;
  o.temp_prefix = DataFile().read.restore_temp_prefix;
  o.keep_backup = false;
  o.create_dir = false;
  if (auto st = base::ReplaceFileAtomic(bak, file_text, o); !st) {
    // The start goes on: the file itself holds the document, and the next
    // whole write makes the .bak a second name of it.
    options_.log->Error(
        "无法将群管数据文件复制为备份，在下次写入数据文件之前，文件丢失时本次启动后的修改无法从备份恢复",
        {{"path", bak.string()}, {"error", st.error()}});
    return;
  }
  recoveryStep("backup matched");
}

fs::path Store::reportPath() const { return path_.string() + ".recovery"; }

void Store::loadReport() {
  auto text = base::ReadFile(reportPath());
  if (!text && text.error().kind() == base::ErrorKind::NotFound) return;
  std::optional<internal::DurableReport> r;
  if (text) r = internal::decodeReport(*text);
  if (!r) {
    // Only a report with losses is written: one that cannot be read still
    // says that much.
    carried_.found = carried_.losses = true;
    carried_.cause = "此前的启动记下的恢复报告无法读取（其中记有修改丢失）";
    return;
  }
  carried_ = std::move(r->report);
  carried_opened_ = r->stage == internal::ReportStage::kOpened;
}

void Store::persistReport(const RecoveryReport& now, bool opened) {
  internal::DurableReport r;
  r.report = carried_.found ? internal::mergeReports(carried_, carried_opened_, now) : now;
  r.report.found = true;
  r.stage = opened ? internal::ReportStage::kOpened : internal::ReportStage::kFound;
  base::AtomicReplaceOptions o;
  o.temp_prefix = DataFile().read.restore_temp_prefix;
  o.keep_backup = false;
  o.create_dir = false;
  if (auto st = base::ReplaceFileAtomic(reportPath(), internal::encodeReport(r), o); !st) {
    options_.log->Error("无法记下群管数据恢复报告；本次启动若被中断，以后的启动不会再报告这次发现的修改丢失",
                        {{"path", reportPath().string()}, {"error", st.error()}});
    return;
  }
  recoveryStep(opened ? "report opened" : "report kept");
}

void Store::reportShown() const {
  base::MutexLock lock(report_mu_);
  if (!report_unshown_) return;
  std::error_code ec;
  fs::remove(reportPath(), ec);
  if (!ec) {
    report_unshown_ = false;
  } else if (!report_warned_) {
    report_warned_ = true;
    options_.log->Warn("无法删除已显示过的群管数据恢复报告，下次启动仍会报告",
                       {{"path", reportPath().string()}, {"error", base::SystemError("unlink", reportPath().string(),
                                                                                      ec.value())}});
  }
}

void Store::recoveryStep(std::string_view step) {
  if (options_.after_recovery_step) options_.after_recovery_step(step);
}

base::Result<uint64_t> Store::recoverJournal(std::string& file_text, bool file_primary, State& state,
                                             RecoveryReport& report) {
  base::Logger& log = *options_.log;
  const fs::path jpath = path_.string() + ".journal";
  journal_ = std::make_unique<internal::JournalFile>(jpath);
  auto read = base::ReadFile(jpath);
  if (!read && read.error().kind() != base::ErrorKind::NotFound) {
    // Its records may be the only copy of committed changes: the operator
    // fixes the cause and starts again.
    return base::FailWrap("读取群管数据日志 " + jpath.string() + " 失败，未打开数据文件", read.error());
  }
  const std::string journal = read ? std::move(*read) : std::string();
  std::string file_hash = internal::sha256Hex(file_text);
  if (journal.empty()) {
    // Nothing to replay: the first append names the file in its header.
    base_seq_ = ckpt_seq_ = 0;
    base_hash_ = ckpt_hash_ = file_hash;
    header_len_ = base_offset_ = ckpt_offset_ = 0;
    if (auto st = journal_->Truncate(); !st) return base::FailWrap("清空群管数据日志", st.error());
    // The journal will build on the file as it is, which the .bak may not
    // hold (the journal removed to edit the file by hand): without this a
    // lost file would take the changes of this run with it.
    if (file_primary) backupOrLog(file_text);
    return uint64_t{0};
  }

  const JournalScan scan = internal::scanJournal(journal);
  const Header header = headerOf(scan);
  std::vector<KnownMark> marks = knownMarks(scan, journal, header, {file_hash, header.hash});
  std::optional<Placement> place = placeOn(scan, journal, header, file_hash, marks);
  // A file the journal does not know (damaged into other valid JSON, a copy
  // older than its .bak, or changed by hand) lacks what the journal holds
  // after the last checkpoint known to be written: the .bak plus the
  // journal, when they match, hold it all. When the journal holds nothing
  // after it, every change it has was in a file written before: the file as
  // it is (an edit by hand after a clean stop) is taken.
  const std::optional<uint64_t> written = provenWritten(scan, header);
  const bool unwritten = !place && file_primary && holdsUnwritten(scan, written);
  bool edited = false;  // the file taken in place of the checkpoint written
  std::string bak_text;
  bool bak_tried = false;    // a .bak that parses was checked against the journal
  bool file_intact = false;  // the .bak and the journal rebuild the file as it is: it stays
  if (!place && file_primary && !unwritten && written) {
    place = Placement{*written, 0};
    edited = true;
  }
  if (!place && unwritten) {
    const fs::path bak = path_.string() + ".bak";
    auto text = base::ReadFile(bak);
    State s;
    s.version = 0;  // as for a .bak read in place of a damaged file
    if (text && internal::decodeState(*text, s)) {
      bak_tried = true;
      const std::string hash = internal::sha256Hex(*text);
      std::vector<KnownMark> bak_marks = knownMarks(scan, journal, header, {hash, header.hash});
      if (auto p = placeOn(scan, journal, header, hash, bak_marks)) {
        State rebuilt = s;
        const Replayed by = replay(scan, p->seq, rebuilt);
        auto rebuilt_text = internal::encodeState(rebuilt);
        file_intact = rebuilt_text && *rebuilt_text == file_text;
        if (auto m = file_intact ? fileMarkByRebuild(scan, journal, by, file_hash) : std::nullopt) {
          // The file is the one written last, its mark damaged: the file
          // stays, named by that mark.
          marks.push_back(std::move(*m));
          place = placeOn(scan, journal, header, file_hash, marks);
        } else {
          place = p;
          bak_text = std::move(*text);
          file_hash = hash;
          state = std::move(s);
          marks = std::move(bak_marks);
        }
      }
    }
  }
  const bool use_bak = !bak_text.empty();
  const bool named = place && !edited && !use_bak;
  const Replayed rep = replay(scan, place ? std::optional<uint64_t>(place->seq) : std::nullopt, state);
  // The file as found becomes what the new journal builds on.
  const bool takes_unnamed = file_primary && !named && !use_bak;

  if (edited && scan.tail != JournalScan::kDamaged && !rep.stop) {
    // Edited by hand after a clean stop: no damage. The journal holds only
    // what files written before held; the edited file takes their place, and
    // the .bak becomes a copy of it before the journal is emptied (a start
    // cut short between the two does the same again).
    log.Info("群管数据文件在上次写入后被手工修改，以数据文件为准（日志中的修改此前都已写入数据文件）",
             {{"path", path_.string()}, {"journal", jpath.string()}});
    backupOrLog(file_text);
    if (auto st = journal_->Truncate(); !st) return base::FailWrap("清空群管数据日志", st.error());
    base_seq_ = ckpt_seq_ = place->seq;
    base_hash_ = ckpt_hash_ = file_hash;
    header_len_ = base_offset_ = ckpt_offset_ = 0;
    if (auto st = journal_->Open(); !st) return base::FailWrap("打开群管数据日志", st.error());
    return place->seq;
  }

  // Damage that is all marks known again costs nothing: the journal is
  // written as it was, and nothing is set aside.
  const bool repair = (scan.tail == JournalScan::kDamaged || !marks.empty()) && header.ok && named && !rep.stop &&
                      onlyMarksDamaged(scan, marks);
  if (repair) {
    addCause(report, kMarkRepaired);
  } else {
    describeDamage(scan, journal.size(), marks, report);
  }
  if (!header.ok && scan.damage.empty()) addCause(report, "日志头无效");
  if (use_bak && !file_intact) addCause(report, "数据文件与日志不对应（被改动或损坏），已改用备份和日志");
  if (edited) {
    addCause(report, "数据文件与日志不对应（可能被手工修改），以数据文件为准；日志中的修改此前都已写入数据文件");
  }
  if (!place) {
    addCause(report, bak_tried ? "日志与数据文件及其备份都不对应，日志中的修改未应用"
                               : "日志与数据文件不对应，日志中的修改未应用");
  }
  if (rep.stop) addCause(report, rep.stop);
  report.applied = rep.applied;
  report.kept_aside = rep.kept_aside;
  // A change lost or set aside: intact records not applied, damage that may
  // have held one, or a .bak in the file's place that the journal does not
  // bring up to it.
  const bool lost = rep.kept_aside > 0 || damageMayHoldChange(scan, marks, place.has_value(), rep.last_seq) ||
                    (!place && !file_primary);
  report.losses = report.losses || lost;
  const bool set_aside = !repair && (scan.tail == JournalScan::kDamaged || !header.ok || !place || rep.stop || edited);
  // A loss must reach the operator even when this start is cut short: the
  // report is on disk before anything it found is set aside or replaced,
  // and each file kept joins it there.
  if (report.losses) persistReport(report, false);
  auto noteKept = [&](const fs::path& kept) {
    report.kept_files.push_back(kept.filename().string());
    if (report.losses) persistReport(report, false);
  };
  size_t damaged_bytes = 0;
  for (const auto& d : scan.damage) damaged_bytes += d.size;

  // What the journal gave back is made durable again before anything is
  // set aside: first the damaged journal gets a second name (it keeps its
  // own), then a .bak that replaces a wrong file keeps that file under a
  // second name too, and only then does a new journal with the records
  // applied take the old one's name. A start cut short anywhere finds the
  // same files again, and does the same again.
  if (set_aside) {
    auto kept = base::KeepSecondName(jpath, ".corrupt", DataFile().read.restore_temp_prefix);
    if (!kept) {
      log.Error("群管数据日志无法完整使用，也无法保留", {{"path", jpath.string()},
                                                         {"cause", report.cause},
                                                         {"applied", static_cast<unsigned long>(rep.applied)},
                                                         {"kept_aside", static_cast<unsigned long>(rep.kept_aside)},
                                                         {"error", kept.error()}});
      return base::FailWrap("群管数据日志 " + jpath.string() + " 无法完整使用（" + report.cause +
                                "），也无法移开保留；为免丢失其中的修改，未打开数据文件",
                            kept.error());
    }
    noteKept(*kept);
    log.Log(lost ? base::LogLevel::Error : base::LogLevel::Warn, "群管数据日志无法完整使用，已保留为 .corrupt",
            {{"path", jpath.string()},
             {"kept", kept->string()},
             {"cause", report.cause},
             {"applied", static_cast<unsigned long>(rep.applied)},
             {"kept_aside", static_cast<unsigned long>(rep.kept_aside)},
             {"damaged_bytes", static_cast<unsigned long>(damaged_bytes)}});
    recoveryStep("journal kept");
  }
  if (set_aside && takes_unnamed) {
    // The .bak is about to become a copy of the file taken: the one there,
    // which the kept journal may still need, gets a second name first.
    const fs::path bak = path_.string() + ".bak";
    auto old = base::ReadFile(bak);
    if ((old && *old != file_text) || (!old && old.error().kind() != base::ErrorKind::NotFound)) {
      auto kept = base::KeepSecondName(bak, ".corrupt", DataFile().read.restore_temp_prefix);
      if (!kept) return base::FailWrap("保留群管数据备份 " + bak.string(), kept.error());
      noteKept(*kept);
      log.Warn("群管数据备份与所用的数据文件不同，已保留为 .corrupt",
               {{"path", bak.string()}, {"kept", kept->string()}});
      recoveryStep("backup kept");
    }
  }
  if (use_bak && !file_intact) {
    auto kept =
        base::RestoreFromBytes(path_, bak_text, DataFile().read.restore_temp_prefix, base::AsideName::kFirstFree);
    if (!kept) return base::FailWrap(DataFile().read.texts.restore, kept.error());
    const std::string name = *kept ? (*kept)->string() : std::string();
    if (*kept) noteKept(**kept);
    log.Log(lost ? base::LogLevel::Error : base::LogLevel::Warn, "群管数据文件与日志不对应，已保留并改用备份和日志",
            {{"path", path_.string()}, {"kept", name}, {"backup", path_.string() + ".bak"}});
    file_text = std::move(bak_text);
    recovered_from_backup_ = true;
    recovered_at_ = now();
    recoveryStep("file restored");
  }

  const uint64_t from = place ? place->seq : 0;
  if (set_aside) {
    // The new journal: the records applied, after a header naming the
    // checkpoint the file holds.
    std::string text;
    if (!rep.frames.empty()) {
      internal::appendFrame(text, internal::kFrameHeader, internal::encodeMark(from, file_hash));
      header_len_ = text.size();
      for (const JournalFrame* f : rep.frames) internal::appendFrame(text, f->kind, f->body);
    } else {
      header_len_ = 0;
    }
    if (auto st = journal_->Replace(text); !st) return base::FailWrap("写入群管数据日志", st.error());
    recoveryStep("journal replaced");
    base_seq_ = ckpt_seq_ = from;
    base_hash_ = ckpt_hash_ = file_hash;
    base_offset_ = ckpt_offset_ = 0;
    if (takes_unnamed) backupOrLog(file_text);
  } else {
    if (repair) {
      if (auto st = journal_->Replace(repairedJournal(journal, scan, marks)); !st) {
        return base::FailWrap("修复群管数据日志", st.error());
      }
      log.Warn("群管数据日志中的检查点标记已损坏，数据文件和日志证实了它的内容，已修复",
               {{"path", jpath.string()}, {"marks", static_cast<unsigned long>(marks.size() + scan.repaired.size())}});
      recoveryStep("journal repaired");
    } else if (scan.tail == JournalScan::kTorn) {
      // Later frames must not follow the torn bytes.
      log.Warn("群管数据日志末尾的记录不完整，已丢弃",
               {{"path", jpath.string()}, {"bytes", static_cast<unsigned long>(journal.size() - scan.good_bytes)}});
      if (auto st = journal_->CutTo(scan.good_bytes); !st) return base::FailWrap("截断群管数据日志", st.error());
    }
    header_len_ = header.len;
    base_seq_ = header.seq;
    base_hash_ = header.hash;
    base_offset_ = 0;
    ckpt_seq_ = from;
    ckpt_hash_ = file_hash;
    ckpt_offset_ = place->mark_offset;
  }
  if (auto st = journal_->Open(); !st) return base::FailWrap("打开群管数据日志", st.error());
  if (rep.applied > 0) {
    log.Warn("已从群管数据日志恢复未写入数据文件的修改",
             {{"path", jpath.string()}, {"records", static_cast<unsigned long>(rep.applied)}});
  }
  return rep.applied > 0 ? rep.last_seq : from;
}

}  // namespace datastore
