// QR scan of message pictures on one core: a 1920x1080 PNG screen shot with
// and without a code, served from loopback, and a 20-megapixel picture.
// Reports each stage (download, decode, planning the variants, every
// decoder attempt), the whole scan, and the peak extra memory of one scan
// (measured in a fresh child process from its resident-set high-water mark).
//
//   bench_qr_scan [picture-dir]
// Without a directory the pictures are made with
// scripts/make-qr-fixtures.sh --bench (run from the source tree).
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "httpclient/httpclient.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::msSince;
using bench::procStatusKiB;
namespace qi = plugin::moderation::qrinternal;

double threadCPUms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Median CPU time of this thread over n runs, in milliseconds: the cost on
// one core, which a busy machine does not inflate the way it does wall time
// (the last wall time is kept in g_wall_ms).
double g_wall_ms = 0;
double timed(int n, const std::function<void()>& fn) {
  std::vector<double> v, w;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    const double c = threadCPUms();
    fn();
    v.push_back(threadCPUms() - c);
    w.push_back(msSince(t));
  }
  std::sort(v.begin(), v.end());
  std::sort(w.begin(), w.end());
  g_wall_ms = w[w.size() / 2];
  return v[v.size() / 2];
}

// Peak resident memory added by fn, in MB, measured in a child process.
double peakExtraMB(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the high-water mark
    const long before = procStatusKiB("VmRSS:");
    fn();
    const double mb = (procStatusKiB("VmHWM:") - before) / 1024.0;
    (void)!::write(fds[1], &mb, sizeof mb);
    ::_exit(0);
  }
  ::close(fds[1]);
  double mb = -1;
  (void)!::read(fds[0], &mb, sizeof mb);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return mb;
}

struct Server {
  pid_t pid = -1;
  std::string base;
  explicit Server(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // "Serving HTTP on 127.0.0.1 port 12345 (...)"
    const auto at = line.find(" port ");
    if (at != std::string::npos) base = "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + at + 6));
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string download(const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.max_body_bytes = plugin::moderation::kQRMaxImageBytes;
  auto r = httpclient::Do(base::Background(), req);
  return r ? r->body : std::string();
}

void stages(const std::string& name, const std::string& url, int runs) {
  std::printf("\n== %s\n", name.c_str());
  // One scan first, as a running program has done before: the allocator
  // then serves the large buffers without fresh page faults.
  (void)plugin::moderation::detectQRCodeURL(base::Background(), url);
  std::string body;
  const double fetch = timed(runs, [&] { body = download(url); });
  std::printf("  download            %8.2f ms (%zu bytes)\n", fetch, body.size());
  qi::Source src;
  const double decode = timed(runs, [&] { src = *qi::DecodeSource(body); });
  std::printf("  header + decode     %8.2f ms\n", decode);
  std::printf("  picture %dx%d\n", src.gray.width, src.gray.height);
  std::vector<qi::VariantPlan> plans;
  const double plan = timed(runs, [&] { plans = qi::VariantPlans(src.gray); });
  std::printf("  plan variants       %8.2f ms (%zu variants; dense-region profiles)\n", plan, plans.size());
  for (const auto& plan : plans) {
    qi::Gray g;
    const double make =
        timed(runs, [&] { g = plan.kind == qi::VariantPlan::Self ? src.gray : qi::MakeVariant(src, plan); });
    qi::Gray inv;
    const double invert = timed(runs, [&] { inv = qi::Inverted(g); });
    const char* kind = plan.kind == qi::VariantPlan::Self   ? "itself"
                       : plan.kind == qi::VariantPlan::Crop ? "crop"
                                                            : "scaled";
    std::printf("  variant %-6s %4dx%-4d make %.2f, invert %.2f ms\n", kind, g.width, g.height, make, invert);
    double total = make + invert;
    for (const qi::Gray* lum : {&g, &inv}) {
      const char* side = lum == &g ? "source  " : "inverted";
      for (auto b : {qi::ZXingBinarizer::LocalAverage, qi::ZXingBinarizer::GlobalHistogram}) {
        const bool la = b == qi::ZXingBinarizer::LocalAverage;
        bool hit = false;
        const double zx = timed(runs, [&] { hit = *qi::ZXingDecode(*lum, b); });
        bool finder = false;
        const double fs = timed(runs, [&] {
          auto bits = la ? qi::BinarizeHybrid(*lum) : qi::BinarizeGlobalHistogram(*lum);
          finder = bits && qi::FindFinderPatterns(*bits);
        });
        std::printf("    %s %-15s decode %7.2f ms%s  binarise+finder %7.2f ms%s\n", side,
                    la ? "local-average" : "global-hist", zx, hit ? " HIT" : "", fs, finder ? " HIT" : "");
        total += zx + fs;
      }
    }
    bool direct = false;
    const double zb = timed(runs, [&] { direct = *qi::ZBarDecode(g); });
    std::printf("    direct decoder              %7.2f ms%s\n", zb, direct ? " HIT" : "");
    std::printf("    variant total               %7.2f ms\n", total + zb);
  }
  bool found = false;
  const double whole = timed(runs, [&] { found = *plugin::moderation::detectQRCodeURL(base::Background(), url); });
  std::printf("  WHOLE SCAN (download to verdict): %.1f ms CPU (%.1f ms wall), %s\n", whole, g_wall_ms,
              found ? "code found" : "no code");
  std::printf("  peak extra memory of one scan: %.1f MB\n",
              peakExtraMB([&] { (void)plugin::moderation::detectQRCodeURL(base::Background(), url); }));
}

}  // namespace

int main(int argc, char** argv) {
  // One core: the one we start on (the scan itself is single-threaded).
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(0, ::sched_getcpu()), &one);
  ::sched_setaffinity(0, sizeof one, &one);

  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty()) {
    char tmpl[] = "/tmp/zv-qr-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
    if (std::system(("bash scripts/make-qr-fixtures.sh --bench " + dir + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "cannot make the pictures (run from the source tree)\n");
      return 1;
    }
  }
  Server server(dir);
  if (server.base.empty()) {
    std::fprintf(stderr, "cannot start the picture server\n");
    return 1;
  }
  std::printf("QR scan on one core (median CPU time of this thread over the runs)\n");
  stages("1920x1080 screen shot with a code", server.base + "/screen_code.png", 5);
  stages("1920x1080 screen shot without a code", server.base + "/screen_nocode.png", 5);
  stages("5000x4000 picture (20 megapixels)", server.base + "/big_20mp.png", 1);
  return 0;
}
