/*
 * Gathers processor, memory, disk and network figures of a Linux host from /proc and system calls.
 * HostProbe takes the individual readings, with text parsing split into helpers that work on a
 * passed string. CollectRuntimeHostStatus combines them and reads the network counters twice, with
 * a pause between, to turn running totals into rates. A reading that fails gives a fallback or
 * default figures instead of an error, so one missing source does not spoil the rest.
 */
#include "sdk/host_status.h"

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/time.h"

namespace sdk {
namespace {

bool parseUint(std::string_view s, uint64_t* out) {
  auto v = base::ReadDigits(s);
  if (v) *out = *v;
  return v.has_value();
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because a process pinned to 2 of 16 processors can use just 2.
  // The call can fail when the kernel's mask is larger than cpu_set_t, and the online count then
  // stands in, with 1 as the last resort.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int64_t threadCount() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 1;
  for (std::string_view line : base::Split(*status, "\n")) {
    if (!base::StartsWith(line, "Threads:")) continue;
    uint64_t n = 0;
    // The label "Threads:" is 8 characters long, so the rest of the line is white space and the
    // count.
    if (parseUint(base::TrimSpace(line.substr(8)), &n) && n > 0) return static_cast<int64_t>(n);
  }
  return 1;
}

std::map<std::string, unsigned, std::less<>> interfaceFlags() {
  std::map<std::string, unsigned, std::less<>> flags;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return flags;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists an interface once per address, so the same name can come up several times
    // and its flags are merged.
    if (a->ifa_name != nullptr) flags[a->ifa_name] |= a->ifa_flags;
  }
  freeifaddrs(list);
  return flags;
}

}  // namespace

namespace internal {

InterfaceTotals SumNetDev(std::string_view text, const InterfaceFlags& flags) {
  InterfaceTotals totals;
  for (std::string_view line : base::Split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    auto fields = base::Fields(line.substr(colon + 1));
    // receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes ...
    uint64_t in = 0, out = 0;
    // Fields 0 and 8 are the received and sent byte counts, hence the minimum of 9. Cutting at the
    // colon first matters because the first number may follow it without a space.
    if (fields.size() < 9 || !parseUint(fields[0], &in) || !parseUint(fields[8], &out)) continue;
    auto f = flags(name);
    if (!f) continue;
    if ((*f & IFF_LOOPBACK) != 0) continue;
    if ((*f & IFF_UP) == 0 || (*f & IFF_RUNNING) == 0) continue;
    totals.inbound += in;
    totals.outbound += out;
    // Tells counters that are really zero from no usable interface at all;
    // CollectRuntimeHostStatus relies on it before computing rates.
    totals.ok = true;
  }
  if (!totals.ok) return InterfaceTotals{};
  return totals;
}

std::optional<uint64_t> MeminfoBytes(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : base::Split(meminfo, "\n")) {
    size_t colon = line.find(':');
    // The whole name before the colon must match, so asking for "MemTotal" cannot hit a longer key
    // that starts the same way.
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    auto fields = base::Fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (fields.empty() || !parseUint(fields[0], &v)) return std::nullopt;
    if (fields.size() > 1 && fields[1] == "kB") {
      // Checked before multiplying, since an unsigned product would wrap to a small, plausible
      // number. A normal line with 16 kB gives 16384.
      if (v > UINT64_MAX / 1024) return std::nullopt;
      v *= 1024;
    }
    return v;
  }
  return std::nullopt;
}

HeapFigures HeapReading::At(base::SteadyTime now) {
  // The lock is held during read_ as well, so callers arriving together wait for one reading and
  // share it.
  base::MutexLock lk(mu_);
  // A clock read before another caller's fresher reading counts as fresh.
  if (!taken_ || now - *taken_ >= kHeapReadingLife) {
    last_ = read_();
    taken_ = now;
  }
  return last_;
}

}  // namespace internal

