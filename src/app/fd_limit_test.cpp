/*
 * Lowers the process's own soft limit to 256, then checks that the call raises it again, reports
 * what the kernel holds and changes nothing when repeated.
 */
#include "app/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace app {
namespace {

TEST(OpenFileLimit, SoftLimitRisesToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // With a hard limit of 256 or less, the lowered value would leave no room for a rise.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to lower";
  rlimit low = lim;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const uint64_t now = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(now, static_cast<uint64_t>(after.rlim_cur));
  if (lim.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, lim.rlim_max);
  } else {
    EXPECT_GT(after.rlim_cur, 256u);
  }
  EXPECT_EQ(after.rlim_max, lim.rlim_max);  // the hard limit stays
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(raiseOpenFileLimit(), now);
}

}  // namespace
}  // namespace app
