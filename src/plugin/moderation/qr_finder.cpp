// Our own binarisations and finder-pattern search. The bitmap decoder's
// library exposes neither its black matrix nor its finder search, and a
// picture that shows a code's three corner squares counts as a code even
// when the code itself cannot be read.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation::qrinternal {

namespace {

constexpr int kBuckets = 32;  // luminance >> 3

// Picks a threshold between the dark and the light peak of the histogram and returns it as a
// luminance. With peaks at buckets 4 and 28 and nothing between them, the valley is bucket 20 and
// the result 160.
base::Result<int> globalBlackPoint(const std::array<int, kBuckets>& buckets) {
  int max_count = 0, first_peak = 0;
  for (int x = 0; x < kBuckets; ++x) {
    if (buckets[x] > max_count) {
      first_peak = x;
      max_count = buckets[x];
    }
  }
  // The second peak: far from the first and high.
  int second_peak = 0;
  int64_t second_score = 0;
  for (int x = 0; x < kBuckets; ++x) {
    const int64_t d = x - first_peak;
    // Squaring the distance lets a small far peak beat a large neighbour of the first: 10 samples
    // 20 buckets away score 4000, 500 samples 2 buckets away only 2000.
    const int64_t score = int64_t{buckets[x]} * d * d;
    if (score > second_score) {
      second_peak = x;
      second_score = score;
    }
  }
  // From here on first_peak is the darker one, which the valley loop relies on.
  if (first_peak > second_peak) std::swap(first_peak, second_peak);
  // Samples all in bucket 0 leave both peaks at 0 and fail here; samples all in bucket 31 leave
  // second_peak at 0 and pass with a gap of 31.
  if (second_peak - first_peak <= kBuckets / 16) {
    return base::Fail("灰度直方图找不到明暗两个峰");
  }
  int best_valley = second_peak - 1;
  int64_t best_score = -1;
  for (int x = second_peak - 1; x > first_peak; --x) {
    const int64_t from_first = x - first_peak;
    // The score is high for a sparse bucket far from the dark peak. That distance is squared, so
    // the threshold leans to the light side, and on a tie the lighter bucket stays because the
    // loop runs downwards.
    const int64_t score = from_first * from_first * (second_peak - x) * (max_count - buckets[x]);
    if (score > best_score) {
      best_valley = x;
      best_score = score;
    }
  }
  return best_valley << 3;
}

}  // namespace

base::Result<BitMatrix> BinarizeGlobalHistogram(const Gray& g) {
  if (g.width <= 0 || g.height <= 0) return base::Fail("灰度直方图找不到明暗两个峰");
  std::array<int, kBuckets> buckets{};
  // Four sample rows, the middle three fifths of each.
  for (int y = 1; y < 5; ++y) {
    // A height of 100 samples rows 20, 40, 60 and 80, and a width of 100 columns 20 to 79. A width
    // of 1 samples no column, so the empty histogram ends in the error.
    const int row = static_cast<int>(int64_t{g.height} * y / 5);
    const uint8_t* p = g.px.data() + static_cast<size_t>(std::min(row, g.height - 1)) * g.width;
    for (int x = g.width / 5; x < 4 * g.width / 5; ++x) buckets[p[x] >> 3]++;
  }
  auto black_point = globalBlackPoint(buckets);
  if (!black_point) return base::Fail(black_point.error());
  BitMatrix m{g.width, g.height, std::vector<uint8_t>(g.px.size())};
  for (size_t i = 0; i < g.px.size(); ++i) m.bits[i] = g.px[i] < *black_point;
  return m;
}