ProcessFigures HostProbe::Process() const {
  ProcessFigures f;
  f.logical_cpus = usableProcessors();
  double wall = std::chrono::duration<double>(SteadyNow().time_since_epoch()).count();
  rusage ru{};
  double used = 0;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    used = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  // Processor time available is clock time times processors: a clock at 100 s with 4 processors
  // gives 400, and 30 s of use leaves 370 idle. The clock value is the steady clock's own reading,
  // not the age of the process. If getrusage fails, used stays 0.
  f.cpu_total = wall * f.logical_cpus;
  f.cpu_idle = f.cpu_total - used;
  f.live_tasks = threadCount();
  // Static, so all probes in the process share one cached reading. Large blocks that malloc maps
  // directly are counted in hblkhd and not in arena or uordblks, so they are added to both
  // figures.
  static internal::HeapReading heap([] {
    struct mallinfo2 mi = mallinfo2();
    return internal::HeapFigures{mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
  });
  internal::HeapFigures h = heap.At(SteadyNow());
  f.memory_live = h.live;
  f.memory_obtained = h.obtained;
  return f;
}

SpaceFigures HostProbe::PhysicalMemory() const {
  if (auto meminfo = base::ReadFile("/proc/meminfo")) {
    auto total = internal::MeminfoBytes(*meminfo, "MemTotal");
    auto available = internal::MeminfoBytes(*meminfo, "MemAvailable");
    if (total && available && *total > 0) {
      // The two values are estimates taken by the kernel, so the subtraction is guarded against
      // wrapping below zero.
      return SpaceFigures{*total > *available ? *total - *available : 0, *total};
    }
  }
  struct sysinfo si {};
  if (sysinfo(&si) != 0 || si.totalram == 0) return {};
  uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
  uint64_t total = si.totalram * unit;
  // This fallback has no figure for reclaimable page cache, so it tends to report more memory in
  // use than the MemAvailable path.
  uint64_t free = (si.freeram + si.bufferram) * unit;
  return SpaceFigures{total > free ? total - free : 0, total};
}

SpaceFigures HostProbe::Disk(const std::string& dir) const {
  struct statvfs st {};
  if (dir.empty() || statvfs(dir.c_str(), &st) != 0) return {};
  // Block counts are in fragment units, so f_frsize is the right multiplier when it is set.
  // f_bfree includes blocks reserved for the superuser, which therefore count as free.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  uint64_t total = static_cast<uint64_t>(st.f_blocks) * unit;
  uint64_t free = static_cast<uint64_t>(st.f_bfree) * unit;
  return SpaceFigures{total > free ? total - free : 0, total};
}

InterfaceTotals HostProbe::Interfaces() const {
  auto text = base::ReadFile("/proc/net/dev");
  if (!text) return {};
  auto flags = interfaceFlags();
  return internal::SumNetDev(*text, [&](std::string_view name) -> std::optional<unsigned> {
    auto it = flags.find(name);
    // An interface may appear or vanish between the two sources; one without known flags is left
    // out of the sums.
    if (it == flags.end()) return std::nullopt;
    return it->second;
  });
}

std::string HostProbe::ExecutableDir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path().string();
}

base::SteadyTime HostProbe::SteadyNow() const { return base::DefaultClock()->Monotonic(); }

void HostProbe::Sleep(std::chrono::nanoseconds d) const { base::Sleep(d); }

const std::shared_ptr<const HostProbe>& RealHostProbe() {
  static const std::shared_ptr<const HostProbe> probe = std::make_shared<HostProbe>();
  return probe;
}

RuntimeHostStatus CollectRuntimeHostStatus(const HostProbe& probe) {
  RuntimeHostStatus s;
  SpaceFigures mem = probe.PhysicalMemory();
  s.memory_used = mem.used;
  s.memory_total = mem.total;
  SpaceFigures disk = probe.Disk(probe.ExecutableDir());
  s.disk_used = disk.used;
  s.disk_total = disk.total;

  InterfaceTotals first = probe.Interfaces();
  base::SteadyTime start = probe.SteadyNow();
  // Without a first reading there is no rate to compute, so the wait is skipped. The second
  // reading is still taken, as it supplies the totals.
  if (first.ok) probe.Sleep(kHostSampleGap);
  InterfaceTotals second = probe.Interfaces();
  if (second.ok) {
    s.net_out_total = second.outbound;
    s.net_in_total = second.inbound;
  }
  // Measured and not assumed equal to the gap, because a sleep can run long. A rise from 1000 to
  // 3000 bytes over 0.5 s gives 4000 bytes per second.
  double elapsed = std::chrono::duration<double>(probe.SteadyNow() - start).count();
  if (first.ok && second.ok && elapsed > 0) {
    // A counter that went down (an interface gone) gives no rate.
    if (second.outbound >= first.outbound) {
      s.net_out_rate = static_cast<double>(second.outbound - first.outbound) / elapsed;
    }
    if (second.inbound >= first.inbound) {
      s.net_in_rate = static_cast<double>(second.inbound - first.inbound) / elapsed;
    }
  }
  return s;
}

}  // namespace sdk
