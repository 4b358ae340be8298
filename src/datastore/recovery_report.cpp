/*
 * Turns a recovery report into JSON text and back, and merges the report of an earlier start with
 * that of the current one. Decoding demands each member that encoding writes, with its type, and
 * gives nothing otherwise, so a caller never gets a half-filled report. The functions keep no
 * state and touch no files; reading and writing the text is up to the caller.
 */
#include "datastore/recovery_report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace datastore::internal {

namespace {

using nlohmann::json;

constexpr std::string_view kCauseSeparator = "；";

// decodeReport accepts just these two words, so a change here must be made there too.
const char* stageName(ReportStage s) { return s == ReportStage::kOpened ? "opened" : "found"; }

// Splits causes at the separator and appends the pieces not yet in out. Adding "b；c" to "a；b"
// gives "a；b；c", so merging again does not make the text grow.
void addCauses(std::string& out, std::string_view causes) {
  while (!causes.empty()) {
    const size_t end = causes.find(kCauseSeparator);
    const std::string_view one = causes.substr(0, end);
    if (!one.empty() && out.find(one) == std::string::npos) {
      if (!out.empty()) out += kCauseSeparator;
      out += one;
    }
    causes = end == std::string_view::npos ? std::string_view() : causes.substr(end + kCauseSeparator.size());
  }
}

}  // namespace

std::string encodeReport(const DurableReport& r) {
  json doc = {{"losses", r.report.losses},
              {"cause", r.report.cause},
              {"applied", r.report.applied},
              {"kept_aside", r.report.kept_aside},
              {"kept_files", r.report.kept_files},
              {"stage", stageName(r.stage)}};
  // The replace handler puts a substitute character for invalid UTF-8, where the default one would
  // throw and lose the report.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<DurableReport> decodeReport(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  auto member = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* losses = member("losses");
  const json* cause = member("cause");
  const json* applied = member("applied");
  const json* kept_aside = member("kept_aside");
  const json* files = member("kept_files");
  const json* stage = member("stage");
  // Types are checked before any value is taken, as get would throw on a mismatch. A negative or
  // fractional count is refused.
  if (!losses || !losses->is_boolean() || !cause || !cause->is_string() || !applied ||
      !applied->is_number_unsigned() || !kept_aside || !kept_aside->is_number_unsigned() || !files ||
      !files->is_array() || !stage || !stage->is_string()) {
    return std::nullopt;
  }
  DurableReport r;
  const std::string& s = stage->get_ref<const std::string&>();
  if (s == "found") {
    r.stage = ReportStage::kFound;
  } else if (s == "opened") {
    r.stage = ReportStage::kOpened;
  } else {
    return std::nullopt;
  }
  for (const json& f : *files) {
    if (!f.is_string()) return std::nullopt;
    r.report.kept_files.push_back(f.get<std::string>());
  }
  // found is not in the text: a report that exists means something was found.
  r.report.found = true;
  r.report.losses = losses->get<bool>();
  r.report.cause = cause->get<std::string>();
  r.report.applied = applied->get<uint64_t>();
  r.report.kept_aside = kept_aside->get<uint64_t>();
  return r;
}

RecoveryReport mergeReports(const RecoveryReport& carried, bool opened, const RecoveryReport& now) {
  if (!now.found && !now.losses) return carried;
  RecoveryReport out = now;
  out.found = true;
  out.losses = carried.losses || now.losses;
  out.cause.clear();
  addCauses(out.cause, carried.cause);
  addCauses(out.cause, now.cause);
  // With 2 carried and 3 now, an opened report gives 5 and an unopened one gives 3, since those
  // may be the same records counted again.
  out.kept_aside = opened ? carried.kept_aside + now.kept_aside : std::max(carried.kept_aside, now.kept_aside);
  out.kept_files = carried.kept_files;
  for (const auto& name : now.kept_files) {
    if (std::find(out.kept_files.begin(), out.kept_files.end(), name) == out.kept_files.end()) {
      out.kept_files.push_back(name);
    }
  }
  return out;
}

}  // namespace datastore::internal
