// Image variants for the QR scan: gray planes, the dense-region crops and
// the scaled copies, both as RGBA pictures and as gray planes.
#include <algorithm>
#include <cstring>

#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"

namespace plugin::moderation {
namespace qrinternal {

// The result is on an 8-bit scale where 255 is white. Full transparency gives 0 whatever the
// colour, so transparent pixels read as dark until a scaled copy paints them white.
uint8_t Luminance(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // 16-bit premultiplied channels, then the 16.16 fixed-point weights.
  uint32_t r16 = r * 0x101u, g16 = g * 0x101u, b16 = b * 0x101u;
  // Skipping opaque pixels only saves divisions, because multiplying by 255 and dividing by 0xff
  // returns the same value.
  if (a != 255) {
    r16 = r16 * a / 0xff;
    g16 = g16 * a / 0xff;
    b16 = b16 * a / 0xff;
  }
  // The weights add up to 65536, so the largest sum, 65535 * 65536 + 32768, still fits in 32
  // unsigned bits. Changed weights must keep that total. For gray 200 each channel is 51400, and
  // the shift by 24 gives 51400 / 256 = 200.
  return static_cast<uint8_t>((19595u * r16 + 38470u * g16 + 7471u * b16 + (1u << 15)) >> 24);
}

// px must hold width * height * channels bytes with no padding between rows, since pixels are
// addressed by one running index.
Source SourceFromPixels(const uint8_t* px, int width, int height, int channels) {
  Source s;
  s.gray.width = width;
  s.gray.height = height;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  s.gray.px.resize(n);
  uint8_t* out = s.gray.px.data();
  bool any_transparent = false;
  switch (channels) {
    // Opaque gray v has luminance v, so a plain copy equals the per-pixel calculation.
    case 1:
      std::memcpy(out, px, n);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t v = px[2 * i], a = px[2 * i + 1];
        out[i] = Luminance(v, v, v, a);
        any_transparent |= a == 0;
      }
      break;
    case 3:
      for (size_t i = 0; i < n; ++i) out[i] = Luminance(px[3 * i], px[3 * i + 1], px[3 * i + 2], 255);
      break;
    // Every other channel count is read as four bytes per pixel.
    default:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = px + 4 * i;
        out[i] = Luminance(p[0], p[1], p[2], p[3]);
        any_transparent |= p[3] == 0;
      }
      break;
  }
  // The mask is built in a second pass, only once an alpha of 0 was seen. Layouts without alpha
  // cannot set the flag, so step is right for the two that remain, and alpha is the last byte of
  // each pixel.
  if (any_transparent) {
    s.transparent.resize(n);
    const int step = channels == 2 ? 2 : 4;
    for (size_t i = 0; i < n; ++i) s.transparent[i] = px[step * i + step - 1] == 0;
  }
  return s;
}

namespace {

// Transitions between light and dark along each row.
std::vector<int> rowProfile(const Gray& g) {
  std::vector<int> counts(g.height, 0);
  for (int y = 0; y < g.height; ++y) {
    const uint8_t* row = g.px.data() + static_cast<size_t>(y) * g.width;
    // Reads the first pixel unconditionally, so the plane must be at least one pixel wide;
    // DenseRegionPlans turns away anything under 128.
    bool prev = row[0] >= kLightThreshold;
    int c = 0;
    for (int x = 1; x < g.width; ++x) {
      const bool light = row[x] >= kLightThreshold;
      c += light != prev;
      prev = light;
    }
    counts[y] = c;
  }
  return counts;
}

// Transitions down each column, within rows [y0, y1).
std::vector<int> columnProfile(const Gray& g, int y0, int y1) {
  std::vector<int> counts(g.width, 0);
  // Starting one row late keeps the row above inside the band, so the edge between the band and
  // what lies over it is not counted.
  for (int y = y0 + 1; y < y1; ++y) {
    const uint8_t* above = g.px.data() + static_cast<size_t>(y - 1) * g.width;
    const uint8_t* row = above + g.width;
    for (int x = 0; x < g.width; ++x) {
      counts[x] += (row[x] >= kLightThreshold) != (above[x] >= kLightThreshold);
    }
  }
  return counts;
}

}  // namespace

