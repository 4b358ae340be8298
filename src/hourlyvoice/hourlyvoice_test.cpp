/*
 * Checks the embedded clips against the asset files on disk and against the audio format they must
 * have. Three sample hours are compared byte for byte and hours out of range must fail with the
 * exact message. The format test then walks all 24 clips frame by frame, using a small header
 * parser that yields each frame's length and so the place of the next.
 */
#include "hourlyvoice/hourlyvoice.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hourlyvoice {
namespace {

// A file that cannot be opened gives an empty string, which never equals a clip, since Read fails
// rather than return an empty one.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HourlyVoice, ReadGivesTheFileOfThatHour) {
  for (int hour : {0, 7, 23}) {
    auto clip = Read(hour);
    ASSERT_TRUE(clip) << hour;
    EXPECT_EQ(*clip, fileBytes(fmt::format("{}/assets/{:02d}.mp3", ZV_HOURLY_VOICE_DIR, hour))) << hour;
  }
  // Distinct hours are distinct clips.
  EXPECT_NE(*Read(0), *Read(23));
}

TEST(HourlyVoice, ReadRefusesOtherHours) {
  // The last value is the smallest int, written as a difference because 2147483648 does not fit an
  // int.
  for (int hour : {24, -1, 100, -2147483647 - 1}) {
    auto clip = Read(hour);
    ASSERT_FALSE(clip) << hour;
    EXPECT_EQ(clip.error().message(), fmt::format("invalid announcement hour {}", hour));
  }
}

// MPEG-2 Layer III frame header: 11 sync bits, version 10, layer 01.
struct Frame {
  int bitrate_kbps = 0;
  int sample_rate = 0;
  bool mono = false;
  // Bytes in the whole frame, its 4-byte header included.
  size_t length = 0;
};

// Needs four readable bytes at h. With bitrate index 6, rate index 1 and no padding, the length is
// 72 * 48 * 1000 / 24000 = 144 bytes.
bool parseFrame(const unsigned char* h, Frame* f) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  if (((h[1] >> 3) & 3) != 2) return false;  // MPEG-2
  if (((h[1] >> 1) & 3) != 1) return false;  // Layer III
  static const int kBitrates[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kRates[4] = {22050, 24000, 16000, 0};
  f->bitrate_kbps = kBitrates[h[2] >> 4];
  f->sample_rate = kRates[(h[2] >> 2) & 3];
  // Table entries of 0 mark indices without a usable value; refusing them here also keeps the
  // division below from dividing by zero.
  if (f->bitrate_kbps == 0 || f->sample_rate == 0) return false;
  const int padding = (h[2] >> 1) & 1;
  f->mono = ((h[3] >> 6) & 3) == 3;
  f->length = static_cast<size_t>(72 * f->bitrate_kbps * 1000 / f->sample_rate + padding);
  return true;
}

TEST(HourlyVoice, EveryClipIsPlainMpeg2LayerThreeMono) {
  for (int hour = 0; hour < 24; ++hour) {
    SCOPED_TRACE(hour);
    auto clip = Read(hour);
    ASSERT_TRUE(clip);
    const std::string_view data = *clip;
    EXPECT_GE(data.size(), 12u * 1024);
    EXPECT_LE(data.size(), 15u * 1024);
    EXPECT_FALSE(data.starts_with("ID3"));
    ASSERT_GE(data.size(), 128u);
    EXPECT_NE(data.substr(data.size() - 128, 3), "TAG");
    // No Xing/Info frame: the first frame is audio like the rest.
    EXPECT_EQ(data.substr(0, 144).find("Xing"), std::string_view::npos);
    EXPECT_EQ(data.substr(0, 144).find("Info"), std::string_view::npos);

    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t pos = 0;
    int frames = 0;
    // Each frame must start exactly where the one before ended, and none may pass the end, so
    // leaving the loop proves there are no stray bytes between or after frames.
    while (pos < data.size()) {
      ASSERT_LE(pos + 4, data.size()) << "truncated header at " << pos;
      Frame f;
      ASSERT_TRUE(parseFrame(p + pos, &f)) << "no frame header at " << pos;
      EXPECT_EQ(f.bitrate_kbps, 48);
      EXPECT_EQ(f.sample_rate, 24000);
      EXPECT_TRUE(f.mono);
      ASSERT_LE(pos + f.length, data.size()) << "truncated frame at " << pos;
      pos += f.length;
      ++frames;
    }
    // A frame lasts 576 / 24000 = 0.024 s, so 84 to 104 frames span 2.016 to 2.496 s, within the
    // bounds below.
    EXPECT_GE(frames, 84);
    EXPECT_LE(frames, 104);
    // 576 samples per frame at 24 kHz: two to two and a half seconds.
    const double seconds = frames * 576.0 / 24000.0;
    EXPECT_GE(seconds, 2.0);
    EXPECT_LE(seconds, 2.5);
  }
}

}  // namespace
}  // namespace hourlyvoice
