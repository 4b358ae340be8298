// Figures of the host machine and of the program's own process, for the
// dashboard (traffic_metrics.h) and the runtime status command.
//
// HostProbe is the platform layer: the real one reads Linux (/proc, statvfs,
// getifaddrs, getrusage, mallinfo2); tests derive a fake. Every failed
// reading gives zeros, never an error. A HostProbe keeps no state of its own
// (the allocator's figures are shared by the process, see HeapReading), so
// one instance may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace sdk {

struct ProcessFigures {
  // Cumulative processor counters, in seconds: the capacity available to the
  // program (usable processors times the time it has run) and the part of
  // it the program left idle. Only differences between readings matter.
  double cpu_total = 0;
  double cpu_idle = 0;
  int logical_cpus = 0;
  int64_t live_tasks = 0;       // threads of the process
  uint64_t memory_live = 0;     // bytes of live heap data
  uint64_t memory_obtained = 0;  // bytes the allocator obtained from the system
};

struct SpaceFigures {
  uint64_t used = 0;
  uint64_t total = 0;
};

struct InterfaceTotals {
  uint64_t outbound = 0;
  uint64_t inbound = 0;
  bool ok = false;  // at least one operational non-loopback interface counted
};

class HostProbe {
 public:
  virtual ~HostProbe() = default;
  virtual ProcessFigures Process() const;
  // Physical memory of the machine: used = total - available.
  virtual SpaceFigures PhysicalMemory() const;
  // The volume holding dir: used = total - free (free of the whole volume,
  // not the caller's quota).
  virtual SpaceFigures Disk(const std::string& dir) const;
  // Byte counters summed over operational interfaces, loopback left out.
  virtual InterfaceTotals Interfaces() const;
  // Directory of the executable; "." when unknown.
  virtual std::string ExecutableDir() const;
  virtual base::SteadyTime SteadyNow() const;
  virtual void Sleep(std::chrono::nanoseconds d) const;
};

// The Linux probe, shared by the whole process.
const std::shared_ptr<const HostProbe>& RealHostProbe();

// The eight host figures of the runtime status command.
struct RuntimeHostStatus {
  uint64_t memory_used = 0;
  uint64_t memory_total = 0;
  uint64_t disk_used = 0;
  uint64_t disk_total = 0;
  uint64_t net_out_total = 0;
  uint64_t net_in_total = 0;
  double net_out_rate = 0;  // bytes per second
  double net_in_rate = 0;
};

// How long CollectRuntimeHostStatus waits between its two interface samples.
inline constexpr std::chrono::milliseconds kHostSampleGap{120};

// Keeps no state; blocks the caller for about 120 ms when the first interface
// sample succeeds (not at all when there is no interface to count).
RuntimeHostStatus CollectRuntimeHostStatus(const HostProbe& probe = *RealHostProbe());

namespace internal {
// Interface flags from the system: nullopt for an interface it does not know.
using InterfaceFlags = std::function<std::optional<unsigned>(std::string_view name)>;
// Sums the byte columns of /proc/net/dev text over interfaces whose flags say
// up and running and not loopback.
InterfaceTotals SumNetDev(std::string_view proc_net_dev, const InterfaceFlags& flags);
// Values in bytes of /proc/meminfo; nullopt when the key is missing.
std::optional<uint64_t> MeminfoBytes(std::string_view meminfo, std::string_view key);

struct HeapFigures {
  uint64_t live = 0;      // ProcessFigures::memory_live
  uint64_t obtained = 0;  // ProcessFigures::memory_obtained
};

// The allocator's figures, read at most once per kHeapReadingLife: reading
// them walks every free block under the allocator's locks, which stalls
// every allocation of the process meanwhile, and the health probe and the
// dashboard ask for them on every request. Safe from any thread; a caller
// that finds the reading stale reads anew while the others wait for it.
inline constexpr std::chrono::seconds kHeapReadingLife{1};
class HeapReading {
 public:
  explicit HeapReading(std::function<HeapFigures()> read) : read_(std::move(read)) {}
  HeapFigures At(base::SteadyTime now);

 private:
  const std::function<HeapFigures()> read_;
  base::Mutex mu_;
  std::optional<base::SteadyTime> taken_ GUARDED_BY(mu_);
  HeapFigures last_ GUARDED_BY(mu_);
};
}  // namespace internal

}  // namespace sdk