// Finds the band of busy rows first, then the band of busy columns counted within those rows only,
// so that content above or below the region does not blur its left and right edges.
std::vector<VariantPlan> DenseRegionPlans(const Gray& g) {
  std::vector<VariantPlan> out;
  if (g.width < 128 || g.height < 128) return out;
  const int shorter = std::min(g.width, g.height);
  const std::vector<int> rows = rowProfile(g);
  // A 600x400 picture needs a band of max(48, 400 / 8) = 50 rows. If the band found is 200 rows
  // high, the columns then need max(48, 100) = 100.
  const QRBand rb = qrProjectionBand(rows, std::max(48, shorter / 8));
  if (!rb.found) return out;
  const int band_h = rb.end - rb.start;
  const std::vector<int> cols = columnProfile(g, rb.start, rb.end);
  const QRBand cb = qrProjectionBand(cols, std::max(48, band_h / 2));
  if (!cb.found) return out;
  const int band_w = cb.end - cb.start;
  if (band_w < 64 || band_h < 64) return out;
  // Neither side may exceed 4/3 of the other. 200x150 passes because 600 is not above 600, while
  // 201x150 is dropped.
  if (3 * band_h > 4 * band_w || 3 * band_w > 4 * band_h) return out;
  for (int grow : {0, 2}) {
    // Clipping to the picture means a region at the border grows less on that side, and the copies
    // in MakeVariant and makeRGBAVariant stay within the source.
    Rect r{std::max(0, cb.start - grow), std::max(0, rb.start - grow), std::min(g.width, cb.end + grow),
           std::min(g.height, rb.end + grow)};
    if (r.width() < 64 || r.height() < 64) continue;
    VariantPlan p;
    p.kind = VariantPlan::Crop;
    p.crop = r;
    p.margin = std::max(16, std::max(r.width(), r.height()) / 12);
    p.width = r.width() + 2 * p.margin;
    p.height = r.height() + 2 * p.margin;
    out.push_back(p);
  }
  return out;
}

// The target is the length of the longer side, and the other side follows in proportion, rounded
// down but at least 1. 3000x2000 at 1600 gives 2000 * 1600 / 3000 = 1066. The products are 64-bit
// because a side times the target can overflow an int.
void ScaledSize(int w, int h, int target, int* out_w, int* out_h) {
  const int longer = std::max(w, h);
  // Refusing empty sizes here also keeps the divisions below from dividing by zero.
  if (w <= 0 || h <= 0 || target <= 0 || target == longer) {
    *out_w = w;
    *out_h = h;
    return;
  }
  *out_w = static_cast<int>(std::max<int64_t>(1, int64_t{w} * target / longer));
  *out_h = static_cast<int>(std::max<int64_t>(1, int64_t{target} * h / longer));
}

std::vector<VariantPlan> VariantPlans(const Gray& g) {
  std::vector<VariantPlan> out;
  VariantPlan self;
  self.width = g.width;
  self.height = g.height;
  out.push_back(self);
  for (const VariantPlan& p : DenseRegionPlans(g)) out.push_back(p);
  const int longer = std::max(g.width, g.height);
  const int shorter = std::min(g.width, g.height);
  auto scaled = [&](int target) {
    VariantPlan p;
    p.kind = VariantPlan::Scale;
    ScaledSize(g.width, g.height, target, &p.width, &p.height);
    out.push_back(p);
  };
  for (int target : {1600, 1000, 640}) {
    // A copy is made only when the longer side is above 2000, 1250 or 800 respectively, so a
    // picture that would shrink only a little gets none. Exactly 2000 yields no 1600 copy.
    if (longer > target * 5 / 4) scaled(target);
  }
  // Small pictures are also enlarged threefold, up to 1600 on the longer side. This does not
  // exclude the reductions above: 900x200 gets both a 640 and a 1600 copy.
  if (shorter >= 1 && shorter <= 279 && longer < 1200) {
    const int up = std::min(3 * longer, 1600);
    if (up > longer) scaled(up);
  }
  return out;
}

