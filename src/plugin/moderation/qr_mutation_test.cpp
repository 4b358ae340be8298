// Property test of the decode entry over mutated pictures (the libFuzzer
// target qr_fuzz.cpp explores further by hand): whatever the bytes, the scan
// ends with an answer or one of the documented errors, and never crashes.
// Runs in the AddressSanitizer build too.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/testing_support.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/testing_qr.h"

namespace plugin::moderation {
namespace {

bool documentedError(const std::string& m) {
  for (const char* prefix : {"解析图片尺寸: ", "图片像素尺寸超出限制", "解析图片: ", "识别二维码: ", "图片超过 8MB 限制"}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

std::string mutate(std::string s, std::mt19937& rnd) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rnd); };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(6)) {
      case 0:  // flip bits
        for (int i = 0; i < 1 + static_cast<int>(pick(8)) && !s.empty(); ++i)
          s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1: {  // boundary values
        static const char kValues[] = {'\0', '\x7f', '\x80', '\xff', '\x01'};
        for (int i = 0; i < 1 + static_cast<int>(pick(4)) && !s.empty(); ++i) s[pick(s.size())] = kValues[pick(5)];
        break;
      }
      case 2:  // cut
        s.resize(pick(s.size() + 1));
        break;
      case 3: {  // insert noise
        std::string noise(1 + pick(64), '\0');
        for (char& c : noise) c = static_cast<char>(pick(256));
        s.insert(pick(s.size() + 1), noise);
        break;
      }
      case 4: {  // repeat a slice
        if (s.empty()) break;
        const size_t at = pick(s.size());
        const std::string slice = s.substr(at, 1 + pick(256));
        s.insert(pick(s.size() + 1), slice);
        break;
      }
      case 5:  // claim other sizes: PNG IHDR (bytes 16-23), GIF screen (6-9)
        for (size_t at : {size_t{6}, size_t{8}, size_t{16}, size_t{20}}) {
          if (at + 1 < s.size() && pick(2) == 0) {
            s[at] = static_cast<char>(pick(256));
            s[at + 1] = static_cast<char>(pick(256));
          }
        }
        break;
    }
  }
  return s;
}

TEST(QRMutation, DecodeEntryNeverCrashes) {
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(moderation::qrtesting::fixtureDir("tests/fuzz/qr"))) {
    seeds.push_back(base::testing::readFile(e.path()));
  }
  for (const char* f : {"code.png", "code.gif", "code_alpha.png", "code.jpg"})
    seeds.push_back(moderation::qrtesting::fixture(f));
  ASSERT_GE(seeds.size(), 8u);
  std::mt19937 rnd(20261214);
  int answered = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string& seed = seeds[static_cast<size_t>(i) % seeds.size()];
    const std::string input = mutate(seed, rnd);
    const auto r = detectQRCodeBytes(base::Background(), input);
    if (r) {
      ++answered;
    } else {
      EXPECT_TRUE(documentedError(r.error().message())) << "input " << i << ": " << r.error().message();
    }
  }
  // Some mutants still decode: the test reaches the decoders, not only the
  // header checks.
  EXPECT_GT(answered, 20);
}

TEST(QRMutation, RandomBytesBehindValidSignatures) {
  std::mt19937 rnd(7);
  for (const std::string& sig : {std::string("\x89PNG\r\n\x1a\n", 8), std::string("\xFF\xD8\xFF", 3),
                                std::string("GIF89a"), std::string("GIF87a")}) {
    for (int i = 0; i < 100; ++i) {
      std::string s = sig;
      const size_t n = std::uniform_int_distribution<size_t>(0, 600)(rnd);
      for (size_t k = 0; k < n; ++k) s.push_back(static_cast<char>(rnd()));
      const auto r = detectQRCodeBytes(base::Background(), s);
      if (!r) {
        EXPECT_TRUE(documentedError(r.error().message())) << r.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace plugin::moderation
