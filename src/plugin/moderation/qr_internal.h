// Internals of the QR-code scan, shared by its source files and tests. Kept
// free of every library header: the two decoders live in their own files
// (qr_zxing.cpp, qr_zbar.cpp) because their headers cannot share one.
//
// The scan works on 8-bit gray planes: decoders only look at luminance, and a
// gray plane is a quarter of an RGBA picture, which matters at 20 megapixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/moderation/qr_detect.h"

namespace plugin::moderation::qrinternal {

// Luminance (weights 0.299, 0.587, 0.114) of the alpha-premultiplied colour,
// computed on 16-bit channels the way image libraries do.
uint8_t Luminance(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
constexpr uint8_t kLightThreshold = 160;  // gray at or above: light

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;
};

// A decoded picture ready for scanning: its premultiplied luminance, and
// which pixels are fully transparent (empty when none is), since scaled
// copies paint those white while the picture itself shows them dark.
struct Source {
  Gray gray;
  std::vector<uint8_t> transparent;
};

// From packed 8-bit pixels with 1 (gray), 2 (gray, alpha), 3 (RGB) or 4
// (RGBA) channels.
Source SourceFromPixels(const uint8_t* px, int width, int height, int channels);

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

// One entry of the variant list: the picture itself, a crop with a white
// margin, or a scaled copy.
struct VariantPlan {
  enum Kind { Self, Crop, Scale } kind = Self;
  Rect crop;       // Crop: the region in picture coordinates
  int margin = 0;  // Crop: white border on every side
  int width = 0;   // size of the variant
  int height = 0;
};

// The clipped crop rectangles of the dense region (0 to 2) with margins.
std::vector<VariantPlan> DenseRegionPlans(const Gray& gray);
// The whole list, in scan order.
std::vector<VariantPlan> VariantPlans(const Gray& gray);
// Size of a scaled copy (the picture's own size when no scaling applies).
void ScaledSize(int width, int height, int target, int* out_width, int* out_height);

// The gray plane of one variant.
Gray MakeVariant(const Source& src, const VariantPlan& plan);

// Black-and-white bitmaps of our own, 1 = dark.
struct BitMatrix {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bits;
  bool Get(int x, int y) const { return bits[static_cast<size_t>(y) * width + x] != 0; }
};
// Local-average thresholds over 8x8 blocks (global histogram below 40 px).
base::Result<BitMatrix> BinarizeHybrid(const Gray& gray);
// One threshold from the histogram; fails when it shows no two peaks.
base::Result<BitMatrix> BinarizeGlobalHistogram(const Gray& gray);
// Three finder patterns (dark:light:dark:light:dark at 1:1:3:1:1 across,
// down and diagonally) that lie like the corners of one QR code.
bool FindFinderPatterns(const BitMatrix& bits);

Gray Inverted(const Gray& gray);

// The decoders. Each answers whether a QR code was decoded; a failure of the
// library itself comes back as an error.
enum class ZXingBinarizer { LocalAverage, GlobalHistogram };
base::Result<bool> ZXingDecode(const Gray& gray, ZXingBinarizer binarizer);
base::Result<bool> ZBarDecode(const Gray& gray);

// The header checks of a downloaded body: a known signature (PNG, JPEG,
// GIF), a readable size, at most kQRMaxImagePixels. Cheap; decodes nothing.
base::Status CheckHeader(std::string_view bytes);
// CheckHeader, then the decoded picture (a GIF's first frame).
base::Result<Source> DecodeSource(std::string_view bytes);

// The scan of a prepared picture (no slot taken).
base::Result<bool> ScanSource(const base::ContextPtr& ctx, const Source& src);

// detectQRCodeURLs with another time-out per download (tests).
base::Result<bool> DetectURLs(const base::ContextPtr& ctx, const std::vector<std::string>& addresses, base::Logger* log,
                              std::chrono::nanoseconds timeout);

// The process-wide limit of two scans at once. Acquire waits for a slot until
// ctx ends (then the context's error).
class ScanSlot {
 public:
  static base::Result<ScanSlot> Acquire(const base::Context& ctx);
  // Acquire calls blocked for a slot right now (a test's barrier).
  static int Waiting();
  ScanSlot(ScanSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ScanSlot& operator=(ScanSlot&&) = delete;
  ~ScanSlot();

 private:
  ScanSlot() = default;
  bool held_ = false;
};
inline constexpr int kScanSlots = 2;

// Writes bytes to path through a temporary file (mode 0600) beside it and a
// rename, which replaces a link rather than following it.
base::Status WriteDiagnosticFile(const std::string& path, std::string_view bytes);

}  // namespace plugin::moderation::qrinternal
