// Manager::HandleEvent's own path: the bot filter, de-duplication against a
// table of recent events, the online-bot set and the chain of links (each of
// which does not take the event yet), without any framework connection.
//
//   bench_manager_handle_event [events] [table size] [threads]
//
// The table holds `table size` distinct recent events throughout: an
// injected clock moves 180 s / table size per event, so entries expire as
// fast as new ones arrive. Reports CPU ns per event (the thread's own CPU
// time) for new group messages, repeats and a foreign bot's events, and the
// wall-clock rate of several threads at once.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "config/config.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "sdk/event.h"

namespace {

using Steady = std::chrono::steady_clock;

// CPU time of the calling thread: the host is shared, so wall time would
// count the time other processes ran.
double threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

sdk::Event message(uint64_t i, int thread) {
  sdk::Event ev;
  ev.PostType = "group_message";
  ev.SelfID = "3000000001";
  ev.GroupID = std::to_string(600000000 + (i % 997));
  ev.MessageID = std::to_string(i) + "-" + std::to_string(thread);
  ev.Sender.UserID = std::to_string(100000000 + (i % 5003));
  ev.Sender.Nickname = "member";
  ev.AltMessage = "hello";
  return ev;
}

std::shared_ptr<plugin::Manager> newManager(const std::shared_ptr<base::FakeClock>& clock,
                                            std::vector<std::string> bot_uins = {}) {
  plugin::ManagerOptions opts;
  opts.clock = clock;
  opts.timers = std::make_shared<base::TimerQueue>(clock);
  config::Config cfg;
  cfg.BotUINs = std::move(bot_uins);
  return *plugin::Manager::NewManager(std::shared_ptr<plugin::Framework>(), base::DiscardLogger(), cfg, opts);
}

// The events are made in the timed loop from a few templates (a copy and a
// new message id, as the client makes them); the same loop without
// HandleEvent is timed too and subtracted. The clock moves every 64 events,
// so that moving it costs next to nothing.
template <class Make>
double timeEvents(plugin::Manager* m, uint64_t n, Make make, base::FakeClock* clock, base::Nanos step) {
  uint64_t sink = 0;
  const double t0 = threadCPUNanos();
  for (uint64_t i = 0; i < n; ++i) {
    if (clock != nullptr && i % 64 == 63) clock->Advance(step * 64);
    sdk::Event ev = make(i);
    if (m != nullptr) {
      m->HandleEvent(std::move(ev));
    } else {
      sink += ev.MessageID.size();
    }
  }
  const double ns = (threadCPUNanos() - t0) / static_cast<double>(n);
  if (sink == 1) std::printf(" ");
  return ns;
}

// Making the events alone (and moving the clock).
template <class Make>
double baseline(uint64_t n, Make make, base::FakeClock* clock, base::Nanos step) {
  return timeEvents(nullptr, n, make, clock, step);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t table = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const auto step = std::chrono::duration_cast<base::Nanos>(plugin::kDedupWindow) / static_cast<int64_t>(table);
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  auto m = newManager(clock);

  std::vector<sdk::Event> templates;
  for (int i = 0; i < 1024; ++i) templates.push_back(message(i, 0));
  auto make = [&](uint64_t i) {
    sdk::Event ev = templates[i % templates.size()];
    ev.MessageID = std::to_string(i);
    return ev;
  };

  // Fill the table, then run new events at the rate that keeps it full.
  timeEvents(m.get(), table, make, clock.get(), step);
  auto fresh = [&](uint64_t i) { return make(table + i); };
  const double new_base = baseline(n, fresh, clock.get(), step);
  const double new_ns = timeEvents(m.get(), n, fresh, clock.get(), step) - new_base;
  const size_t entries = m->dedupEntries();

  // Repeats of events still in the table.
  auto repeat = [&](uint64_t i) { return make(table + n - 1 - (i % (table / 2))); };
  const double repeat_ns = timeEvents(m.get(), n, repeat, nullptr, {}) - baseline(n, repeat, nullptr, {});

  // A foreign bot: dropped by the first filter.
  auto strict = newManager(clock, {"10001"});
  const double foreign_ns = timeEvents(strict.get(), n, make, nullptr, {}) - baseline(n, make, nullptr, {});

  // Several shard workers at once on one manager (the clock stands still;
  // the table grows by every thread's events).
  auto shared = newManager(clock);
  const uint64_t per = n / static_cast<uint64_t>(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  auto t0 = Steady::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      for (uint64_t i = 0; i < per; ++i) {
        sdk::Event ev = templates[i % templates.size()];
        ev.MessageID = std::to_string(i) + "-" + std::to_string(t);
        shared->HandleEvent(std::move(ev));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const double total = static_cast<double>(per) * threads;

  std::printf("table: %zu distinct recent events (target %llu), %llu events per case\n", entries,
              static_cast<unsigned long long>(table), static_cast<unsigned long long>(n));
  std::printf("making an event (not counted below): %.0f ns\n", new_base);
  std::printf("new group message:   %.0f ns/event\n", new_ns);
  std::printf("repeated event:      %.0f ns/event\n", repeat_ns);
  std::printf("foreign bot:         %.0f ns/event\n", foreign_ns);
  std::printf("%d threads, new events (making them included): %.0f events/s in all, %.0f ns/event per thread\n",
              threads, total / wall, wall * 1e9 * threads / total);
  std::printf("panics: %llu\n", static_cast<unsigned long long>(m->backgroundPanics() + shared->backgroundPanics() +
                                                                strict->backgroundPanics()));
  m->Close();
  strict->Close();
  shared->Close();
  return 0;
}