// Gives each 8 by 8 block its own threshold, so that uneven lighting does not hide part of a code.
// The first pass stores a black point per block, the second averages 25 of them around each block.
// A side below 40 pixels cannot hold five full blocks, so such pictures use the global histogram.
base::Result<BitMatrix> BinarizeHybrid(const Gray& g) {
  constexpr int kBlock = 8, kMinDim = 40, kMinRange = 24;
  if (g.width < kMinDim || g.height < kMinDim) return BinarizeGlobalHistogram(g);
  const int w = g.width, h = g.height;
  const int sub_w = (w + kBlock - 1) / kBlock, sub_h = (h + kBlock - 1) / kBlock;
  const int max_x = w - kBlock, max_y = h - kBlock;
  std::vector<int> black(static_cast<size_t>(sub_w) * sub_h);
  auto bp = [&](int x, int y) -> int& { return black[static_cast<size_t>(y) * sub_w + x]; };
  for (int by = 0; by < sub_h; ++by) {
    // The last block moves inwards to stay whole: at a height of 45 the sixth block starts at 37
    // instead of 40 and overlaps the fifth.
    const int yoff = std::min(by * kBlock, max_y);
    for (int bx = 0; bx < sub_w; ++bx) {
      const int xoff = std::min(bx * kBlock, max_x);
      int sum = 0, mn = 255, mx = 0;
      for (int yy = 0; yy < kBlock; ++yy) {
        const uint8_t* p = g.px.data() + static_cast<size_t>(yoff + yy) * w + xoff;
        for (int xx = 0; xx < kBlock; ++xx) {
          sum += p[xx];
          mn = std::min<int>(mn, p[xx]);
          mx = std::max<int>(mx, p[xx]);
        }
      }
      int average = sum >> 6;
      if (mx - mn <= kMinRange) {
        // A flat block: light unless its neighbours say it sits in a dark area.
        average = mn / 2;
        if (by > 0 && bx > 0) {
          // Needs the blocks above and to the left, so this pass must run row by row from left to
          // right. A flat block with mn 100 gets 50, below all its pixels; if its neighbours
          // average 128, it gets 128 instead, above its darkest pixel.
          const int neighbours = (bp(bx, by - 1) + 2 * bp(bx - 1, by) + bp(bx - 1, by - 1)) / 4;
          if (mn < neighbours) average = neighbours;
        }
      }
      bp(bx, by) = average;
    }
  }
  BitMatrix m{w, h, std::vector<uint8_t>(g.px.size())};
  // Keeps the five-block window inside the grid: with six blocks the centre is held to 2 or 3, so
  // edge blocks share the window of a block further in.
  auto clamp = [](int v, int hi) { return v < 2 ? 2 : std::min(v, hi); };
  for (int by = 0; by < sub_h; ++by) {
    const int yoff = std::min(by * kBlock, max_y);
    const int top = clamp(by, sub_h - 3);
    for (int bx = 0; bx < sub_w; ++bx) {
      const int xoff = std::min(bx * kBlock, max_x);
      const int left = clamp(bx, sub_w - 3);
      int sum = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          // Small pictures (under five blocks) clamp into range.
          const int yy = std::clamp(top + dy, 0, sub_h - 1), xx = std::clamp(left + dx, 0, sub_w - 1);
          sum += bp(xx, yy);
        }
      }
      const int threshold = sum / 25;
      for (int yy = 0; yy < kBlock; ++yy) {
        const size_t row = static_cast<size_t>(yoff + yy) * w + xoff;
        for (int xx = 0; xx < kBlock; ++xx) m.bits[row + xx] = g.px[row + xx] <= threshold;
      }
    }
  }
  return m;
}

namespace {

using Counts = std::array<int, 5>;

// Tests five runs for the finder proportions 1:1:3:1:1. For {2,2,6,2,2} the module is 2; with a
// divisor of 2 each outer run must lie strictly between 1 and 3, the middle one between 3 and 9. A
// larger divisor is stricter.
bool crossRatios(const Counts& c, float variance_divisor) {
  int total = 0;
  for (int v : c) {
    if (v == 0) return false;
    total += v;
  }
  if (total < 7) return false;
  const float module = total / 7.0f;
  const float max_var = module / variance_divisor;
  return std::abs(module - c[0]) < max_var && std::abs(module - c[1]) < max_var &&
         std::abs(3.0f * module - c[2]) < 3 * max_var && std::abs(module - c[3]) < max_var &&
         std::abs(module - c[4]) < max_var;
}
bool foundPatternCross(const Counts& c) { return crossRatios(c, 2.0f); }
bool foundPatternDiagonal(const Counts& c) { return crossRatios(c, 1.333f); }

// Here end is the position just past the last run. Runs {2,2,6,2,2} that end at 14 have their
// centre at 14 - 4 - 3 = 7.
float centerFromEnd(const Counts& c, int end) { return static_cast<float>(end - c[4] - c[3]) - c[2] / 2.0f; }

// A candidate seen count times; position and module size are the means over those sightings.
struct Center {
  float x, y, module;
  int count;
};

// Scans rows for the finder proportions, confirms each hit along its column, row and diagonal, and
// gathers the hits in centers_. Find may stop early once three centres look settled, but the
// answer comes from selectBest either way. An instance serves one search, since centers_ and
// has_skipped_ are not reset.
class Finder {
 public:
  explicit Finder(const BitMatrix& m) : m_(m) {}

