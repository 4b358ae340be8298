// Download and verification of a 256 MiB package over https from loopback:
// throughput and the growth of the peak resident set (the package is streamed
// to disk and hashed in the same pass, never held in memory).
//
// Usage: bench_update_download [path/to/test_server.py] [MiB]
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing_support.h"
#include "bench_support.h"
#include "updater/updater.h"

#ifndef ZV_TEST_SERVER_PY
// Expands to a variable rather than a literal, so testing_server.h, included below, gets the
// script path that main chooses at run time. It must be defined before that include.
#define ZV_TEST_SERVER_PY test_server_py
static std::string test_server_py;
#endif
#include "httpclient/testing_server.h"

namespace fs = std::filesystem;

namespace {

using bench::procStatusKiB;

// Writes the high four bits of a byte first, so 0xa7 becomes "a7" and n bytes give 2n characters.
std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  test_server_py = argc > 1 ? argv[1]
                            : (fs::path(__FILE__).parent_path() / ".." / "src" / "httpclient" / "testdata" /
                               "test_server.py")
                                  .lexically_normal()
                                  .string();
  const long mib = argc > 2 ? std::atol(argv[2]) : 256;
  const int64_t size = static_cast<int64_t>(mib) << 20;
  const std::string name = "zever-udizavaver-linux-amd64";

  base::testing::TempDir tmp("zv-bench-upd");
  const fs::path www = tmp.path() / "www";
  fs::create_directories(www / "updates");
  // The package: pseudo-random 1 MiB blocks, hashed while written.
  std::string block(1 << 20, '\0');
  // This shift-and-xor generator would stay at zero for ever from a zero start, so x must begin
  // non-zero. The fixed start gives the same package on every run, and x carries over from block
  // to block, so the blocks differ.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  {
    std::ofstream out(www / "updates" / name, std::ios::binary);
    for (long i = 0; i < mib; ++i) {
      for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&block[j], &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      EVP_DigestUpdate(sha, block.data(), block.size());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(sha, digest, &n);
  EVP_MD_CTX_free(sha);
  // One line in the form sha256sum prints: 64 hex digits, two spaces and the file name. The name
  // must match the release asset's below.
  std::ofstream(www / "updates" / "SHA256SUMS") << hex(digest, n) << "  " << name << "\n";

  auto ca = httpclient::testing::TestCA::Make(tmp.path());
  // SSL_CERT_FILE, set next, points OpenSSL's default trust at the test CA; it has to be in place
  // before the first TLS connection.
  httpclient::testing::TestServer server({www, &ca, {}});
  ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);

  updater::Environment env;
  env.request_timeout = std::chrono::minutes(10);
  config::Updates settings;
  // No manifest is written under www; the release is built by hand and passed straight to
  // downloadAndVerify.
  settings.ManifestURL = server.base() + "/updates/update-manifest.json";
  auto mgr = updater::Manager::New(tmp.path() / "cfg" / "config.json", "1.01", settings, nullptr, nullptr, env);
  updater::Release rel;
  rel.tag_name = "v9.99";
  rel.assets = {{name, server.base() + "/updates/" + name, size},
                {"SHA256SUMS", server.base() + "/updates/SHA256SUMS", 0}};

  // A first small round loads and initialises TLS, so the figure below is the
  // download's own growth.
  {
    // The same release, except that its package URL leads to a one-byte file, which matches
    // neither the announced size nor the digest.
    updater::Release warm = rel;
    std::ofstream(www / "updates" / "small") << "x";
    warm.assets[0].browser_download_url = server.base() + "/updates/small";
    (void)mgr->downloadAndVerify(base::Background(), warm);  // fails verification; that is fine
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from here
  // Read after the warm-up and the reset, so the later peak minus this value is the growth of the
  // real download alone.
  const long rss_before = procStatusKiB("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  auto path = mgr->downloadAndVerify(base::Background(), rel);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long hwm_after = procStatusKiB("VmHWM:");
  if (!path) {
    std::fprintf(stderr, "download failed: %s\n", path.error().message().c_str());
    return 1;
  }
  // Decimal megabytes, unlike the MiB of the other figures: 256 MiB is 268.4 MB, so 2 s prints
  // 134.2 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("package            %ld MiB over https from 127.0.0.1 (Python http.server + ssl)\n", mib);
  std::printf("download+verify    %.2f s, %.1f MB/s\n", secs, mb / secs);
  // /proc reports KiB: 20,480 before and a peak of 30,720 make a growth of 10.0 MiB, inside the
  // bar.
  const double growth = (hwm_after - rss_before) / 1024.0;
  std::printf("RSS before         %.1f MiB\n", rss_before / 1024.0);
  std::printf("peak RSS during    %.1f MiB\n", hwm_after / 1024.0);
  std::printf("peak RSS growth    %.1f MiB (bar: < 16 MiB)\n", growth);
  // Exit code 2 means the bar was missed, as opposed to 1 for a failed download.
  return growth < 16.0 ? 0 : 2;
}
