/*
 * Checks the QR scan from whole picture files down to single recognisers, using fixture pictures,
 * generated pixels and PNG headers with claimed sizes. Expected failures are matched by message
 * text or prefix, so rewording an error in the scan code breaks tests here. Scan slots, the
 * diagnostic environment variable and the diagnostic file are shared by the whole process. Tests
 * that use them must give slots back and unset the variable, or later scans would block or write
 * copies.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing_support.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"
#include "plugin/moderation/testing_qr.h"

namespace plugin::moderation {
namespace {

using namespace std::chrono_literals;
using moderation::qrtesting::fixture;

// Covers the three outcomes, hit, no hit and error, so a failed corpus check shows which one
// occurred.
std::string describe(const base::Result<bool>& r) { return r ? (*r ? "found" : "not found") : r.error().message(); }

TEST(QRScan, Corpus) {
  ASSERT_FALSE(moderation::qrtesting::fixtureDir().empty());
  struct Case {
    const char* file;
    bool found;
  };
  const Case cases[] = {
      {"code.png", true},           {"code.jpg", true},          {"code.gif", true},
      {"code_alpha.png", true},     {"code_rotated.png", true},  {"code_noisy.jpg", true},
      {"code_inverted.png", true},  {"finder_only.png", true},   {"nocode_photo.jpg", false},
      {"nocode_text.png", false},   {"nocode_checker.png", false},
  };
  for (const Case& c : cases) {
    const std::string bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    const auto r = detectQRCodeBytes(base::Background(), bytes);
    if (c.found) {
      EXPECT_TRUE(r && *r) << c.file << ": " << describe(r);
    } else {
      // No hit. A binarisation that finds no dark peak may be reported
      // (the text screen shot: its sampled rows are all light).
      EXPECT_FALSE(r && *r) << c.file;
    }
  }
}

// Proves that the corpus hit for finder_only.png rests on FindFinderPatterns: both ZXing modes and
// ZBar find nothing in it, while our search succeeds on either binarisation. The inverted picture
// must give no hit, so the search depends on dark patterns on a light ground.
TEST(QRScan, FinderPatternsAloneAreFoundByOurSearchOnly) {
  auto src = moderation::qrinternal::DecodeSource(fixture("finder_only.png"));
  ASSERT_TRUE(src) << src.error().message();
  const moderation::qrinternal::Gray& g = src->gray;
  for (auto b : {moderation::qrinternal::ZXingBinarizer::LocalAverage,
                 moderation::qrinternal::ZXingBinarizer::GlobalHistogram}) {
    EXPECT_FALSE(*moderation::qrinternal::ZXingDecode(g, b));
  }
  EXPECT_FALSE(*moderation::qrinternal::ZBarDecode(g));
  EXPECT_TRUE(moderation::qrinternal::FindFinderPatterns(*moderation::qrinternal::BinarizeHybrid(g)));
  EXPECT_TRUE(moderation::qrinternal::FindFinderPatterns(*moderation::qrinternal::BinarizeGlobalHistogram(g)));
  EXPECT_FALSE(moderation::qrinternal::FindFinderPatterns(
      *moderation::qrinternal::BinarizeHybrid(moderation::qrinternal::Inverted(g))));

  // Two finder patterns, or three in a row, are no code.
  for (const char* name : {"two", "row"}) {
    moderation::qrinternal::Gray two = g;
    // Pixel geometry of the fixture: m is the module size and q the margin. A finder pattern is 7
    // modules wide, so it covers 28 pixels, columns 16 to 43, and the lower-left one lies in rows
    // n-44 to n-17. The width also serves as the height, so the picture must be square.
    const int m = 4, q = 16, n = g.width;
    // Blank the lower-left pattern...
    for (int y = n - q - 7 * m; y < n - q; ++y) {
      for (int x = q; x < q + 7 * m; ++x) two.px[static_cast<size_t>(y) * n + x] = 255;
    }
    if (std::string(name) == "row") {
      // ...and put it to the right of the other two instead, in line.
      moderation::qrinternal::Gray wide;
      wide.width = n * 2;
      wide.height = n;
      wide.px.assign(static_cast<size_t>(wide.width) * n, 255);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x)
          wide.px[static_cast<size_t>(y) * wide.width + x] = two.px[static_cast<size_t>(y) * n + x];
        // Copies the whole left strip one picture width to the right. Its lower pattern is already
        // blanked, so only the upper-left one arrives, at column n+16 and level with the other
        // two.
        for (int x = q; x < q + 7 * m; ++x) {
          wide.px[static_cast<size_t>(y) * wide.width + n + x] = two.px[static_cast<size_t>(y) * n + x];
        }
      }
      two = wide;
    }
    EXPECT_FALSE(moderation::qrinternal::FindFinderPatterns(*moderation::qrinternal::BinarizeHybrid(two))) << name;
  }

  // A flat picture has no two histogram peaks: that failure is reported.
  const auto flat = detectQRCodeImage(base::Background(), QRImage::Filled(150, 150, 255, 255, 255));
  // With no hit and at least one failed attempt, ScanSource returns all the failure messages
  // joined by newlines, hence the search for a part of the text rather than equality.
  ASSERT_FALSE(flat);
  EXPECT_NE(flat.error().message().find("灰度直方图"), std::string::npos);
}

TEST(QRScan, GrainIsNoCode) {
  // Photo grain holds many specks of finder proportions; they must not add
  // up to a code.
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rnd(seed);
    std::normal_distribution<double> noise(128.0, 60.0);
    QRImage img = QRImage::Filled(640, 400, 0, 0, 0);
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      // Clamping comes before the cast because converting a double outside the range of uint8_t is
      // undefined, and a deviation of 60 around 128 does go past both ends.
      const auto v = static_cast<uint8_t>(std::clamp(noise(rnd), 0.0, 255.0));
      img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = v;
    }
    const auto r = detectQRCodeImage(base::Background(), img);
    // Either no hit or an error is accepted; only a positive verdict fails.
    EXPECT_FALSE(r && *r) << seed;
  }
}

TEST(QRScan, SizeLimits) {
  // Exactly 8 MiB is examined (trailing bytes after the picture are
  // ignored); one byte more is refused.
  std::string at_limit = fixture("code.png");
  at_limit.resize(static_cast<size_t>(kQRMaxImageBytes), '\0');
  const auto found = detectQRCodeBytes(base::Background(), at_limit);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  at_limit.push_back('\0');
  EXPECT_EQ(detectQRCodeBytes(base::Background(), at_limit).error().message(), "图片超过 8MB 限制");

  // 5000 x 4000 passes the size check (then fails decoding the cut data);
  // one row more, and huge claims, are refused before any decoding.
  const auto ok_size = detectQRCodeBytes(base::Background(), moderation::qrtesting::pngClaiming(5000, 4000));
  ASSERT_FALSE(ok_size);
  // This prefix belongs to the decoding step; header errors begin with 解析图片尺寸 instead, so it shows
  // that the size check was passed.
  EXPECT_TRUE(ok_size.error().message().starts_with("解析图片: ")) << ok_size.error().message();
  // The cases cover one row too many, the same with the sides swapped, a product of 2^48 that
  // would not fit in 32 bits, and one very long side (20,100,000 pixels).
  for (auto [w, h] : {std::pair{5000u, 4001u}, std::pair{4001u, 5000u}, std::pair{1u << 24, 1u << 24},
                      std::pair{100000u, 201u}}) {
    EXPECT_EQ(detectQRCodeBytes(base::Background(), moderation::qrtesting::pngClaiming(w, h)).error().message(),
              "图片像素尺寸超出限制")
        << w << "x" << h;
  }
  // 16 bits per channel: RGBA is held to 10 megapixels, gray to 20.
  auto claim = [](uint32_t w, uint32_t h, char colour) {
    return detectQRCodeBytes(base::Background(), moderation::qrtesting::pngClaiming(w, h, 16, colour))
        .error()
        .message();
  };
  // The limit is 20,000,000 x 4 = 80,000,000 bytes. RGBA takes 8 bytes a pixel at this depth, so
  // 5000 x 2001 needs 80,040,000 and is refused, while 5000 x 2000 meets the limit exactly. Gray
  // takes 2 bytes, so 5000 x 4000 needs just 40,000,000.
  EXPECT_EQ(claim(5000, 2001, 6), "图片像素尺寸超出限制");
  EXPECT_TRUE(claim(5000, 2000, 6).starts_with("解析图片: "));
  EXPECT_TRUE(claim(5000, 4000, 0).starts_with("解析图片: "));
}

TEST(QRScan, MalformedInput) {
  const std::string png = fixture("code.png");
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  // The prefix tells which step refused the input. Twenty bytes of PNG carry the signature but not
  // a full header, while half the file has a good header and fails in decoding. The cut GIF may
  // fail in either step, so its prefix stops before the point where the two messages differ.
  const Case cases[] = {
      {"", "解析图片尺寸: "},
      {"hello", "解析图片尺寸: "},
      {"BM\x36\x00\x00\x00", "解析图片尺寸: "},  // a format we do not take
      {png.substr(0, 20), "解析图片尺寸: "},
      {png.substr(0, png.size() / 2), "解析图片: "},
      {fixture("code.gif").substr(0, 40), "解析图片"},
  };
  for (const Case& c : cases) {
    const auto r = detectQRCodeBytes(base::Background(), c.bytes);
    ASSERT_FALSE(r) << c.bytes.size();
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

// The header check does not look at the context, so taking a slot is the first step to notice the
// cancellation. Only the bytes entry adds the 识别二维码 prefix, but the error kind must survive in
// both.
TEST(QRScan, EndedContextStopsTheScan) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const auto r = detectQRCodeBytes(ctx, fixture("code.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "识别二维码: context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled));
  const auto img = detectQRCodeImage(ctx, QRImage::Filled(100, 100, 255, 255, 255));
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(base::ErrorKind::Canceled));
}

// Holding both slots forces the next scan to wait, and its deadline must end that wait.
TEST(QRScan, AtMostTwoScansAtOnce) {
  auto s1 = moderation::qrinternal::ScanSlot::Acquire(*base::Background());
  auto s2 = moderation::qrinternal::ScanSlot::Acquire(*base::Background());
  ASSERT_TRUE(s1 && s2);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  const auto started = std::chrono::steady_clock::now();
  const auto r = detectQRCodeBytes(ctx, fixture("code.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "识别二维码: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::DeadlineExceeded));
  // A wide margin over the 50 ms deadline: it guards against a wait that does not end, not against
  // slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A freed slot lets a waiting scan go on.
  std::thread release([s = std::move(*s1)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(s);
  });
  // This context has no deadline, so the call would block for good if the release did not wake the
  // waiting scan.
  EXPECT_TRUE(*detectQRCodeBytes(base::Background(), fixture("code.png")));
  release.join();
}

TEST(QRDiagnostic, Switch) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only the exact value 1 switches the copy on, after surrounding white space is trimmed; 11 and
  // true do not.
  for (const Case& c : {Case{"1", true}, Case{" 1 ", true}, Case{"\t1\n", true}, Case{"true", false},
                        Case{"0", false}, Case{"11", false}, Case{"", false}}) {
    ::setenv("ZEVER_UDIZAVAVER_QR_DIAGNOSTIC", c.value, 1);
    EXPECT_EQ(qrDiagnosticEnabled(), c.on) << '"' << c.value << '"';
  }
  ::unsetenv("ZEVER_UDIZAVAVER_QR_DIAGNOSTIC");
  EXPECT_FALSE(qrDiagnosticEnabled());
}

// The target path is a symlink to another file. Writing must replace the link itself, leave the
// linked file's content alone and give the new file mode 0600.
TEST(QRDiagnostic, FileIsReplacedNeverFollowed) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "diag.img";
  const auto victim = dir.path() / "victim";
  base::testing::writeFile(victim, "keep");
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(moderation::qrinternal::WriteDiagnosticFile(path.string(), "picture bytes"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(base::testing::readFile(path), "picture bytes");
  EXPECT_EQ(base::testing::modeOf(path), 0600u);
  EXPECT_EQ(base::testing::readFile(victim), "keep");
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // The writer creates no directories, so a missing parent is an error.
  EXPECT_FALSE(moderation::qrinternal::WriteDiagnosticFile((dir.path() / "missing" / "x").string(), "b"));
}

TEST(QRDiagnostic, DownloadedBytesAreCopiedWhenOn) {
  // The process id keeps a file left behind by another run from passing as this one's. The text is
  // no picture, which also shows that the copy is written before the header check refuses the
  // bytes.
  const std::string marker = "diagnostic " + std::to_string(::getpid());
  ::setenv("ZEVER_UDIZAVAVER_QR_DIAGNOSTIC", " 1 ", 1);
  (void)detectQRCodeBytes(base::Background(), marker);
  ::unsetenv("ZEVER_UDIZAVAVER_QR_DIAGNOSTIC");
  EXPECT_EQ(base::testing::readFile(kQRDiagnosticPath), marker);
  (void)detectQRCodeBytes(base::Background(), "not copied");
  // The old marker must still be there, since the second call ran with the switch unset.
  EXPECT_EQ(base::testing::readFile(kQRDiagnosticPath), marker);
}

}  // namespace
}  // namespace plugin::moderation