  bool Find() {
    const int max_i = m_.height, max_j = m_.width;
    int skip = 3;  // try harder: every third row
    bool done = false;
    Counts c{};
    for (int i = skip - 1; i < max_i && !done; i += skip) {
      c = {};
      int state = 0;
      for (int j = 0; j < max_j; ++j) {
        if (m_.Get(j, i)) {
          // Even states count black runs and odd states white ones, so a colour change moves to
          // the next state.
          if (state & 1) ++state;
          ++c[state];
        } else if (!(state & 1)) {
          if (state == 4) {
            if (foundPatternCross(c) && handleCenter(c, i, j)) {
              skip = 2;
              if (has_skipped_) {
                done = multiplyConfirmed();
              } else {
                const int row_skip = rowSkip();
                if (row_skip > c[2]) {
                  // The loop adds skip again, so the net step is row_skip - c[2], which is at
                  // least 1. Setting j ends this row, and the cleared counts below keep the check
                  // after the row from firing.
                  i += row_skip - c[2] - skip;
                  j = max_j - 1;
                }
              }
              state = 0;
              c = {};
            } else {
              // The last three runs may start another pattern, so they move to the front, and the
              // current white pixel opens the fourth run.
              c = {c[2], c[3], c[4], 1, 0};
              state = 3;
            }
          } else {
            ++c[++state];
          }
        } else {
          ++c[state];
        }
      }
      // Catches a pattern whose last black run touches the right edge, where no white pixel
      // follows to trigger the check.
      if (foundPatternCross(c) && handleCenter(c, i, max_j)) {
        skip = std::max(1, c[0]);
        if (has_skipped_) done = multiplyConfirmed();
      }
    }
    return selectBest();
  }

 private:
  bool black(int x, int y) const { return m_.Get(x, y); }

  // Measures the five runs along a column, first upwards and then downwards from start_i, and
  // returns the refined centre row or NAN. The outer black runs may touch the picture's edge, the
  // inner runs may not. max_count, the row's middle run, stops the walk along arms that are too
  // long.
  float crossCheckVertical(int start_i, int center_j, int max_count, int original_total) const {
    const int max_i = m_.height;
    Counts c{};
    int i = start_i;
    while (i >= 0 && black(center_j, i)) { ++c[2]; --i; }
    if (i < 0) return NAN;
    while (i >= 0 && !black(center_j, i) && c[1] <= max_count) { ++c[1]; --i; }
    if (i < 0 || c[1] > max_count) return NAN;
    while (i >= 0 && black(center_j, i) && c[0] <= max_count) { ++c[0]; --i; }
    if (c[0] > max_count) return NAN;
    i = start_i + 1;
    while (i < max_i && black(center_j, i)) { ++c[2]; ++i; }
    if (i == max_i) return NAN;
    while (i < max_i && !black(center_j, i) && c[3] < max_count) { ++c[3]; ++i; }
    if (i == max_i || c[3] >= max_count) return NAN;
    while (i < max_i && black(center_j, i) && c[4] < max_count) { ++c[4]; ++i; }
    if (c[4] >= max_count) return NAN;
    const int total = c[0] + c[1] + c[2] + c[3] + c[4];
    // Rejects a height that differs from the row's width by 40% or more: against 14, a difference
    // of 5 passes and 6 fails.
    if (5 * std::abs(total - original_total) >= 2 * original_total) return NAN;
    return foundPatternCross(c) ? centerFromEnd(c, i) : NAN;
  }

