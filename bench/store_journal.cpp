// What a change costs with the journal, against the size of the data file:
//  1. one sign-in alone on a small (~0.5 MB) and a large (~11 MB) file:
//     median ms each and the ratio large/small;
//  2. 1,000 sign-ins of different members at once (one thread each) on the
//     large file against the same 1,000 one after another: the ratio; and
//     the same 1,000 from 8 threads, as the event workers run them;
//  3. the hourly-chime pattern (500 groups each writing one settings key,
//     from 16 threads) and tracked mutes (p50/p99, one after another);
//  4. crash safety: a child process changes the store from 4 threads with
//     checkpoints every few milliseconds and is SIGKILLed at a random moment,
//     N rounds; after each restart every acknowledged change must be there.
// Usage: bench_store_journal [directory] [crash rounds, default 200] [crash]
// (a third argument "crash" runs the crash rounds only)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "datastore/store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::hexID;
using bench::msSince;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Old check-in rows, as a year of a busy bot leaves them (~480 bytes each).
json checkinRow(int i) {
  const std::string qq = std::to_string(300000000 + i);
  return {{"id", hexID(i)},
          {"module", "checkin-records"},
          {"values",
           {{"self_id", "10001"},
            {"group_id", std::to_string(700000000 + i % 100)},
            {"qq", qq},
            {"nickname", "群友" + std::to_string(i)},
            {"card", "签到达人 No." + std::to_string(i)},
            {"date", "2026-03-07"},
            {"award", 10},
            {"signed_at", "2026-03-07T08:05:09+08:00"}}},
          {"created_at", "2026-03-07T08:05:09.123456789+08:00"},
          {"updated_at", "2026-03-07T08:05:09.123456789+08:00"}};
}

fs::path makeFile(const fs::path& dir, int rows) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  json list = json::array();
  for (int i = 0; i < rows; ++i) list.push_back(checkinRow(i));
  const fs::path path = dir / "suite.json";
  std::ofstream(path, std::ios::binary) << json{{"version", 1}, {"items", {{"checkin-records", list}}}}.dump(2);
  return path;
}

std::shared_ptr<datastore::Store> open(const fs::path& path) {
  auto s = datastore::Store::Open(path);
  if (!s) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.error().message().c_str());
    std::exit(1);
  }
  return *s;
}

datastore::SignInRequest signIn(int member) {
  datastore::SignInRequest r;
  r.self_id = "10001";
  r.group_id = std::to_string(700000000 + member % 100);
  r.qq = std::to_string(900000000 + member);
  r.sign_key = "points-sign/10001/" + r.group_id + "/" + r.qq;
  r.date = "2026-12-15";
  r.award = 10;
  r.nickname = "新人" + std::to_string(member);
  r.signed_at = "2026-12-15T08:00:00+08:00";
  return r;
}

void check(const datastore::SignInResult& r) {
  if (!r.status || r.already_signed) {
    std::fprintf(stderr, "sign-in failed: %s\n", r.status ? "already signed" : r.status.error().message().c_str());
    std::exit(1);
  }
}

// Median ms of one sign-in alone, n sign-ins one after another.
double oneChange(const fs::path& path, int n) {
  auto store = open(path);
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    check(store->SignIn(signIn(i)));
    t.push_back(msSince(start));
  }
  return quantile(t, 0.5);
}

double sequential(const fs::path& path, int n) {
  auto store = open(path);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) check(store->SignIn(signIn(i)));
  return msSince(start);
}

double concurrent(const fs::path& path, int n) {
  auto store = open(path);
  // The threads wait asleep for the start, as handlers do for events (on
  // the flag itself: waking them must not queue them on a mutex first).
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::vector<Clock::time_point> answered(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.wait(false);
      check(store->SignIn(signIn(i)));
      answered[static_cast<size_t>(i)] = Clock::now();
    });
  }
  auto start = Clock::now();
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  // Until the last answer: the threads' own exits are not the store's work.
  return std::chrono::duration<double, std::milli>(*std::max_element(answered.begin(), answered.end()) - start).count();
}

// n sign-ins taken in turn by a few threads, as the framework client's event
// workers hand them to the handlers.
double pooled(const fs::path& path, int n, int workers) {
  auto store = open(path);
  std::atomic<bool> go{false};
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      go.wait(false);
      for (int i; (i = next++) < n;) check(store->SignIn(signIn(i)));
    });
  }
  auto start = Clock::now();
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  return msSince(start);
}

// ---- crash rounds ----

