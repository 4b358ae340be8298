/*
 * Checks the band search, the variant sizes, the crops and the scaling against numbers worked out
 * by hand. The band search is tested directly on lists of counts; the other tests draw small RGBA
 * pictures in memory and go through the public functions, which plan on a gray plane and then copy
 * colour pixels. One checkerboard helper serves both the crop test and the transparency test, with
 * only the alpha of its cells changed. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation {
namespace {

TEST(QRProjectionBand, Table) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    int min_length;
    // An empty want means found is false with start and end 0, so failed searches must also leave
    // the bounds at zero.
    QRBand want;
  };
  // With minimum lengths of 8 and 1 the tolerance is its floor of 6, so six zeros are bridged and
  // seven are not. After the split both runs score 20 * 1.
  const std::vector<int> gap6 = {20, 0, 0, 0, 0, 0, 0, 20};
  const std::vector<int> gap7 = {20, 0, 0, 0, 0, 0, 0, 0, 20};
  const Case cases[] = {
      {"empty", {}, 1, {}},
      {"peak below 18", {17, 17, 17, 17}, 1, {}},
      {"one run", {0, 0, 20, 20, 20, 0}, 3, {2, 5, true}},
      {"run shorter than the minimum", {0, 0, 20, 20, 20, 0}, 4, {}},
      {"gap of six is bridged", gap6, 8, {0, 8, true}},
      {"gap of seven splits, earlier run wins a tie", gap7, 1, {0, 1, true}},
      {"tolerance grows with the minimum length", {20, 0, 0, 0, 0, 0, 0, 0, 20}, 64, {}},
      {"threshold is a quarter of the peak", {20, 20, 20, 100, 0, 0, 0, 0, 0, 0, 0, 30}, 1, {3, 4, true}},
      {"threshold at least 14", {13, 13, 18, 13}, 1, {2, 3, true}},
      {"trailing low counts are not part of the band", {0, 20, 20, 5, 5}, 2, {1, 3, true}},
      {"higher score later wins", {20, 20, 0, 0, 0, 0, 0, 0, 0, 30, 30}, 2, {9, 11, true}},
      {"longer run wins by sum times length", {40, 0, 0, 0, 0, 0, 0, 0, 20, 20, 20}, 1, {8, 11, true}},
  };
  for (const Case& c : cases) {
    const QRBand got = qrProjectionBand(c.counts, c.min_length);
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.start, c.want.start) << c.name;
    EXPECT_EQ(got.end, c.want.end) << c.name;
  }
  // The gap tolerance is an eighth of the minimum length, at most 24.
  std::vector<int> wide(300, 20);
  // The gap is 24 long. A minimum of 192 tolerates 192 / 8 = 24, but 184 tolerates only 23, and
  // neither remaining part reaches 184.
  for (int i = 100; i < 124; ++i) wide[i] = 0;
  const QRBand bridged = qrProjectionBand(wide, 192);
  EXPECT_TRUE(bridged.found);
  EXPECT_EQ(bridged.start, 0);
  EXPECT_EQ(bridged.end, 300);
  EXPECT_FALSE(qrProjectionBand(wide, 184).found);  // split into 100 and 176
}

std::vector<std::pair<int, int>> sizes(const std::vector<QRImage>& v) {
  std::vector<std::pair<int, int>> out;
  for (const QRImage& i : v) out.emplace_back(i.width, i.height);
  return out;
}

TEST(QRImageVariants, SizesOfPlainPictures) {
  // Flat pictures have no dense region, so only the scaled copies follow.
  struct Case {
    int w, h;
    std::vector<std::pair<int, int>> want;
  };
  // The rows sit on both sides of each limit: 2000 against 2001 for the 1600 copy, 1199 against
  // 1200 and 279 against 280 for enlarging. For 600x3, three times 600 is capped at 1600, and the
  // height becomes 3 * 1600 / 600 = 8.
  const Case cases[] = {
      {3000, 2000, {{3000, 2000}, {1600, 1066}, {1000, 666}, {640, 426}}},
      {200, 150, {{200, 150}, {600, 450}}},
      {2000, 100, {{2000, 100}, {1000, 50}, {640, 32}}},
      {2001, 100, {{2001, 100}, {1600, 79}, {1000, 49}, {640, 31}}},
      {900, 200, {{900, 200}, {640, 142}, {1600, 355}}},
      {1199, 279, {{1199, 279}, {640, 148}, {1600, 372}}},
      {1200, 279, {{1200, 279}, {640, 148}}},
      {800, 280, {{800, 280}}},
      {1, 1, {{1, 1}, {3, 3}}},
      {600, 3, {{600, 3}, {1600, 8}}},
      {1600, 1, {{1600, 1}, {1000, 1}, {640, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizes(qrImageVariants(QRImage::Filled(c.w, c.h, 255, 255, 255))), c.want) << c.w << "x" << c.h;
  }
}

// A white picture with a 200x200 checkerboard of 4-pixel cells at (100, 50).
QRImage checkerPicture(uint8_t dark_alpha) {
  QRImage img = QRImage::Filled(600, 400, 255, 255, 255);
  for (int y = 50; y < 250; ++y) {
    for (int x = 100; x < 300; ++x) {
      // A row through the board crosses 50 light-dark changes: 49 between its 50 cells and one at
      // whichever end is dark. That is well above the peak of 18 the band search asks for.
      if (((x / 4) + (y / 4)) % 2 == 0) {
        uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * 600 + x) * 4;
        // Transparent cells keep a white colour: only alpha makes them dark.
        p[0] = p[1] = p[2] = dark_alpha == 0 ? 255 : 0;
        p[3] = dark_alpha;
      }
    }
  }
  return img;
}

TEST(QRDenseRegionVariants, CropsWithMargins) {
  const QRImage img = checkerPicture(255);
  const auto crops = qrDenseRegionVariants(img);
  // Region 200x200: margin max(16, 200/12) = 16; grown by 2: 204, margin 17.
  ASSERT_EQ(sizes(crops), (std::vector<std::pair<int, int>>{{232, 232}, {238, 238}}));
  auto pixel = [](const QRImage& i, int x, int y) {
    const uint8_t* p = i.rgba.data() + (static_cast<size_t>(y) * i.width + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(crops[0], 0, 0), (std::vector<int>{255, 255, 255, 255}));  // margin
  EXPECT_EQ(pixel(crops[0], 16, 16), pixel(img, 100, 50));
  // Pixel (100, 50) is a light cell, the same white as the margin. This one is in the dark cell
  // beside it, so a shifted copy would show.
  EXPECT_EQ(pixel(crops[0], 20, 16), pixel(img, 104, 50));
  EXPECT_EQ(pixel(crops[1], 17, 17), pixel(img, 98, 48));
  // The crops come right after the picture itself.
  const auto all = sizes(qrImageVariants(img));
  // At 600x400 no scaled copy applies: 600 is not above 800, and the shorter side is over 279.
  // That leaves the picture and its two crops.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], (std::pair<int, int>{232, 232}));

  // One pixel under the minimum width of 128 is enough to return nothing, however tall the picture
  // is.
  EXPECT_TRUE(qrDenseRegionVariants(QRImage::Filled(127, 500, 0, 0, 0)).empty());
  EXPECT_TRUE(qrDenseRegionVariants(QRImage::Filled(600, 400, 255, 255, 255)).empty());
}

TEST(QRDenseRegionVariants, RegionMustBeRoughlySquare) {
  // 300 wide, 100 high: 3 x 300 > 4 x 100.
  QRImage img = QRImage::Filled(600, 400, 255, 255, 255);
  // Both bands are long enough, with 100 rows and 300 columns against a minimum of 50 each, and
  // busy enough, with at least 74 and 25 changes. Only the shape test can reject the region.
  for (int y = 150; y < 250; ++y) {
    for (int x = 100; x < 400; ++x) {
      if (((x / 4) + (y / 4)) % 2 == 0) std::fill_n(img.rgba.data() + (static_cast<size_t>(y) * 600 + x) * 4, 3, 0);
    }
  }
  EXPECT_TRUE(qrDenseRegionVariants(img).empty());
}

TEST(QRImageAlpha, TransparentIsDarkInProfilesAndWhiteWhenScaled) {
  // Transparent "dark" cells on white: only a dark reading of transparency
  // makes a dense region.
  EXPECT_EQ(qrDenseRegionVariants(checkerPicture(0)).size(), 2u);
  // The colour under zero alpha is deliberately not white, so the white result must come from the
  // transparency rule and not from copied pixels.
  const QRImage clear = QRImage::Filled(200, 150, 10, 20, 30, 0);
  const QRImage up = qrScaleImage(clear, 600);
  ASSERT_EQ(up.width, 600);
  ASSERT_EQ(up.height, 450);
  for (size_t i = 0; i < up.rgba.size(); ++i) ASSERT_EQ(up.rgba[i], 255) << i;
  EXPECT_EQ(moderation::qrinternal::Luminance(255, 255, 255, 0), 0);
  EXPECT_EQ(moderation::qrinternal::Luminance(255, 255, 255, 255), 255);
  EXPECT_EQ(moderation::qrinternal::Luminance(200, 200, 200, 255), 200);
}

TEST(QRScaleImage, NearestNeighbourAndUnchangedCases) {
  QRImage img = QRImage::Filled(4, 2, 0, 0, 0);
  // Each pixel carries its own index times ten in red, so a value read back tells which source
  // pixel was picked.
  for (int i = 0; i < 8; ++i) img.rgba[i * 4] = static_cast<uint8_t>(i * 10);
  const QRImage half = qrScaleImage(img, 2);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 1);
  EXPECT_EQ(half.rgba[0], 0);
  EXPECT_EQ(half.rgba[4], 20);  // column 1 * 4 / 2 = 2
  const QRImage twice = qrScaleImage(img, 8);
  ASSERT_EQ(twice.width, 8);
  ASSERT_EQ(twice.height, 4);
  EXPECT_EQ(twice.rgba[(3 * 8 + 7) * 4], 70);  // row 3 -> 1, column 7 -> 3
  // 4 is already the longer side, and targets of zero or below ask for no scaling; all three
  // return the same pixels.
  for (int target : {0, -5, 4}) EXPECT_EQ(qrScaleImage(img, target).rgba, img.rgba) << target;
  // A side never shrinks to zero.
  const QRImage thin = qrScaleImage(QRImage::Filled(1000, 1, 0, 0, 0), 10);
  EXPECT_EQ(thin.width, 10);
  EXPECT_EQ(thin.height, 1);
}

}  // namespace
}  // namespace plugin::moderation