  float crossCheckHorizontal(int start_j, int center_i, int max_count, int original_total) const {
    const int max_j = m_.width;
    Counts c{};
    int j = start_j;
    while (j >= 0 && black(j, center_i)) { ++c[2]; --j; }
    if (j < 0) return NAN;
    while (j >= 0 && !black(j, center_i) && c[1] <= max_count) { ++c[1]; --j; }
    if (j < 0 || c[1] > max_count) return NAN;
    while (j >= 0 && black(j, center_i) && c[0] <= max_count) { ++c[0]; --j; }
    if (c[0] > max_count) return NAN;
    j = start_j + 1;
    while (j < max_j && black(j, center_i)) { ++c[2]; ++j; }
    if (j == max_j) return NAN;
    while (j < max_j && !black(j, center_i) && c[3] < max_count) { ++c[3]; ++j; }
    if (j == max_j || c[3] >= max_count) return NAN;
    while (j < max_j && black(j, center_i) && c[4] < max_count) { ++c[4]; ++j; }
    if (c[4] >= max_count) return NAN;
    const int total = c[0] + c[1] + c[2] + c[3] + c[4];
    // Stricter than the column check, as both measurements run along rows: the limit is 20%, so
    // against 14 a difference of 2 passes and 3 fails.
    if (5 * std::abs(total - original_total) >= original_total) return NAN;
    return foundPatternCross(c) ? centerFromEnd(c, j) : NAN;
  }

  bool crossCheckDiagonal(int ci, int cj) const {
    Counts c{};
    int i = 0;
    while (ci >= i && cj >= i && black(cj - i, ci - i)) { ++c[2]; ++i; }
    if (c[2] == 0) return false;
    while (ci >= i && cj >= i && !black(cj - i, ci - i)) { ++c[1]; ++i; }
    if (c[1] == 0) return false;
    while (ci >= i && cj >= i && black(cj - i, ci - i)) { ++c[0]; ++i; }
    if (c[0] == 0) return false;
    const int max_i = m_.height, max_j = m_.width;
    // Starts at 1 because the upward walk has already counted the centre pixel.
    i = 1;
    while (ci + i < max_i && cj + i < max_j && black(cj + i, ci + i)) { ++c[2]; ++i; }
    while (ci + i < max_i && cj + i < max_j && !black(cj + i, ci + i)) { ++c[3]; ++i; }
    if (c[3] == 0) return false;
    while (ci + i < max_i && cj + i < max_j && black(cj + i, ci + i)) { ++c[4]; ++i; }
    if (c[4] == 0) return false;
    return foundPatternDiagonal(c);
  }

  // Confirms a row hit that ends just before column j, and merges it into centers_. The order
  // matters: the column check supplies the row for the second horizontal check, and the diagonal
  // check needs both refined coordinates. True means that the checks passed, even when the list is
  // full and the centre is not stored.
  bool handleCenter(const Counts& c, int i, int j) {
    const int total = c[0] + c[1] + c[2] + c[3] + c[4];
    float cj = centerFromEnd(c, j);
    const float ci = crossCheckVertical(i, static_cast<int>(cj), c[2], total);
    if (std::isnan(ci)) return false;
    cj = crossCheckHorizontal(static_cast<int>(cj), static_cast<int>(ci), c[2], total);
    if (std::isnan(cj) || !crossCheckDiagonal(static_cast<int>(ci), static_cast<int>(cj))) return false;
    const float module = total / 7.0f;
    for (Center& p : centers_) {
      if (std::abs(ci - p.y) <= module && std::abs(cj - p.x) <= module) {
        const float diff = std::abs(module - p.module);
        if (diff <= 1.0f || diff <= p.module) {
          const float n = static_cast<float>(p.count) + 1;
          // Weighted mean: two sightings at x 10 and a new one at 13 give (2 * 10 + 13) / 3 = 11.
          p.x = (p.count * p.x + cj) / n;
          p.y = (p.count * p.y + ci) / n;
          p.module = (p.count * p.module + module) / n;
          ++p.count;
          return true;
        }
      }
    }
    if (centers_.size() < kMaxCenters) centers_.push_back({cj, ci, module, 1});
    return true;
  }

