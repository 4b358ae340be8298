/*
 * Reads the current limits, picks a finite target and rewrites only the soft one, reporting the
 * old value if the kernel refuses.
 */
#include "app/fd_limit.h"

#include <sys/resource.h>

#include <cstdio>

namespace app {

namespace {

rlim_t kernelCeiling() {
  rlim_t out = 1u << 20;  // the kernel's default nr_open
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long v = 0;
    // A missing, unparsable or zero value keeps the fallback of 1,048,576.
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) out = static_cast<rlim_t>(v);
    std::fclose(f);
  }
  return out;
}

}  // namespace

uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernelCeiling() : lim.rlim_max;
  // A soft limit already at or above the target is never lowered.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return static_cast<uint64_t>(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return static_cast<uint64_t>(lim.rlim_cur);
  return static_cast<uint64_t>(want);
}

}  // namespace app