// The plan must have been made for a picture of this size, since its crop rectangle is used
// without a bounds check.
Gray MakeVariant(const Source& src, const VariantPlan& plan) {
  const Gray& g = src.gray;
  Gray out;
  out.width = plan.width;
  out.height = plan.height;
  switch (plan.kind) {
    case VariantPlan::Self:
      out.px = g.px;
      break;
    case VariantPlan::Crop: {
      // Filling everything with white first creates the margin; the rows copied next cover only
      // the inside.
      out.px.assign(static_cast<size_t>(out.width) * out.height, 255);
      const Rect& r = plan.crop;
      for (int y = r.y0; y < r.y1; ++y) {
        std::memcpy(out.px.data() + static_cast<size_t>(y - r.y0 + plan.margin) * out.width + plan.margin,
                    g.px.data() + static_cast<size_t>(y) * g.width + r.x0, r.width());
      }
      break;
    }
    case VariantPlan::Scale: {
      out.px.resize(static_cast<size_t>(out.width) * out.height);
      // The source column of each output column is the same for every row, so it is worked out
      // once instead of once per pixel.
      std::vector<int> cols(out.width);
      for (int x = 0; x < out.width; ++x) {
        cols[x] = static_cast<int>(std::min<int64_t>(int64_t{x} * g.width / out.width, g.width - 1));
      }
      for (int y = 0; y < out.height; ++y) {
        const int sy = static_cast<int>(std::min<int64_t>(int64_t{y} * g.height / out.height, g.height - 1));
        const size_t base = static_cast<size_t>(sy) * g.width;
        uint8_t* row = out.px.data() + static_cast<size_t>(y) * out.width;
        if (src.transparent.empty()) {
          for (int x = 0; x < out.width; ++x) row[x] = g.px[base + cols[x]];
        } else {
          for (int x = 0; x < out.width; ++x) {
            row[x] = src.transparent[base + cols[x]] ? 255 : g.px[base + cols[x]];
          }
        }
      }
      break;
    }
  }
  return out;
}

Gray Inverted(const Gray& g) {
  Gray out;
  out.width = g.width;
  out.height = g.height;
  out.px.resize(g.px.size());
  for (size_t i = 0; i < g.px.size(); ++i) out.px[i] = static_cast<uint8_t>(255 - g.px[i]);
  return out;
}

}  // namespace qrinternal

using moderation::qrinternal::VariantPlan;

QRImage QRImage::Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  QRImage img;
  // Negative sizes are raised to zero before the cast to size_t, which would otherwise turn them
  // into huge values.
  img.width = std::max(0, width);
  img.height = std::max(0, height);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  }
  return img;
}

namespace {

// Size and buffer are separate fields that can disagree, and the copying code below indexes the
// buffer by width and height alone. The exported functions therefore check this before planning or
// copying.
bool wellFormed(const QRImage& img) {
  return img.width > 0 && img.height > 0 &&
         img.rgba.size() == static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4;
}

// Must follow the same geometry as MakeVariant, so that one plan describes the same pixels in
// colour and in gray.
QRImage makeRGBAVariant(const QRImage& img, const VariantPlan& plan) {
  switch (plan.kind) {
    case VariantPlan::Self:
      return img;
    case VariantPlan::Crop: {
      QRImage out = QRImage::Filled(plan.width, plan.height, 255, 255, 255, 255);
      const auto& r = plan.crop;
      for (int y = r.y0; y < r.y1; ++y) {
        std::memcpy(out.rgba.data() + (static_cast<size_t>(y - r.y0 + plan.margin) * out.width + plan.margin) * 4,
                    img.rgba.data() + (static_cast<size_t>(y) * img.width + r.x0) * 4,
                    static_cast<size_t>(r.width()) * 4);
      }
      return out;
    }
    case VariantPlan::Scale:
      break;
  }
  QRImage out;
  out.width = plan.width;
  out.height = plan.height;
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    const int64_t sy = std::min<int64_t>(int64_t{y} * img.height / out.height, img.height - 1);
    for (int x = 0; x < out.width; ++x) {
      const int64_t sx = std::min<int64_t>(int64_t{x} * img.width / out.width, img.width - 1);
      const uint8_t* p = img.rgba.data() + (sy * img.width + sx) * 4;
      uint8_t* q = out.rgba.data() + (static_cast<size_t>(y) * out.width + x) * 4;
      // Only alpha 0 is replaced, by opaque white; partly transparent pixels keep their colour and
      // alpha.
      if (p[3] == 0) {
        std::memset(q, 255, 4);
      } else {
        std::memcpy(q, p, 4);
      }
    }
  }
  return out;
}

