// The recovery report kept on disk ("<path>.recovery"): a loss a start found
// must reach the operator even when that start is killed, so the report
// stays in a file until a run has shown it. Internal to the store; pure
// functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datastore/store.h"

namespace datastore::internal {

// How far the report has come: written by the start that found it, or that
// start (or a later one carrying it) finished opening. A run that shows it
// removes the file.
enum class ReportStage { kFound, kOpened };

struct DurableReport {
  RecoveryReport report;
  ReportStage stage = ReportStage::kFound;
};

std::string encodeReport(const DurableReport& r);
// Nothing for text that is no report (damaged, or from a later version).
std::optional<DurableReport> decodeReport(std::string_view text);

// What a start shows: now (what it found itself) on top of carried, the
// report of an earlier start that no run has shown. A carried report whose
// start was cut short before it opened (opened false) is found again by
// this start, which did its steps again: this start's counts stand. One
// whose start opened is older damage: the records kept aside add up. The
// causes and kept files of both, each once; losses when either lost.
RecoveryReport mergeReports(const RecoveryReport& carried, bool opened, const RecoveryReport& now);

}  // namespace datastore::internal
