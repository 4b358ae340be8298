#include "suite/user_pattern.h"

#include <cstdint>

#include <re2/re2.h>

namespace suite {

namespace {

// What a user's pattern may take to compile and run; one that needs more is
// refused when it is written.
constexpr int64_t kUserPatternMaxMem = int64_t{1} << 20;

RE2::Options userPatternOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kUserPatternMaxMem);
  return opts;
}

}  // namespace

std::unique_ptr<const re2::RE2> CompileUserPattern(std::string_view pattern) {
  return std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), userPatternOptions());
}

}  // namespace suite