moderation::qrinternal::Gray grayOf(const QRImage& img) {
  return moderation::qrinternal::SourceFromPixels(img.rgba.data(), img.width, img.height, 4).gray;
}

}  // namespace

QRImage qrScaleImage(const QRImage& image, int target) {
  if (!wellFormed(image)) return image;
  VariantPlan plan;
  plan.kind = VariantPlan::Scale;
  moderation::qrinternal::ScaledSize(image.width, image.height, target, &plan.width, &plan.height);
  // In these cases ScaledSize kept the original size. Returning the picture itself leaves
  // transparent pixels as they are, whereas the scaling path would paint them white.
  if (target <= 0 || target == std::max(image.width, image.height)) return image;
  return makeRGBAVariant(image, plan);
}

std::vector<QRImage> qrDenseRegionVariants(const QRImage& image) {
  std::vector<QRImage> out;
  if (!wellFormed(image)) return out;
  for (const VariantPlan& p : moderation::qrinternal::DenseRegionPlans(grayOf(image)))
    out.push_back(makeRGBAVariant(image, p));
  return out;
}

std::vector<QRImage> qrImageVariants(const QRImage& image) {
  // A malformed picture comes back as its own single variant, while qrDenseRegionVariants returns
  // an empty list for it.
  if (!wellFormed(image)) return {image};
  std::vector<QRImage> out;
  for (const VariantPlan& p : moderation::qrinternal::VariantPlans(grayOf(image)))
    out.push_back(makeRGBAVariant(image, p));
  return out;
}

// Splits the counts into runs at or above a threshold, bridges short gaps, and keeps the run with
// the highest sum times length among those long enough.
QRBand qrProjectionBand(std::span<const int> counts, int min_length) {
  QRBand best;
  if (counts.empty()) return best;
  const int peak = *std::max_element(counts.begin(), counts.end());
  if (peak < 18) return best;
  // The threshold stays at 14 for peaks up to 59; a peak of 100 raises it to 25.
  const int threshold = std::max(14, peak / 4);
  // Up to 6 low counts in a row are bridged for minimum lengths below 56, rising to 24 from 192
  // on.
  const int tolerance = std::max(6, std::min(24, min_length / 8));
  const int n = static_cast<int>(counts.size());
  int64_t best_score = 0;
  int i = 0;
  while (i < n) {
    if (counts[i] < threshold) {
      ++i;
      continue;
    }
    const int start = i;
    // last marks the latest count that reached the threshold, so low counts trailing a run do not
    // widen the band. Bridged gaps add to the length but not to the sum.
    int last = i, gap = 0;
    int64_t sum = 0;
    int j = i;
    for (; j < n; ++j) {
      if (counts[j] >= threshold) {
        sum += counts[j];
        last = j;
        gap = 0;
      } else if (++gap > tolerance) {
        break;
      }
    }
    const int length = last - start + 1;
    if (length >= min_length) {
      const int64_t score = sum * length;
      // The strict comparison lets the earlier run win a tie.
      if (score > best_score) {
        best_score = score;
        best.start = start;
        best.end = last + 1;
      }
    }
    // Everything between last and j was below the threshold, so resuming at j cannot miss the
    // start of a run.
    i = j;
  }
  best.found = best_score > 0;
  if (!best.found) best = QRBand{};
  return best;
}

}  // namespace plugin::moderation