  // Estimates how many rows can be passed over once two centres have been seen twice. Centres at
  // (20,20) and (100,24) give (80 - 4) / 2 = 38. The result may be zero or negative, in which case
  // the caller does not jump, but has_skipped_ is set all the same.
  int rowSkip() {
    if (centers_.size() <= 1) return 0;
    const Center* first = nullptr;
    for (const Center& c : centers_) {
      if (c.count < 2) continue;
      if (first == nullptr) {
        first = &c;
      } else {
        has_skipped_ = true;
        return static_cast<int>((std::abs(first->x - c.x) - std::abs(first->y - c.y)) / 2);
      }
    }
    return 0;
  }

  bool multiplyConfirmed() const {
    int confirmed = 0;
    float total = 0;
    for (const Center& c : centers_) {
      if (c.count >= 2) {
        ++confirmed;
        total += c.module;
      }
    }
    if (confirmed < 3) return false;
    // Divides by all centres although total covers only the confirmed ones, so stray sightings
    // delay the early stop. Three confirmed modules of 4 give a deviation of 0; one further
    // unconfirmed 4 lowers the average to 3 and raises the deviation to 4, over the limit of 0.6.
    const float average = total / static_cast<float>(centers_.size());
    float deviation = 0;
    for (const Center& c : centers_) deviation += std::abs(c.module - average);
    return deviation <= 0.05f * total;
  }

  // Three centres that lie like a code's corners: each seen on two scan
  // lines at least, similar module sizes, an almost isosceles right
  // triangle, and legs of 7 to 180 modules (centres of the smallest code are
  // 14 modules apart, of the largest 170). Finder-like specks in photo grain
  // or on a screen shot rarely pass all of that.
  bool selectBest() const {
    std::vector<Center> cs;
    for (const Center& c : centers_) {
      if (c.count >= 2) cs.push_back(c);
    }
    const size_t n = cs.size();
    if (n < 3) return false;
    // With ascending sizes, i is the smallest and k the largest of a triple, so one ratio test
    // below covers all three.
    std::sort(cs.begin(), cs.end(), [](const Center& a, const Center& b) { return a.module < b.module; });
    auto sq = [](const Center& a, const Center& b) {
      const double dx = a.x - b.x, dy = a.y - b.y;
      return dx * dx + dy * dy;
    };
    for (size_t i = 0; i + 2 < n; ++i) {
      for (size_t j = i + 1; j + 1 < n; ++j) {
        for (size_t k = j + 1; k < n; ++k) {
          if (cs[k].module > cs[i].module * 1.4f) continue;
          std::array<double, 3> s{sq(cs[i], cs[j]), sq(cs[j], cs[k]), sq(cs[i], cs[k])};
          std::sort(s.begin(), s.end());
          const double module = (cs[i].module + cs[j].module + cs[k].module) / 3.0;
          // The sides are squared, so the limits are too; s[0] and s[1] are the legs, s[2] the
          // hypotenuse.
          if (s[0] < 49.0 * module * module || s[1] > 180.0 * 180.0 * module * module) continue;
          // Zero for an exact isosceles right triangle. Legs of 11 and 12 give 46 against a limit
          // of 79.5 and pass; legs of 10 and 12 give 88 against 73.2 and fail.
          const double distortion = std::abs(s[2] - 2 * s[1]) + std::abs(s[2] - 2 * s[0]);
          if (distortion <= 0.3 * s[2]) return true;
        }
      }
    }
    return false;
  }

  // At 256 centres there are at most 2,763,520 triples to try.
  static constexpr size_t kMaxCenters = 256;  // bounds the triple search
  // Held by reference, so the matrix must outlive the Finder.
  const BitMatrix& m_;
  std::vector<Center> centers_;
  bool has_skipped_ = false;
};

}  // namespace

bool FindFinderPatterns(const BitMatrix& bits) {
  if (bits.width <= 0 || bits.height <= 0) return false;
  return Finder(bits).Find();
}

}  // namespace plugin::moderation::qrinternal