// The child: 4 writers, each counting up its own key and reporting every
// acknowledged value on the pipe as (writer, value).
[[noreturn]] void crashChild(const fs::path& path, int fd) {
  datastore::StoreOptions o;
  o.checkpoint_quiet = std::chrono::milliseconds(2);
  o.checkpoint_age = std::chrono::milliseconds(10);
  o.checkpoint_bytes = 64 * 1024;
  auto opened = datastore::Store::Open(path, o);
  if (!opened) _exit(2);
  auto store = *opened;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const std::string key = "crash/" + std::to_string(w);
      json doc = store->Settings(key);
      int64_t n = doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : 0;
      for (;;) {
        ++n;
        if (!store->UpdateRuntimeSettings(key,
                                          json{{"n", n}, {"pad", std::string(static_cast<size_t>(n % 4096), 'p')}})) {
          _exit(3);
        }
        if (!store->AppendOperationLog("测试", key, json{{"n", n}})) _exit(3);
        int64_t msg[2] = {w, n};
        if (write(fd, msg, sizeof msg) != sizeof msg) _exit(4);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(0);
}

int crashRounds(const fs::path& dir, int rounds) {
  const fs::path path = makeFile(dir, 200);
  std::mt19937 rng(12345);
  int64_t acked[4] = {0, 0, 0, 0};
  int replayed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      close(fds[0]);
      crashChild(path, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(50000, 400000)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) {
      std::fprintf(stderr, "round %d: child ended by itself (%d)\n", round, WEXITSTATUS(status));
      return 1;
    }
    int64_t msg[2];
    while (read(fds[0], msg, sizeof msg) == sizeof msg) acked[msg[0]] = std::max(acked[msg[0]], msg[1]);
    close(fds[0]);
    const bool journal_left = fs::exists(path.string() + ".journal") && fs::file_size(path.string() + ".journal") > 0;
    auto opened = datastore::Store::Open(path);
    if (!opened) {
      std::fprintf(stderr, "round %d: reopen failed: %s\n", round, opened.error().message().c_str());
      return 1;
    }
    if (journal_left) ++replayed_rounds;
    for (int w = 0; w < 4; ++w) {
      json doc = (*opened)->Settings("crash/" + std::to_string(w));
      const int64_t n = doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : 0;
      // Acknowledged means present; the change in flight may be there too.
      if (n < acked[w] || n > acked[w] + 1) {
        std::fprintf(stderr, "round %d writer %d: found %lld, acknowledged %lld\n", round, w,
                     static_cast<long long>(n), static_cast<long long>(acked[w]));
        return 1;
      }
      acked[w] = n;
    }
    if (fs::exists(path.string() + ".journal.corrupt")) {
      std::fprintf(stderr, "round %d: journal was set aside\n", round);
      return 1;
    }
  }
  std::printf("crash safety: %d SIGKILL rounds, every acknowledged change present after each restart "
              "(%d restarts replayed a journal); final counters %lld %lld %lld %lld\n",
              rounds, replayed_rounds, static_cast<long long>(acked[0]), static_cast<long long>(acked[1]),
              static_cast<long long>(acked[2]), static_cast<long long>(acked[3]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("store-journal-" + std::to_string(getpid()));
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::create_directories(dir);
  if (argc > 3 && std::string(argv[3]) == "crash") return crashRounds(dir / "crash", rounds);

  const fs::path small = makeFile(dir / "small", 1000);
  const fs::path large = makeFile(dir / "large", 24000);
  std::printf("files: small %.2f MB, large %.2f MB (%s)\n", static_cast<double>(fs::file_size(small)) / 1e6,
              static_cast<double>(fs::file_size(large)) / 1e6, dir.c_str());

  const double one_small = oneChange(small, 200);
  const double one_large = oneChange(large, 200);
  std::printf("one sign-in alone: small %.2f ms, large %.2f ms (median of 200): ratio %.2f (bar: at most 2)\n",
              one_small, one_large, one_large / one_small);

  makeFile(dir / "large", 24000);
  const double seq = sequential(large, 1000);
  makeFile(dir / "large", 24000);
  const double conc = concurrent(large, 1000);
  makeFile(dir / "large", 24000);
  const double handlers = pooled(large, 1000, 8);
  std::printf(
      "1,000 sign-ins on the large file: one after another %.0f ms, all at once %.0f ms: ratio %.3f "
      "(bar: at most 0.25)\n",
      seq, conc, conc / seq);
  std::printf("the same 1,000 from 8 threads, as the event workers deliver them: %.0f ms: ratio %.3f\n", handlers,
              handlers / seq);

  {
    makeFile(dir / "large", 24000);
    auto store = open(large);
    auto start = Clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int g; (g = next++) < 500;) {
          if (!store->UpdateRuntimeSettings("hourly-chime/10001/" + std::to_string(800000000 + g),
                                            json{{"last_hour", "2026-12-15T09"}})) {
            std::exit(1);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    std::printf("hourly-chime pattern, 500 groups from 16 threads on the large file: %.0f ms\n", msSince(start));
    std::vector<double> mutes;
    for (int i = 0; i < 300; ++i) {
      auto s = Clock::now();
      if (!store->SetRuntimeMute("10001", "700000001", std::to_string(500000 + i), "10002", "command", 600,
                                 datastore::kZeroTime)) {
        std::exit(1);
      }
      mutes.push_back(msSince(s));
    }
    std::printf("tracked mute on the large file: p50 %.2f ms, p99 %.2f ms (300 one after another)\n",
                quantile(mutes, 0.5), quantile(mutes, 0.99));
  }

  if (rounds > 0) {
    if (int rc = crashRounds(dir / "crash", rounds); rc != 0) return rc;
  }
  fs::remove_all(dir);
  return 0;
}
