/*
 * Checks the host figures at three levels: the text readers on fixed /proc samples, the collector
 * and the heap cache on made-up readings and times, and the Linux probe on the machine that runs
 * the tests. The first two give exact numbers, because texts, samples and clock values are chosen
 * here. The collector's tests fill a FakeHostProbe with interface samples and read back how long
 * it was asked to sleep. The last level can check only relations, such as used not exceeding
 * total.
 */
#include "sdk/host_status.h"

#include <net/if.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/testing_host.h"

namespace sdk {
namespace {

using std::chrono::milliseconds;

// Each row gives one reason to count an interface or leave it out; gone0 has no flags at all and
// short has too few columns. Only eth0 and eth1 remain, with 200 + 5 = 205 bytes sent. The row of
// eth1 has no space after the colon, so the name has to end at the colon, not at a blank.
TEST(HostStatus, SumNetDevCountsOperationalInterfacesOnly) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo: 5000000      10    0    0    0     0          0         0  5000000      10    0    0    0     0       0 "
      "         0\n"
      "  eth0: 1000 7 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n"
      "  eth1:18446744073709551000 7 0 0 0 0 0 0 5 3 0 0 0 0 0 0\n"
      "docker0: 999 7 0 0 0 0 0 0 999 3 0 0 0 0 0 0\n"
      " wlan0: 888 7 0 0 0 0 0 0 888 3 0 0 0 0 0 0\n"
      " gone0: 777 7 0 0 0 0 0 0 777 3 0 0 0 0 0 0\n"
      " short: 1 2 3\n";
  std::map<std::string, unsigned, std::less<>> flags = {
      {"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK},
      {"eth0", IFF_UP | IFF_RUNNING},
      {"eth1", IFF_UP | IFF_RUNNING},
      {"docker0", IFF_UP},     // no carrier
      {"wlan0", IFF_RUNNING},  // administratively down
      {"short", IFF_UP | IFF_RUNNING},
  };
  auto lookup = [&](std::string_view name) -> std::optional<unsigned> {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  };
  InterfaceTotals t = internal::SumNetDev(text, lookup);
  EXPECT_TRUE(t.ok);
  // The sum wraps as unsigned 64-bit arithmetic does: 1000 + 18446744073709551000 passes 2^64 and
  // leaves 384 on both sides of the comparison.
  EXPECT_EQ(t.inbound, 1000u + 18446744073709551000u);
  EXPECT_EQ(t.outbound, 205u);

  // Now short is the one interface still up and running, so the zeros below show that a row with
  // missing columns does not set ok.
  flags.erase("eth0");
  flags.erase("eth1");
  t = internal::SumNetDev(text, lookup);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.inbound, 0u);
  EXPECT_EQ(t.outbound, 0u);
  EXPECT_FALSE(internal::SumNetDev("", lookup).ok);
}

TEST(HostStatus, Meminfo) {
  const char* text =
      "MemTotal:       16318412 kB\nMemFree:         1000 kB\nMemAvailable:   8159206 kB\nHugePages_Total: 0\n";
  EXPECT_EQ(internal::MeminfoBytes(text, "MemTotal"), 16318412ull * 1024);
  EXPECT_EQ(internal::MeminfoBytes(text, "MemAvailable"), 8159206ull * 1024);
  EXPECT_EQ(internal::MeminfoBytes(text, "HugePages_Total"), 0u);
  // A key has to match whole: Mem begins three of the names in the text and is still not found.
  EXPECT_EQ(internal::MeminfoBytes(text, "Mem"), std::nullopt);
  EXPECT_EQ(internal::MeminfoBytes("MemTotal: x kB\n", "MemTotal"), std::nullopt);
}

using testing::FakeHostProbe;

TEST(HostStatus, CollectRates) {
  FakeHostProbe host;
  host.memory = {6, 8};
  host.disk = {3, 4};
  host.samples = {{1000, 5000, true}, {1120, 4000, true}};  // inbound went down
  RuntimeHostStatus s = CollectRuntimeHostStatus(host);
  EXPECT_EQ(host.slept, milliseconds(120));
  EXPECT_EQ(s.memory_used, 6u);
  EXPECT_EQ(s.memory_total, 8u);
  EXPECT_EQ(s.disk_used, 3u);
  EXPECT_EQ(s.disk_total, 4u);
  EXPECT_EQ(host.disk_dir, "/opt/bot");
  EXPECT_EQ(s.net_out_total, 1120u);
  EXPECT_EQ(s.net_in_total, 4000u);
  // 120 bytes more in 0.12 s is 1000 bytes per second. The inbound counter fell from 5000 to 4000,
  // and a fall gives rate 0, not a negative or wrapped number.
  EXPECT_DOUBLE_EQ(s.net_out_rate, 1000);
  EXPECT_EQ(s.net_in_rate, 0);
}

TEST(HostStatus, CollectWithoutInterfacesDoesNotSleep) {
  FakeHostProbe host;
  host.memory = {6, 8};
  RuntimeHostStatus s = CollectRuntimeHostStatus(host);
  EXPECT_EQ(host.slept, milliseconds(0));
  EXPECT_EQ(s.net_out_total, 0u);
  EXPECT_EQ(s.net_in_total, 0u);
  EXPECT_EQ(s.net_out_rate, 0);
  EXPECT_EQ(s.net_in_rate, 0);
  EXPECT_EQ(s.memory_total, 8u);

  // The second sample failing leaves totals and rates at 0.
  FakeHostProbe half;
  half.samples = {{10, 10, true}};
  s = CollectRuntimeHostStatus(half);
  EXPECT_EQ(half.slept, milliseconds(120));
  EXPECT_EQ(s.net_out_total, 0u);
  EXPECT_EQ(s.net_out_rate, 0);
}

TEST(HostStatus, HeapFiguresReadAtMostOnceASecond) {
  std::atomic<int> reads{0};
  internal::HeapReading heap([&] {
    // The figures carry the number of the reading, so each check below can tell which reading it
    // was served.
    int n = ++reads;
    return internal::HeapFigures{static_cast<uint64_t>(n), static_cast<uint64_t>(10 * n)};
  });
  base::SteadyTime t0{std::chrono::hours(1)};
  EXPECT_EQ(heap.At(t0).live, 1u);
  EXPECT_EQ(heap.At(t0 + milliseconds(999)).obtained, 10u);
  // A caller whose clock was read before the last reading takes it as it is.
  EXPECT_EQ(heap.At(t0 - milliseconds(5)).live, 1u);
  EXPECT_EQ(reads, 1);
  // An age of exactly one second is already stale, while 999 ms was not.
  EXPECT_EQ(heap.At(t0 + std::chrono::seconds(1)).live, 2u);
  EXPECT_EQ(reads, 2);

  // Many requests at once when the reading is stale: one reads, the others
  // get its figures.
  std::vector<std::thread> callers;
  std::atomic<int> third{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // The reading before this was taken at t0 + 1 s, so it is two seconds old here. All callers
      // pass the same time: once one of them has read, the age is zero for the rest.
      if (heap.At(t0 + std::chrono::seconds(3)).live == 3u) ++third;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(third, 8);
}

TEST(HostStatus, RealProbe) {
  const HostProbe& probe = *RealHostProbe();
  SpaceFigures mem = probe.PhysicalMemory();
  EXPECT_GT(mem.total, 0u);
  EXPECT_LE(mem.used, mem.total);
  SpaceFigures disk = probe.Disk(probe.ExecutableDir());
  EXPECT_GT(disk.total, 0u);
  EXPECT_LE(disk.used, disk.total);
  EXPECT_EQ(probe.Disk("/no/such/dir").total, 0u);
  ProcessFigures p = probe.Process();
  EXPECT_GE(p.logical_cpus, 1);
  EXPECT_GE(p.live_tasks, 1);
  EXPECT_GE(p.cpu_total, p.cpu_idle);
  EXPECT_NE(probe.ExecutableDir(), "");

  RuntimeHostStatus s = CollectRuntimeHostStatus();
  EXPECT_EQ(s.memory_total, mem.total);
}

}  // namespace
}  // namespace sdk
